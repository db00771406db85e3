#!/bin/sh
# The one command that installs, builds and runs: builds the project,
# installs the web files to /srv/http, starts the Camera Server simulator on
# its standard socket (/var/run/CameraServer.socket, UDP port 3956) and then
# mv_wss. Arguments go to mv_wss (for example -w 8080 or -d 7). Ctrl-C stops
# both.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF

mkdir -p /srv/http
cp -R "$root"/web/. /srv/http/

# The port mv_wss will listen on, for the address printed below.
port=7681
prev=""
for arg in "$@"; do
  case "$prev" in -w | --wssport) port=$arg ;; esac
  case "$arg" in --wssport=*) port=${arg#--wssport=} ;; esac
  prev=$arg
done

sim_pid=""
wss_pid=""
stop() {
  trap - INT TERM
  [ -n "$wss_pid" ] && kill -TERM "$wss_pid" 2>/dev/null || true
  [ -n "$wss_pid" ] && wait "$wss_pid" 2>/dev/null || true
  [ -n "$sim_pid" ] && kill -TERM "$sim_pid" 2>/dev/null || true
  [ -n "$sim_pid" ] && wait "$sim_pid" 2>/dev/null || true
  echo "run: stopped"
}
trap 'stop; exit 0' INT TERM

"$root/build/tools/cs_sim/cs_simulator" &
sim_pid=$!
# mv_wss needs the simulator's socket only for its first request, but
# starting in this order keeps the first requests from failing.
i=0
while [ ! -S /var/run/CameraServer.socket ] && [ $i -lt 50 ]; do
  kill -0 "$sim_pid" 2>/dev/null || { echo "run: the simulator did not start" >&2; exit 1; }
  sleep 0.1
  i=$((i + 1))
done

"$root/build/src/mv_wss" "$@" &
wss_pid=$!
echo "run: mv_wss is serving the camera page: open http://localhost:$port/"
for ip in $(hostname -I 2>/dev/null); do
  case "$ip" in *:*) echo "run:   or http://[$ip]:$port/" ;; *) echo "run:   or http://$ip:$port/" ;; esac
done
echo "run: the simulated camera makes live images (live view) and holds a recording of 100 images"
echo "run: (playback, download); Ctrl-C stops mv_wss and the simulator"
# Either process ending ends the run.
while kill -0 "$wss_pid" 2>/dev/null && kill -0 "$sim_pid" 2>/dev/null; do
  sleep 1
done
stop
