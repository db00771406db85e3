#!/bin/sh
# scripts/cross-test.sh arm64|armhf [ctest arguments...]
# Cross-builds the program and its tests for a Debian ARM architecture
# (warnings are errors, as in the native build) into build-cross-<arch>/ and
# runs the tests that work under qemu-user (below).
# armhf is the 32-bit target: 32-bit long, size_t and time_t.
# Extra arguments go to ctest instead (e.g. -L module, or -R Json).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
arch=${1:?usage: cross-test.sh arm64|armhf [ctest arguments...]}
shift
case $arch in
  arm64|armhf) ;;
  *) echo "cross-test: unknown architecture '$arch' (arm64 or armhf)" >&2; exit 2 ;;
esac
dir=$root/build-cross-$arch
"$root/scripts/cross-deps.sh" "$arch" "$dir/lws-dev"

start=$(date +%s)
echo "== $arch cross build"
"$root/scripts/build.sh" "$dir" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/$arch.cmake" \
  -DMVWSS_LWS_DEV_ROOT="$dir/lws-dev" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMVWSS_BUILD_BENCH=OFF
built=$(date +%s)
echo "== $arch tests under qemu-user"
jobs=$(nproc 2>/dev/null || echo 2)
# Without arguments: the unit tests, less those that cannot pass under
# qemu-user whatever the program does:
#   ClientDyingWithSlotAndLockIsRecovered  qemu-user does not implement
#     set_robust_list, so the kernel never hands a dead owner's lock on;
#   ProducerInAnotherProcess, RestartedProducerReplacesTheRing,
#   WaitingProducerGoesOnWhenTheClientReleases, WaitReturnsOnEveryKindOfWakeUp,
#   ProducerAndConsumerThreadsHandOverEveryChunkInOrder,
#   StdoutLinesNeverInterleave  threads (or processes) handing work to
#     each other through one lock make almost no progress under emulation
#     and run out of their time limit.
# The module and simulator tests (the Camera Server client's event thread)
# and the server tests do not run under qemu-user: the server harness
# enters private namespaces, which the kernel refuses to a multi-threaded
# process (qemu-user always runs a thread of its own), and starts the ARM
# mv_wss by exec, which needs binfmt_misc registered on the host. Name them
# (e.g. -L module) to try.
# Of the module tests, those of the acquisition thread (the image ring, no
# Camera Server client) run.
if [ $# -eq 0 ]; then
  set -- -E 'ClientDyingWithSlotAndLockIsRecovered|ProducerInAnotherProcess|RestartedProducerReplacesTheRing|WaitingProducerGoesOnWhenTheClientReleases|WaitReturnsOnEveryKindOfWakeUp|ProducerAndConsumerThreadsHandOverEveryChunkInOrder|StdoutLinesNeverInterleave'
  ctest --test-dir "$dir" -j"$jobs" --output-on-failure -L unit "$@"
  ctest --test-dir "$dir" -j"$jobs" --output-on-failure -R '^AcquisitionTest[.]' "$@"
else
  ctest --test-dir "$dir" -j"$jobs" --output-on-failure --timeout 180 "$@"
fi
done_at=$(date +%s)
echo "== $arch: build $((built - start)) s, tests $((done_at - built)) s"
