#!/bin/sh
# The one command that installs, builds and runs every test, in stages:
#   scripts/test.sh              every stage, in the order below (CI: .ci/run)
#   scripts/test.sh normal tsan  only those, in the order given
#   scripts/test.sh --help       the stages
# A stage provisions only what it needs (quick when all is installed) and
# reuses the builds that are there: each build directory is configured and
# brought up to date, never rebuilt from scratch. Warnings are errors in
# every build.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc 2>/dev/null || echo 2)

# Every stage, in the order of a full run.
ALL_STAGES="deps normal browser asan tsan fuzz soak package cross"

usage() {
  cat <<EOF
usage: scripts/test.sh [--help] [stage...]
Runs the given stages in the given order; without a stage, all of them:
  deps     install the packages (scripts/install-deps.sh, scripts/install-e2e-deps.sh)
  normal   normal build (build-test-normal), its C++ tests
  browser  the web client against the normal build: its modules under Node and
           the page in headless Chromium with the real mv_wss (root, Chromium)
  asan     AddressSanitizer + UndefinedBehaviorSanitizer build (build-test-asan), all tests
  tsan     ThreadSanitizer build (build-test-tsan), all tests
  fuzz     every libFuzzer target for 30 s on its seed corpus (build-fuzz)
  soak     the real server under mixed load: 60 s normal, 30 s under valgrind,
           30 s ThreadSanitizer (build-test-normal, build-test-tsan; root)
  package  the Debian package for this machine (build-package), lintian, and an
           install into a fresh root (scripts/package-test.sh)
  cross    cross builds for armhf and arm64 and their unit, module and
           simulator tests under qemu-user (scripts/cross-test.sh)
EOF
}

is_stage() {
  for s in $ALL_STAGES; do
    [ "$1" != "$s" ] || return 0
  done
  return 1
}
for stage in "$@"; do
  case $stage in --help | -h) usage; exit 0 ;; esac
  if ! is_stage "$stage"; then
    echo "scripts/test.sh: unknown stage '$stage'" >&2
    usage >&2
    exit 2
  fi
done
# shellcheck disable=SC2086
[ $# -gt 0 ] || set -- $ALL_STAGES

# Provisioning, each kind at most once per run.
have_deps=no
have_e2e_deps=no
need_deps() {
  [ "$have_deps" = yes ] || "$root/scripts/install-deps.sh"
  have_deps=yes
}
need_e2e_deps() {
  [ "$have_e2e_deps" = yes ] || "$root/scripts/install-e2e-deps.sh"
  have_e2e_deps=yes
}

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

NORMAL_CONFIG=-DCMAKE_BUILD_TYPE=RelWithDebInfo

# run_suite NAME CTEST-ARGS CMAKE-ARGS...: builds build-test-NAME, runs its tests.
run_suite() {
  name=$1
  select=$2
  shift 2
  echo "== $name build"
  "$root/scripts/build.sh" "$root/build-test-$name" "$@"
  echo "== $name tests"
  # shellcheck disable=SC2086
  ctest --test-dir "$root/build-test-$name" -j"$jobs" --output-on-failure --timeout 120 $select
}

stage_normal() {
  need_deps
  # The web client's tests are the browser stage's.
  run_suite normal "-LE web" $NORMAL_CONFIG
}

stage_browser() {
  need_deps
  need_e2e_deps
  build="$root/build-test-normal"
  echo "== browser: mv_wss and the simulator of $build"
  # Configured every time: a build made before Node was installed finds it now.
  cmake -S "$root" -B "$build" -DMVWSS_WERROR=ON $NORMAL_CONFIG >/dev/null
  cmake --build "$build" -j"$jobs" --target mv_wss cs_simulator
  ctest --test-dir "$build" -j"$jobs" --output-on-failure --timeout 120 -L web
}

stage_soak() {
  need_deps
  # The real server under mixed load on every protocol, driven by the
  # normal build's mv_soak: a 60 s soak of the normal mv_wss, 30 s under
  # valgrind memcheck (any error or definite leak fails), 30 s of the
  # ThreadSanitizer mv_wss (any report fails). Builds only what it runs, in
  # the normal and tsan stages' directories. Needs root (private namespaces).
  if [ "$(id -u)" -ne 0 ]; then
    echo "== soak skipped: it needs root"
    return
  fi
  "$root/scripts/soak.sh" 60 --build "$root/build-test-normal"
  "$root/scripts/soak.sh" 30 --valgrind --build "$root/build-test-normal"
  "$root/scripts/soak.sh" 30 --tsan --build "$root/build-test-normal" --tsan-build "$root/build-test-tsan"
}

run_stage() {
  case $1 in
    deps) need_deps; need_e2e_deps ;;
    normal) stage_normal ;;
    browser) stage_browser ;;
    asan) need_deps; run_suite asan "" -DCMAKE_BUILD_TYPE=Debug -DMVWSS_SANITIZE=address ;;
    tsan) need_deps; run_suite tsan "" $NORMAL_CONFIG -DMVWSS_SANITIZE=thread ;;
    # A short fuzzing pass: about a minute, two targets at a time, plus
    # 3-6 minutes for the clang build of the instrumented program.
    fuzz) need_deps; "$root/scripts/fuzz.sh" 30 ;;
    soak) stage_soak ;;
    package) need_deps; "$root/scripts/package-test.sh" ;;
    # armhf first: the 32-bit target is where word-size faults show.
    cross) need_deps; "$root/scripts/cross-test.sh" armhf; "$root/scripts/cross-test.sh" arm64 ;;
  esac
}

for stage in "$@"; do
  start=$(date +%s)
  run_stage "$stage"
  echo "== $stage passed ($(($(date +%s) - start)) s)"
done
echo "== stages passed: $*"
