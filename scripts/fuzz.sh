#!/bin/sh
# Builds the libFuzzer targets (clang-14, build-fuzz/) and runs each of them
# for a while on a copy of its seed corpus.
#   scripts/fuzz.sh [--merge] [seconds-per-target]    (default 3600)
# Targets run two at a time (FUZZ_PARALLEL), niced. FUZZ_RUNS=N ends each
# target after N executions instead (FUZZ_TARGETS picks the targets). The committed corpus
# (fuzz/corpus/<target>/) is left alone unless --merge is given: then the
# inputs a run found that add coverage are merged back into it, minimised.
# Prints the executions of every target; exits non-zero when any target
# crashed, leaked, timed out or failed to run, naming the input that did it.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
merge=0
if [ "${1:-}" = "--merge" ]; then
  merge=1
  shift
fi
seconds=${1:-3600}
parallel=${FUZZ_PARALLEL:-2}
build="$root/build-fuzz"
targets=${FUZZ_TARGETS:-"fuzz_json fuzz_mrp fuzz_mrp_message fuzz_cs_receive fuzz_ws_receive fuzz_door fuzz_config fuzz_jpeg_query"}
limit="-max_total_time=$seconds"
[ -z "${FUZZ_RUNS:-}" ] || limit="-runs=$FUZZ_RUNS"

echo "== fuzz build"
cmake -S "$root" -B "$build" -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_C_COMPILER=clang-14 \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMVWSS_FUZZ=ON -DMVWSS_WERROR=ON -DBUILD_TESTING=OFF \
  -DMVWSS_BUILD_BENCH=OFF >/dev/null
# shellcheck disable=SC2086
cmake --build "$build" -j2 --target $targets

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# Runs one target; its log is $work/<target>/log, its status $work/<target>/rc.
run_target() {
  t=$1
  dir="$build/work/$t"
  rm -rf "$dir"
  mkdir -p "$dir/corpus" "$dir/artifacts"
  cp "$root/fuzz/corpus/$t/"* "$dir/corpus/"
  rc=0
  nice -n 10 "$build/fuzz/$t" "$limit" -print_final_stats=1 -timeout=30 \
    -rss_limit_mb=4096 -artifact_prefix="$dir/artifacts/" "$dir/corpus" >"$dir/log" 2>&1 || rc=$?
  echo "$rc" >"$dir/rc"
}

echo "== fuzzing (${limit#-}) per target, $parallel at a time"
running=""
for t in $targets; do
  run_target "$t" &
  running="$running $!"
  if [ "$(echo "$running" | wc -w)" -ge "$parallel" ]; then
    # shellcheck disable=SC2086
    wait $running || true
    running=""
  fi
done
# shellcheck disable=SC2086
[ -z "$running" ] || wait $running || true

failed=0
for t in $targets; do
  dir="$build/work/$t"
  rc=$(cat "$dir/rc" 2>/dev/null || echo 99)
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log" | tail -n 1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$dir/log" | tail -n 1)
  echo "$t: ${execs:-?} executions, ${rate:-?} exec/s, exit $rc"
  if [ "$rc" -ne 0 ]; then
    failed=1
    echo "---- $t log (tail) ----"
    tail -n 60 "$dir/log"
    for a in "$dir/artifacts/"*; do
      [ -e "$a" ] && echo "$t: FAILING INPUT: $a"
    done
  elif [ "$merge" -eq 1 ]; then
    nice -n 10 "$build/fuzz/$t" -merge=1 "$root/fuzz/corpus/$t" "$dir/corpus" >"$dir/merge.log" 2>&1
    echo "$t: corpus now $(ls "$root/fuzz/corpus/$t" | wc -l) files"
  fi
done
[ "$failed" -eq 0 ] || { echo "== fuzzing found failures"; exit 1; }
echo "== fuzzing passed"
