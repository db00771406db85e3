#!/bin/sh
# Inside the private namespaces of run_e2e.sh: gives the server its fixed
# places afresh, then runs the browser test, which starts the simulator and
# mv_wss itself (it restarts the server on the way).
set -eu
for d in /var/run /tmp /srv /dev/shm; do
  mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs "$d"
done
mkdir -p /srv/http
cp -R "$3"/. /srv/http/
ip link set lo up
exec node "$(dirname "$0")/browser_test.mjs" --mv-wss "$1" --simulator "$2" --artifacts "$4"
