#!/bin/sh
# Installs what the real-browser test of the web client needs: Debian's
# chromium, Node.js with npm, ip and tc (iproute2; tc shapes the viewer
# test's link), and playwright-core from the npm registry (npm ci in
# tests/e2e, which drives the system Chromium; no browser is downloaded).
# Idempotent and quiet when everything is there.
# Without root nothing can be installed; the browser test then skips itself.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)

missing=""
[ -x /usr/bin/chromium ] || missing="$missing chromium"
command -v node >/dev/null 2>&1 || missing="$missing nodejs"
command -v npm >/dev/null 2>&1 || missing="$missing npm"
{ command -v ip && command -v tc; } >/dev/null 2>&1 || missing="$missing iproute2"
if [ -n "$missing" ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "install-e2e-deps: missing:$missing (run as root to install them; the browser test is skipped)" >&2
    exit 0
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  # shellcheck disable=SC2086
  apt-get install -y -q --no-install-recommends $missing
fi

# npm ci only when the installed tree is older than the lock file.
e2e="$root/tests/e2e"
stamp="$e2e/node_modules/.package-lock.json"
if [ ! -f "$stamp" ] || [ "$e2e/package-lock.json" -nt "$stamp" ]; then
  (cd "$e2e" && npm ci --no-audit --no-fund --loglevel=error)
fi
