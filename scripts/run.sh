#!/bin/sh
# The one command that installs, builds and runs: builds the project and
# starts the Camera Server simulator on its standard socket path
# (/var/run/CameraServer.socket) and UDP port 3956. Ctrl-C stops it.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF
exec "$root/build/tools/cs_sim/cs_simulator" "$@"
