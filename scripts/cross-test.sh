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
# Without arguments: the unit, module and simulator tests, less those that
# cannot pass under qemu-user whatever the program does:
#   ClientDyingWithSlotAndLockIsRecovered  qemu-user does not implement
#     set_robust_list, so the kernel never hands a dead owner's lock on;
#   CsSimCli.*, DaemonProducesLiveImagesForAnotherProcess, PasswdTool.*  they
#     start an ARM program (cs_simulator, mv_wss_passwd) by exec, which needs
#     qemu registered with binfmt_misc on the host (a machine-wide setting
#     this script leaves alone).
# The server tests (label server) do not run either: their harness enters
# private mount and network namespaces, which the kernel refuses to a
# multi-threaded process (qemu-user always runs a thread of its own), and
# starts the ARM mv_wss by exec. Name them (-L server) to see.
if [ $# -eq 0 ]; then
  set -- -L 'unit|module|sim' \
    -E 'ClientDyingWithSlotAndLockIsRecovered|^CsSimCli[.]|DaemonProducesLiveImagesForAnotherProcess|^PasswdTool[.]'
fi
ctest --test-dir "$dir" -j"$jobs" --output-on-failure "$@"
done_at=$(date +%s)
echo "== $arch: build $((built - start)) s, tests $((done_at - built)) s"
