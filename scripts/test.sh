#!/bin/sh
# The one command that installs, builds and runs every test:
#   1. a normal build, all tests;
#   2. AddressSanitizer + UndefinedBehaviorSanitizer, all tests;
#   3. ThreadSanitizer, all tests (the client, simulator and server are
#      threaded throughout);
#   4. a short fuzzing pass: every libFuzzer target for 30 s on its seed
#      corpus, two at a time (about a minute, plus 3-6 minutes for the
#      clang build of the instrumented program).
# The normal build also runs the web client in headless Chromium
# (tests/e2e), whose packages install-e2e-deps.sh brings.
# Warnings are errors in every build.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/install-e2e-deps.sh"
jobs=$(nproc 2>/dev/null || echo 2)

run_suite() {
  name=$1
  shift
  echo "== $name build"
  "$root/scripts/build.sh" "$root/build-test-$name" "$@"
  echo "== $name tests"
  ctest --test-dir "$root/build-test-$name" -j"$jobs" --output-on-failure --timeout 120
}

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

run_suite normal -DCMAKE_BUILD_TYPE=RelWithDebInfo
run_suite asan -DCMAKE_BUILD_TYPE=Debug -DMVWSS_SANITIZE=address
run_suite tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMVWSS_SANITIZE=thread
"$root/scripts/fuzz.sh" 30
# ---- soak (scripts/soak.sh, bench/soak): about 3 minutes of CI time ----
# The real server under mixed load on every protocol, driven by the normal
# build's mv_soak: a 60 s soak of the normal mv_wss, 30 s under valgrind
# memcheck (any error or definite leak fails), 30 s of the ThreadSanitizer
# mv_wss (any report fails). Reuses the builds above. Needs root, like the
# server tests, which skip without it.
if [ "$(id -u)" -eq 0 ]; then
  "$root/scripts/soak.sh" 60 --build "$root/build-test-normal"
  "$root/scripts/soak.sh" 30 --valgrind --build "$root/build-test-normal"
  "$root/scripts/soak.sh" 30 --tsan --build "$root/build-test-normal" --tsan-build "$root/build-test-tsan"
else
  echo "== soak skipped: it needs root"
fi
# ---- end of soak ----
echo "== all test suites passed"
