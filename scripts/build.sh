#!/bin/sh
# scripts/build.sh <build-dir> [extra cmake arguments...]
# Configures and builds the project into <build-dir>.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$1
shift
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S "$root" -B "$dir" -DMVWSS_WERROR=ON "$@" >/dev/null
cmake --build "$dir" -j"$jobs"
