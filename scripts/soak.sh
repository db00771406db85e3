#!/bin/sh
# scripts/soak.sh [seconds] [--valgrind] [--tsan] [--build DIR] [--tsan-build DIR] [-- mv_soak options]
#
# Runs mv_wss for a bounded time under mixed load on every protocol
# (tests/soak, mv_soak) and fails on any wrong byte, crash, descriptor
# growth or RSS growth beyond the margin. Needs root (private namespaces).
#
#   seconds       measured time after the warm-up (default 300)
#   --valgrind    mv_wss under valgrind memcheck; any error, a definite leak
#                 included, fails the run. Lighter load: valgrind makes the
#                 server many times slower.
#   --tsan        a ThreadSanitizer build of mv_wss; any report fails the run
#   --build DIR   the normal build to take mv_soak (and mv_wss) from
#                 (default build-soak); configured only when it has no cache
#   --tsan-build DIR  the ThreadSanitizer build (default build-soak-tsan)
#   -- ...        further options for mv_soak (mv_soak --help)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=300
mode=normal
build="$root/build-soak"
tsan_build="$root/build-soak-tsan"
while [ $# -gt 0 ]; do
  case $1 in
    --valgrind) mode=valgrind ;;
    --tsan) mode=tsan ;;
    --build) build=$2; shift ;;
    --tsan-build) tsan_build=$2; shift ;;
    --) shift; break ;;
    [0-9]*) seconds=$1 ;;
    *) echo "usage: $0 [seconds] [--valgrind] [--tsan] [--build DIR] [--tsan-build DIR] [-- mv_soak options]" >&2
       exit 2 ;;
  esac
  shift
done
jobs=$(nproc 2>/dev/null || echo 2)

# Builds `targets` in `dir`, configuring it first only when it is new, so an
# existing build (test.sh's) keeps its own settings.
build_targets() {
  dir=$1
  shift
  config=$1
  shift
  if [ ! -f "$dir/CMakeCache.txt" ]; then
    # shellcheck disable=SC2086
    cmake -S "$root" -B "$dir" -DMVWSS_WERROR=ON $config >/dev/null
  fi
  cmake --build "$dir" -j"$jobs" --target "$@" >/dev/null
}

build_targets "$build" "-DCMAKE_BUILD_TYPE=RelWithDebInfo" mv_soak mv_wss
soak="$build/tests/soak/mv_soak"
server="$build/src/mv_wss"

case $mode in
  valgrind)
    command -v valgrind >/dev/null || { echo "soak: valgrind is not installed (scripts/install-deps.sh)" >&2; exit 1; }
    # Two clients of each kind, small images at 10 fps; time bounds five
    # times longer. Memcheck's own bookkeeping (the queue of freed blocks,
    # shadow memory) makes RSS grow by tens of MiB: RSS is left to the leak
    # check here (margin 1 GiB), descriptors are still judged.
    echo "== soak: ${seconds} s, mv_wss under valgrind memcheck"
    exec "$soak" --seconds "$seconds" --server "$server" \
      --server-wrapper "valgrind --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite --show-leak-kinds=definite --quiet" \
      --live 2 --playback 1 --mrp 2 --listeners 2 --size 320x240 --fps 10 --recording 20 \
      --phase-seconds 8 --downloads 1 --churn-ms 500 --mrp-interval-ms 20 --event-interval-ms 50 \
      --slow 5 --rss-margin-mib 1024 --warmup-seconds 2 "$@"
    ;;
  tsan)
    build_targets "$tsan_build" "-DCMAKE_BUILD_TYPE=RelWithDebInfo -DMVWSS_SANITIZE=thread" mv_wss
    echo "== soak: ${seconds} s, mv_wss built with ThreadSanitizer"
    # halt_on_error: the first race ends the server, which the soak reports.
    # TSan's shadow memory and history make RSS less steady: wider margin.
    TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
    export TSAN_OPTIONS
    exec "$soak" --seconds "$seconds" --server "$tsan_build/src/mv_wss" \
      --phase-seconds 6 --slow 3 --rss-margin-mib 64 "$@"
    ;;
  *)
    echo "== soak: ${seconds} s, mv_wss of $build"
    exec "$soak" --seconds "$seconds" --server "$server" "$@"
    ;;
esac
