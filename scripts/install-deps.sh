#!/bin/sh
# Installs the Debian packages the build, the tests and the benchmarks need.
# Idempotent: does nothing when everything is already installed.
set -eu

# clang-14 and libclang-rt-14-dev (libFuzzer's runtime, libclang_rt.fuzzer)
# build the fuzz targets (scripts/fuzz.sh). valgrind runs the server under
# memcheck in the soak (scripts/soak.sh --valgrind). libssl-dev and
# libcrypt-dev serve the credentials check (SHA-256, crypt); openssl and
# curl the TLS tests (a certificate made for the test, fetched over HTTPS).
# libsystemd-dev: sd_notify, the server's readiness and watchdog under
# systemd. nodejs: the door test's HTTP/2 client (Node's http2 module), in
# every stage that runs the server tests. libturbojpeg0-dev: the JPEG
# encoder of compressed live view (libjpeg-turbo's TurboJPEG API).
# ffmpeg (with ffprobe) only for the tests: the standard client that reads
# /stream.mjpeg and /snapshot.jpg and runs the README's relay recipe into
# HLS segments; the server itself never runs it. iproute2: ip and tc, the
# shaped link of bench_shaped_link.
PACKAGES="cmake g++ make pkg-config libwebsockets-dev libfmt-dev libgtest-dev libgmock-dev
libbenchmark-dev clang-14 libclang-rt-14-dev valgrind libssl-dev libcrypt-dev libsystemd-dev openssl curl nodejs
libturbojpeg0-dev ffmpeg iproute2"

# One dpkg-query for all of them: apt-get only when something is missing.
# A package may be installed for other architectures as well (a machine
# that cross-builds); only this machine's own, or an arch-independent one,
# counts.
arch=$(dpkg --print-architecture)
# shellcheck disable=SC2086
installed=$(dpkg-query -W -f '${Package} ${Architecture} ${db:Status-Status}\n' $PACKAGES 2>/dev/null |
  awk -v arch="$arch" '$3 == "installed" && ($2 == arch || $2 == "all") { print $1 }')
missing=""
for p in $PACKAGES; do
  echo "$installed" | grep -qx "$p" || missing="$missing $p"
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
