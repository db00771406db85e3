#!/bin/sh
# scripts/package.sh [amd64|arm64|armhf] [out-dir]
# Builds the Debian package mv-wss_<version>_<arch>.deb (default: this
# machine's architecture) into out-dir (default build-package/): the
# server, its web files in /srv/http, the systemd unit, /etc/mv_wss.conf
# as a conffile and the manual page mv_wss(8). ARM packages are
# cross-built (scripts/cross-deps.sh). Prints the package's path last.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
native=$(dpkg --print-architecture)
arch=${1:-$native}
out=${2:-$root/build-package}
build=$out/build-$arch
stage=$out/stage-$arch

toolchain=""
case $arch in
  "$native") "$root/scripts/install-deps.sh" ;;
  arm64|armhf)
    "$root/scripts/cross-deps.sh" "$arch" "$build/lws-dev"
    toolchain="-DCMAKE_TOOLCHAIN_FILE=$root/cmake/toolchains/$arch.cmake -DMVWSS_LWS_DEV_ROOT=$build/lws-dev" ;;
  *) echo "package: unknown architecture '$arch' (amd64, arm64 or armhf)" >&2; exit 2 ;;
esac
# dpkg-dev: dpkg-buildflags and dpkg-shlibdeps.
if ! command -v dpkg-shlibdeps >/dev/null; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends dpkg-dev
fi

# Debian's hardening and optimisation flags for the target (the build type
# adds none of its own).
flags() { DEB_HOST_ARCH=$arch DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get "$1"; }
cppflags=$(flags CPPFLAGS)
# shellcheck disable=SC2086
cmake -S "$root" -B "$build" $toolchain -DMVWSS_WERROR=ON -DCMAKE_BUILD_TYPE=None \
  -DCMAKE_C_FLAGS="$(flags CFLAGS) $cppflags" -DCMAKE_CXX_FLAGS="$(flags CXXFLAGS) $cppflags" \
  -DCMAKE_EXE_LINKER_FLAGS="$(flags LDFLAGS)" \
  -DBUILD_TESTING=OFF -DMVWSS_BUILD_BENCH=OFF \
  -DCMAKE_INSTALL_PREFIX=/usr -DMVWSS_SYSTEMD_UNIT_DIR=/lib/systemd/system >/dev/null
cmake --build "$build" --target mv_wss mv_wss_passwd -j"$(nproc 2>/dev/null || echo 2)"

rm -rf "$stage"
DESTDIR=$stage cmake --install "$build" --component server --strip >/dev/null
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
pkg=$root/packaging/debian
doc=$stage/usr/share/doc/mv-wss
mkdir -p "$doc" "$stage/usr/share/lintian/overrides" "$stage/DEBIAN"
gzip -9n "$stage/usr/share/man/man8/mv_wss.8" "$stage/usr/share/man/man8/mv_wss_passwd.8"
install -m 644 "$pkg/copyright" "$doc/copyright"
gzip -9n -c "$pkg/changelog" >"$doc/changelog.gz"
install -m 644 "$pkg/lintian-overrides" "$stage/usr/share/lintian/overrides/mv-wss"
install -m 755 "$pkg/postinst" "$pkg/prerm" "$pkg/postrm" "$stage/DEBIAN/"
echo /etc/mv_wss.conf >"$stage/DEBIAN/conffiles"
find "$stage" -path "$stage/DEBIAN" -prune -o -type d -exec chmod 755 {} + -o -type f -exec chmod go-w {} +
(cd "$stage" && find . -path ./DEBIAN -prune -o -path ./etc -prune -o -type f -printf '%P\0' |
   LC_ALL=C sort -z | xargs -0 md5sum) >"$stage/DEBIAN/md5sums"

# The shared libraries' packages, as dpkg-shlibdeps finds them for the
# target architecture (it wants a debian/control to read).
shl=$(mktemp -d)
mkdir "$shl/debian"
printf 'Source: mv-wss\n\nPackage: mv-wss\nArchitecture: any\n' >"$shl/debian/control"
depends=$(cd "$shl" && DEB_HOST_ARCH=$arch dpkg-shlibdeps -O "$stage/usr/bin/mv_wss" "$stage/usr/sbin/mv_wss_passwd" 2>/dev/null |
          sed -n 's/^shlibs:Depends=//p')
rm -rf "$shl"
[ -n "$depends" ] || { echo "package: dpkg-shlibdeps found no dependencies" >&2; exit 1; }

size=$(du -sk --exclude=DEBIAN "$stage" | cut -f1)
sed -e "s/@VERSION@/$version/" -e "s/@ARCH@/$arch/" -e "s/@SIZE@/$size/" -e "s/@DEPENDS@/$depends/" \
  "$pkg/control.in" >"$stage/DEBIAN/control"
deb=$out/mv-wss_${version}_$arch.deb
dpkg-deb --root-owner-group -Zxz --build "$stage" "$deb" >/dev/null
echo "$deb"
