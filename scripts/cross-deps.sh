#!/bin/sh
# scripts/cross-deps.sh arm64|armhf
# Installs what a cross build for the architecture needs (apt-get, only when
# missing): the architecture in dpkg, the cross compilers, the target's
# libraries, qemu-user for running the tests. libwebsockets-dev cannot be
# installed beside the native one (both hold /usr/include/lws_config.h, which
# differs), so it is downloaded and unpacked into <dir> given as the second
# argument (default: build-cross-<arch>/lws-dev).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
arch=${1:?usage: cross-deps.sh arm64|armhf [lws-dev-dir]}
case $arch in
  arm64) triplet=aarch64-linux-gnu ;;
  armhf) triplet=arm-linux-gnueabihf ;;
  *) echo "cross-deps: unknown architecture '$arch' (arm64 or armhf)" >&2; exit 2 ;;
esac
lwsdir=${2:-$root/build-cross-$arch/lws-dev}

"$root/scripts/install-deps.sh"

missing=""
# libstdc++6 and libgcc-s1 of the target: the run-time libraries of the
# tests under qemu-user (the cross toolchain's copies are for linking).
for p in crossbuild-essential-$arch qemu-user-static libwebsockets17:$arch libcap-dev:$arch \
         libstdc++6:$arch libgcc-s1:$arch \
         libfmt-dev:$arch libgtest-dev:$arch libgmock-dev:$arch libssl-dev:$arch libcrypt-dev:$arch \
         libsystemd-dev:$arch libturbojpeg0-dev:$arch; do
  dpkg -s "$p" >/dev/null 2>&1 || missing="$missing $p"
done
if [ -n "$missing" ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "cross-deps: missing packages:$missing (run as root to install them)" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  dpkg --print-foreign-architectures | grep -qx "$arch" || dpkg --add-architecture "$arch"
  apt-get update -q
  # shellcheck disable=SC2086
  apt-get install -y -q --no-install-recommends $missing
fi

if [ ! -e "$lwsdir/usr/include/libwebsockets.h" ]; then
  mkdir -p "$lwsdir"
  tmp=$(mktemp -d)
  # apt-get downloads as the unprivileged _apt user where it can.
  chown _apt "$tmp" 2>/dev/null || true
  (cd "$tmp" && apt-get download -q "libwebsockets-dev:$arch")
  dpkg -x "$tmp"/libwebsockets-dev_*_"$arch".deb "$lwsdir"
  rm -rf "$tmp"
  # The package's link-time name points at the shared library by a relative
  # link; the library itself is the installed libwebsockets17:<arch>.
  ln -sf "/usr/lib/$triplet/libwebsockets.so.17" "$lwsdir/usr/lib/$triplet/libwebsockets.so"
fi
