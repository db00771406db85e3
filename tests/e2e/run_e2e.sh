#!/bin/sh
# Runs a real-browser test of the web client:
#   run_e2e.sh MV_WSS CS_SIMULATOR WEB_DIR ARTIFACT_DIR [TEST]
# TEST is a script of this directory (default browser_test.mjs); it gets
# --mv-wss, --simulator and --artifacts and starts what it needs itself.
# mv_wss, the Camera Server simulator and headless Chromium run in a private
# mount and network namespace (fresh tmpfs over /var/run, /tmp, /srv and
# /dev/shm, loopback only), so the server's fixed paths and port never meet
# another test's or a running demo's. The programs, the web files and this
# directory stay reachable wherever they lie (sandbox.sh binds them back).
# Exits 77 (skipped) when not root or when Chromium, Node.js or unshare is
# missing.
set -eu
if [ $# -ne 4 ] && [ $# -ne 5 ]; then
  echo "usage: $0 MV_WSS CS_SIMULATOR WEB_DIR ARTIFACT_DIR [TEST]" >&2
  exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
skip() {
  echo "SKIPPED: $*"
  exit 77
}
[ "$(id -u)" -eq 0 ] || skip "needs root (private mount and network namespaces)"
[ -x /usr/bin/chromium ] || skip "/usr/bin/chromium is missing (scripts/install-e2e-deps.sh installs it)"
command -v node >/dev/null 2>&1 || skip "node is missing (scripts/install-e2e-deps.sh installs it)"
command -v unshare >/dev/null 2>&1 || skip "unshare is missing"
if [ ! -d "$here/node_modules/playwright-core" ]; then
  echo "playwright-core is not installed in $here: run scripts/install-e2e-deps.sh" >&2
  exit 1
fi
for f in "$1" "$2"; do
  if [ ! -x "$f" ]; then
    echo "$f is not an executable file" >&2
    exit 1
  fi
done
mkdir -p "$4"
out=$(cd "$4" && pwd)
abs() { echo "$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"; }
exec unshare --mount --net --propagation private \
  "$here/sandbox.sh" "$(abs "$1")" "$(abs "$2")" "$(cd "$3" && pwd)" "$out" "${5:-browser_test.mjs}"
