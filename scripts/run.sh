#!/bin/sh
# The one command that installs, builds and runs: builds the project,
# installs the web files to /srv/http, starts the Camera Server simulator on
# its standard socket (/var/run/CameraServer.socket, UDP port 3956) and then
# mv_wss. Arguments go to mv_wss (for example -w 8080 or -d 7), except
# --tls, which serves HTTPS and WSS with a self-signed certificate made here
# (build/tls/). Ctrl-C stops both.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
tls=0
for arg in "$@"; do
  shift
  if [ "$arg" = "--tls" ]; then tls=1; else set -- "$@" "$arg"; fi
done
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF

mkdir -p /srv/http
cp -R "$root"/web/. /srv/http/

scheme=http
if [ "$tls" -eq 1 ]; then
  # A certificate for this machine's names, made once; a settings file of
  # the demo's own points the server at it.
  dir="$root/build/tls"
  mkdir -p "$dir"
  if [ ! -s "$dir/cert.pem" ]; then
    san="DNS:localhost,IP:127.0.0.1"
    for ip in $(hostname -I 2>/dev/null); do san="$san,IP:$ip"; done
    openssl req -x509 -newkey rsa:2048 -nodes -days 365 -subj "/CN=$(hostname)" \
      -addext "subjectAltName=$san" -keyout "$dir/key.pem" -out "$dir/cert.pem" 2>/dev/null
    chmod 600 "$dir/key.pem"
  fi
  printf 'tls_certificate = %s\ntls_private_key = %s\n' "$dir/cert.pem" "$dir/key.pem" >"$dir/mv_wss.conf"
  export MV_WSS_CONFIG="$dir/mv_wss.conf"
  scheme=https
fi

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
echo "run: mv_wss is serving the camera page: open $scheme://localhost:$port/"
for ip in $(hostname -I 2>/dev/null); do
  case "$ip" in *:*) echo "run:   or $scheme://[$ip]:$port/" ;; *) echo "run:   or $scheme://$ip:$port/" ;; esac
done
# The same live images for any standard client (a player, ffmpeg, an <img>
# tag, a relay): MJPEG and a single JPEG, on the same port and door.
echo "run: live view for other clients: $scheme://localhost:$port/stream.mjpeg (MJPEG),"
echo "run:   $scheme://localhost:$port/snapshot.jpg (one JPEG); ?quality=1-100&scale=1|2|4, fps= for the stream"
[ "$tls" -eq 1 ] && echo "run: the certificate is self-signed ($root/build/tls/cert.pem): accept it in the browser"
echo "run: the simulated camera makes live images (live view) and holds a recording of 100 images"
echo "run: (playback, download); Ctrl-C stops mv_wss and the simulator"
# Either process ending ends the run.
while kill -0 "$wss_pid" 2>/dev/null && kill -0 "$sim_pid" 2>/dev/null; do
  sleep 1
done
stop
