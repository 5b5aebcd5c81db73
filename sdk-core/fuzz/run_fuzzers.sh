#!/usr/bin/env bash
# Runs every fuzz target of BUILD_DIR for a fixed number of inputs, from seeds
# made by the test trading server, and fails on any crash, leak, time-out,
# memory blow-up or sanitizer report. Targets run side by side (FUZZ_JOBS,
# half the cores by default).
#
#   run_fuzzers.sh BUILD_DIR [TARGET...]
#
# FUZZ_RUNS_PERCENT scales every run count (default 100); extra libFuzzer
# flags go in FUZZ_ARGS. Seeds, logs and findings of the last run are under
# BUILD_DIR/fuzz-run/, made afresh each run. The inputs that found new
# coverage are kept between runs in BUILD_DIR/fuzz-corpus/<target>, so each
# run starts where the last left off; remove that folder to start afresh.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?usage: run_fuzzers.sh BUILD_DIR [TARGET...]}" && pwd)
shift
bin=$build/sdk-core/fuzz
work=$build/fuzz-run
corpus=$build/fuzz-corpus
jobs=${FUZZ_JOBS:-$(( $(nproc) / 2 > 0 ? $(nproc) / 2 : 1 ))}
percent=${FUZZ_RUNS_PERCENT:-100}

# Inputs per target: the inbound target reads whole frames (every reply
# family behind it), so it gets the most.
declare -A runs=(
  [inbound]=1500000 [orders]=500000 [fills]=500000 [batches]=500000 [accounts]=500000
  [settlements]=500000 [inventories]=500000 [gains]=500000 [maintenance]=500000
  [bank_balance]=500000 [quotas]=500000 [settings_file]=300000 [secrets]=500000 [url]=1000000
)
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(inbound orders fills batches accounts settlements inventories gains
                                     maintenance bank_balance quotas settings_file secrets url)

rm -rf "$work"
mkdir -p "$work/seeds" "$work/findings" "$work/logs" "$corpus"
"${PYTHON:-python3}" "$here/make_seeds.py" "$work/seeds"

run_one() {
  local t=$1 n=$2
  mkdir -p "$corpus/$t" "$work/seeds/$t"
  # A reply may nest to the reader's bound and be far longer: inputs may
  # grow to 1 MiB from the start (-len_control=0).
  # A target with a dictionary of its own takes it.
  local dict=$here/protocol.dict
  [ -f "$here/$t.dict" ] && dict=$here/$t.dict
  local rc=0
  "$bin/fuzz_$t" -runs="$n" -max_len=1048576 -len_control=0 -timeout=10 -rss_limit_mb=2048 \
    -dict="$dict" -artifact_prefix="$work/findings/$t-" -print_final_stats=1 \
    ${FUZZ_ARGS:-} "$corpus/$t" "$work/seeds/$t" >"$work/logs/$t.log" 2>&1 || rc=$?
  echo "$rc" >"$work/logs/$t.rc"
}
export -f run_one
export bin work corpus here

start=$(date +%s)
for t in "${targets[@]}"; do
  [ -x "$bin/fuzz_$t" ] || { echo "no fuzz target $t in $bin" >&2; exit 2; }
  echo "$t $(( ${runs[$t]:?unknown target $t} * percent / 100 ))"
done | xargs -P "$jobs" -L 1 bash -c 'run_one "$0" "$1"'
elapsed=$(( $(date +%s) - start ))

failed=0 total=0
for t in "${targets[@]}"; do
  log=$work/logs/$t.log
  rc=$(cat "$work/logs/$t.rc")
  done_runs=$(awk '/stat::number_of_executed_units/ {print $2}' "$log")
  total=$(( total + ${done_runs:-0} ))
  if [ "$rc" != 0 ] || grep -qE '^SUMMARY: |ERROR: libFuzzer|runtime error:' "$log"; then
    failed=1
    echo "FAIL $t (exit $rc): $(grep -m1 -E 'SUMMARY: |ERROR: libFuzzer|runtime error:' "$log" || true)"
    echo "     log $log; input: $(ls "$work/findings/$t-"* 2>/dev/null | head -1)"
  else
    printf 'ok   %-14s %9s inputs, %6s/s, corpus %s\n' "$t" "$done_runs" \
      "$(awk '/stat::average_exec_per_sec/ {print $2}' "$log")" "$(ls "$corpus/$t" | wc -l)"
  fi
done
echo "fuzzing: $total inputs in ${elapsed}s"
exit "$failed"
