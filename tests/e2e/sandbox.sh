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
# directory. Any of them under a directory that gets a fresh tmpfs (a
# checkout cloned under /tmp) is bound back at its own path; nothing else of
# that directory shows. One path a line; a path inside another is left out,
# binding the outer one brings it.
wanted=$(for p in "$(dirname "$1")" "$(dirname "$2")" "$3" "$here" "$4"; do readlink -f "$p"; done | sort -u)
keep=$(echo "$wanted" | while IFS= read -r p; do
  inner=no
  while IFS= read -r q; do
    case "$p" in "$q"/*) inner=yes ;; esac
  done <<END
$wanted
END
  [ "$inner" = yes ] || echo "$p"
done)

for d in /var/run /tmp /srv /dev/shm; do
  r=$(readlink -f "$d")
  # The host's directory, held open across the mount: through it the kept
  # paths stay reachable.
  exec 3<"$r"
  mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs "$r"
  echo "$keep" | while IFS= read -r p; do
    [ "$p" != "$r" ] || { echo "$p is itself a directory the sandbox covers" >&2; exit 1; }
    case "$p" in
      "$r"/*)
        mkdir -p "$p"
        mount --no-canonicalize --bind "/proc/self/fd/3/${p#"$r"/}" "$p" ;;
    esac
  done
  exec 3<&-
done
mkdir -p /srv/http
cp -R "$3"/. /srv/http/
ip link set lo up
test=${5:-browser_test.mjs}
case "$test" in */* | "") echo "$test: name a script of $here" >&2; exit 2 ;; esac
exec node "$here/$test" --mv-wss "$1" --simulator "$2" --artifacts "$4"
