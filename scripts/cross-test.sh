#!/bin/sh
# scripts/cross-test.sh arm64|armhf [ctest arguments...]
# Cross-builds the program and its tests for a Debian ARM architecture
# (warnings are errors, as in the native build) into build-cross-<arch>/ and
# runs the unit, module, simulator and server tests under qemu-user.
# armhf is the 32-bit target: 32-bit long, size_t and time_t.
# Extra arguments go to ctest (e.g. -L unit, or -R Json).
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
# Emulation makes everything several times slower than native: the time
# limit per test is three times the native one.
ctest --test-dir "$dir" -j"$jobs" --output-on-failure --timeout 180 "$@"
done_at=$(date +%s)
echo "== $arch: build $((built - start)) s, tests $((done_at - built)) s"
