#!/bin/sh
# scripts/package-test.sh [package.deb]
# Checks the Debian package of this machine's architecture (built with
# scripts/package.sh unless given): lintian reports no errors; it depends
# on the JPEG library (libturbojpeg0) among the others; installed by
# dpkg into a fresh, empty root it holds the server, the web files, the unit
# (enabled, accepted by systemd-analyze verify), the manual page and the
# settings file as a conffile; the installed server runs; removing the
# package keeps an edited settings file and purging removes it.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
if [ $# -gt 0 ]; then deb=$1; else deb=$("$root/scripts/package.sh" | tail -n 1); fi
# lintian checks the package; systemd-analyze (systemd) the unit; man
# (man-db) the manual pages.
missing=""
command -v lintian >/dev/null || missing="$missing lintian"
command -v systemd-analyze >/dev/null || missing="$missing systemd"
command -v man >/dev/null || missing="$missing man-db"
# shellcheck disable=SC2086
[ -z "$missing" ] || DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends $missing

fail() { echo "package-test: $*" >&2; exit 1; }

echo "== lintian $(basename "$deb")"
lintian --fail-on error --info "$deb" || fail "lintian reports errors"

# The JPEG encoder's library comes with the package's dependencies, as
# dpkg-shlibdeps found it.
dpkg-deb -f "$deb" Depends | tr ',' '\n' | grep -Eq '^ *libturbojpeg0( |$)' ||
  fail "Depends does not name libturbojpeg0: $(dpkg-deb -f "$deb" Depends)"

echo "== install into a fresh root"
fresh=$(mktemp -d)
trap 'rm -rf "$fresh"' EXIT
mkdir -p "$fresh/var/lib/dpkg/info" "$fresh/var/lib/dpkg/updates" "$fresh/var/lib/dpkg/triggers"
: >"$fresh/var/lib/dpkg/status"
# The root holds no shell and no libraries: dependencies are not checked
# and the maintainer scripts run from outside it with DPKG_ROOT set, which
# deb-systemd-helper honours.
in_root() { dpkg --root="$fresh" --force-depends --force-script-chrootless --log=/dev/null "$@"; }
in_root -i "$deb" >"$fresh/dpkg.out" 2>&1 || { cat "$fresh/dpkg.out"; fail "dpkg -i failed"; }

for f in usr/bin/mv_wss usr/sbin/mv_wss_passwd usr/share/man/man8/mv_wss_passwd.8.gz srv/http/index.html srv/http/404.html lib/systemd/system/mv-wss.service \
         etc/mv_wss.conf usr/share/man/man8/mv_wss.8.gz usr/share/doc/mv-wss/copyright; do
  [ -f "$fresh/$f" ] || fail "/$f is missing"
done
[ -x "$fresh/usr/bin/mv_wss" ] || fail "/usr/bin/mv_wss is not executable"
[ ! -e "$fresh/usr/bin/cs_simulator" ] || fail "the simulator is in the package"
# Every web file, byte for byte.
(cd "$root/web" && find . -type f -print) | while read -r f; do
  cmp -s "$root/web/$f" "$fresh/srv/http/$f" || fail "/srv/http/$f differs from web/$f"
done
in_root -s mv-wss | grep -q '^Status: install ok installed' || fail "not installed"
in_root -s mv-wss | grep -q '^ /etc/mv_wss.conf [0-9a-f]*$' || fail "/etc/mv_wss.conf is no conffile"
link=$fresh/etc/systemd/system/multi-user.target.wants/mv-wss.service
[ "$(readlink "$link")" = /lib/systemd/system/mv-wss.service ] || fail "the unit is not enabled"
grep -qx 'ExecStart=/usr/bin/mv_wss' "$fresh/lib/systemd/system/mv-wss.service" || fail "ExecStart"
grep -qx 'LimitNOFILE=4128' "$fresh/lib/systemd/system/mv-wss.service" || fail "LimitNOFILE is not what the server uses"
# The root holds no systemd, so the targets the unit is ordered against are
# not there to check; the manual page it names is checked below.
systemd-analyze verify --root="$fresh" --recursive-errors=no --man=no /lib/systemd/system/mv-wss.service ||
  fail "systemd-analyze verify rejects the unit"
man -l --warnings "$fresh/usr/share/man/man8/mv_wss.8.gz" 2>&1 >/dev/null | grep . &&
  fail "the manual page has formatting warnings"

echo "== the installed server"
set +e
"$fresh/usr/bin/mv_wss" -h 2>"$fresh/usage" >/dev/null
status=$?
set -e
[ $status -eq 1 ] || fail "mv_wss -h exits with $status, not 1"
head -n 1 "$fresh/usage" | grep -qx 'Usage: mv_wss \[options\]' || fail "mv_wss -h prints no usage"
echo "installed pw" | "$fresh/usr/sbin/mv_wss_passwd" -f "$fresh/users" add operator 2>/dev/null ||
  fail "mv_wss_passwd cannot add a user"
grep -q '^operator:\$y\$' "$fresh/users" || fail "mv_wss_passwd wrote no yescrypt hash"

echo "== remove keeps the edited conffile, purge removes it"
echo "# edited" >>"$fresh/etc/mv_wss.conf"
in_root -r mv-wss >"$fresh/dpkg.out" 2>&1 || { cat "$fresh/dpkg.out"; fail "dpkg -r failed"; }
[ ! -e "$fresh/usr/bin/mv_wss" ] || fail "remove left /usr/bin/mv_wss"
grep -qx '# edited' "$fresh/etc/mv_wss.conf" || fail "remove lost the edited settings"
in_root -P mv-wss >"$fresh/dpkg.out" 2>&1 || { cat "$fresh/dpkg.out"; fail "dpkg -P failed"; }
[ ! -e "$fresh/etc/mv_wss.conf" ] || fail "purge left /etc/mv_wss.conf"
[ ! -e "$link" ] || fail "purge left the unit enabled"
echo "== package test passed"
