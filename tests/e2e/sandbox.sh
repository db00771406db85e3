#!/bin/sh
# Inside the private namespaces of run_e2e.sh: gives the server its fixed
# places afresh, then runs the browser test, which starts the simulator and
# mv_wss itself (it may restart the server on the way).
#   sandbox.sh MV_WSS CS_SIMULATOR WEB_DIR ARTIFACT_DIR [TEST]   (absolute paths;
#   TEST a script of this directory, default browser_test.mjs)
set -eu
here=$(cd "$(dirname "$0")" && pwd -P)

# What the processes in here need from the host: the two programs, the web
# files, this directory (the test and its node_modules) and the artifact
# directory.
for p in "$(dirname "$1")" "$(dirname "$2")" "$3" "$here" "$4"; do echo "$p"; done | "$here/fresh_dirs.sh"
mkdir -p /srv/http
cp -R "$3"/. /srv/http/
ip link set lo up
test=${5:-browser_test.mjs}
case "$test" in */* | "") echo "$test: name a script of $here" >&2; exit 2 ;; esac
exec node "$here/$test" --mv-wss "$1" --simulator "$2" --artifacts "$4"
