#!/bin/sh
# The web page's live view figures in headless Chromium (bench_page.mjs):
#   bench/browser/bench_page.sh BUILD_DIR [--old-rev REV] [--before MV_WSS] [--seconds S] [--sizes WxH,...] [--mode raw|jpeg|auto] [--bare]
# Rows per frame size (default 1280x720, 1920x1080 and 4096x3000, 10 s
# each, the simulator at 30 fps): today's page (the web/ tree of REV,
# default 47dc0d7) and this checkout's web/, both served by BUILD_DIR's
# mv_wss; with --before, today's page also served by that mv_wss (an
# older build), so the server's part shows apart from the page's; with
# --bare, a row of a Worker that only receives the frames (bare/: the
# browser's WebSocket ceiling; "drawn" there is received, its latency
# capture to arrival).
# mv_wss, the simulator and Chromium run in a private mount and network
# namespace as the browser tests do (tests/e2e/run_e2e.sh): fresh tmpfs
# over /var/run, /tmp, /srv and /dev/shm, loopback only. Needs root,
# /usr/bin/chromium, node, and playwright-core in tests/e2e/node_modules
# (scripts/install-e2e-deps.sh).
set -eu
here=$(cd "$(dirname "$0")" && pwd -P)
root=$(cd "$here/../.." && pwd -P)

if [ "${1:-}" = "--inside" ]; then
  # In the private namespaces: $2 the paths to keep (one a line), then the
  # old revision and the node script's arguments.
  echo "$2" | "$root/tests/e2e/fresh_dirs.sh"
  rev=$3
  shift 3
  mkdir -p /srv/http /tmp/bench-page-old
  git -C "$root" archive "$rev" web | tar -x -C /tmp/bench-page-old
  ip link set lo up
  MV_BENCH_PAGE_SANDBOX=1 exec node "$here/bench_page.mjs" "$@"
fi

usage() {
  echo "usage: $0 BUILD_DIR [--old-rev REV] [--before MV_WSS] [--seconds S] [--sizes WxH,...] [--mode raw|jpeg|auto] [--bare]" >&2
  exit 2
}
[ $# -ge 1 ] || usage
build=$(cd "$1" && pwd -P)
shift
rev=47dc0d7
before=""
extra=""
bare=no
while [ $# -gt 0 ]; do
  case "$1" in
    --old-rev) rev=$2; shift 2 ;;
    --before) before=$(readlink -f "$2"); shift 2 ;;
    --seconds | --sizes | --mode) extra="$extra $1 $2"; shift 2 ;;
    --bare) bare=yes; shift ;;
    *) usage ;;
  esac
done
[ "$(id -u)" -eq 0 ] || { echo "needs root (private mount and network namespaces)" >&2; exit 1; }
[ -x /usr/bin/chromium ] || { echo "/usr/bin/chromium is missing (scripts/install-e2e-deps.sh)" >&2; exit 1; }
command -v node >/dev/null 2>&1 || { echo "node is missing (scripts/install-e2e-deps.sh)" >&2; exit 1; }
[ -d "$root/tests/e2e/node_modules/playwright-core" ] || {
  echo "playwright-core is not installed in $root/tests/e2e: run scripts/install-e2e-deps.sh" >&2
  exit 1
}
mv_wss=$build/src/mv_wss
sim=$build/tools/cs_sim/cs_simulator
for f in "$mv_wss" "$sim" ${before:+"$before"}; do
  [ -x "$f" ] || { echo "$f is not an executable file" >&2; exit 1; }
done
git -C "$root" rev-parse --verify --quiet "$rev^{commit}" >/dev/null || { echo "no revision $rev" >&2; exit 1; }

# What the processes in there need from the host: the checkout (the
# scripts, node_modules, web/), the programs.
keep=$(for p in "$root" "$build" "$(dirname "$mv_wss")" "$(dirname "$sim")" ${before:+"$(dirname "$before")"}; do
  echo "$p"
done)

set -- --simulator "$sim"
[ -z "$before" ] || set -- "$@" --page "today's page, before=/tmp/bench-page-old/web=$before"
set -- "$@" --page "today's page=/tmp/bench-page-old/web=$mv_wss" --page "new page=$root/web=$mv_wss"
[ "$bare" = no ] || set -- "$@" --page "bare WebSocket=$here/bare=$mv_wss"
# shellcheck disable=SC2086 # $extra: option words
exec unshare --mount --net --propagation private "$here/bench_page.sh" --inside "$keep" "$rev" "$@" $extra
