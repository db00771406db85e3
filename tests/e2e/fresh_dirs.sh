#!/bin/sh
# Inside a private mount namespace: a fresh tmpfs over /var/run, /tmp, /srv
# and /dev/shm, so the server's fixed places start empty. The paths read on
# stdin (one a line) are what the processes in there need from the host;
# any of them under a covered directory (a checkout cloned under /tmp) is
# bound back at its own path, nothing else of that directory shows.
set -eu
wanted=$(while IFS= read -r p; do readlink -f "$p"; done | sort -u)
# A path inside another is left out: binding the outer one brings it.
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
