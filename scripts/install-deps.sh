#!/bin/sh
# Installs the Debian packages the build, the tests and the benchmarks need.
# Idempotent: does nothing when everything is already installed.
set -eu

# clang-14 and libclang-rt-14-dev (libFuzzer's runtime, libclang_rt.fuzzer)
# build the fuzz targets (scripts/fuzz.sh). valgrind runs the server under
# memcheck in the soak (scripts/soak.sh --valgrind).
PACKAGES="cmake g++ make pkg-config libwebsockets-dev libfmt-dev libgtest-dev libgmock-dev
libbenchmark-dev clang-14 libclang-rt-14-dev valgrind"

# Once a foreign architecture has a library too (cross builds), the bare
# name is ambiguous to dpkg, so the native one is asked for by name.
native=$(dpkg --print-architecture)
missing=""
for p in $PACKAGES; do
  dpkg -s "$p" >/dev/null 2>&1 || dpkg -s "$p:$native" >/dev/null 2>&1 || missing="$missing $p"
done
[ -z "$missing" ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing packages:$missing (run as root to install them)" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
# shellcheck disable=SC2086
apt-get install -y -q --no-install-recommends $missing
