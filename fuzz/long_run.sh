#!/usr/bin/env bash
# Long fuzz runs: every fuzz target of a fuzz build for a number of
# executions or minutes each, with its working corpus kept and grown (the
# same folder the short CI runs use, build-fuzz/fuzz/corpus/NAME) and the
# repository's seeds and dictionary. Prints one line a target: executions,
# executions a second, coverage (edges and features) and findings; a
# finding's input is left in the artifacts folder (its path is printed) to
# become a regression input in fuzz/corpus/NAME once its fault is fixed.
#
# Usage: fuzz/long_run.sh [--runs N | --minutes M] [--jobs J] [--timeout S] [TARGET...]
#   default: --minutes 10, two targets at a time, every fuzz_* target, an
#   input that runs 10 s counted as a hang (give more on a loaded machine,
#   where a run at low priority can wait that long for a core).
#   make fuzz-long FUZZ_LONG_ARGS='--runs 10000000'
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=${FUZZ_BUILD:-build-fuzz}
runs=-1
seconds=600
jobs=2
timeout=10
targets=()
while [ $# -gt 0 ]; do
  case $1 in
    --runs) runs=$2; seconds=0; shift 2 ;;
    --minutes) seconds=$(($2 * 60)); shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --timeout) timeout=$2; shift 2 ;;
    -h | --help) sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "fuzz/long_run.sh: unknown option $1 (see --help)" >&2; exit 2 ;;
    *) targets+=("$1"); shift ;;
  esac
done

if [ ${#targets[@]} -eq 0 ]; then
  for f in "$BUILD"/fuzz/fuzz_*; do
    [ -x "$f" ] && [ -f "$f" ] && targets+=("$(basename "$f")")
  done
fi
if [ ${#targets[@]} -eq 0 ]; then
  echo "fuzz/long_run.sh: no fuzz targets in $BUILD/fuzz (run make fuzz first)" >&2
  exit 2
fi

logs=$BUILD/fuzz/long-run
mkdir -p "$logs"

run_one() {
  local name=$1 corpus=$BUILD/fuzz/corpus/$1 args=()
  mkdir -p "$corpus" "$logs/$name-artifacts"
  [ -f "fuzz/$name.dict" ] && args+=("-dict=fuzz/$name.dict")
  [ "$seconds" -gt 0 ] && args+=("-max_total_time=$seconds")
  args+=("-runs=$runs" "-timeout=$timeout" -print_final_stats=1
         "-artifact_prefix=$logs/$name-artifacts/" "$corpus")
  [ -d "fuzz/corpus/$name" ] && args+=("fuzz/corpus/$name")
  "$BUILD/fuzz/$name" "${args[@]}" >"$logs/$name.log" 2>&1 || true
}

# At most `jobs` targets at a time.
for name in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  run_one "$name" &
done
wait

status=0
printf '%-22s %12s %8s %8s %8s %7s  %s\n' target executions exec/s cov ft corpus findings
for name in "${targets[@]}"; do
  log=$logs/$name.log
  execs=$(grep -m1 'stat::number_of_executed_units' "$log" | awk '{print $2}')
  rate=$(grep -m1 'stat::average_exec_per_sec' "$log" | awk '{print $2}')
  # The last status line carries the coverage reached.
  last=$(grep -E '^#[0-9]+' "$log" | tail -1)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
  corp=$(find "$BUILD/fuzz/corpus/$name" -type f | wc -l)
  found=$(find "$logs/$name-artifacts" -type f | wc -l)
  note=none
  if [ "$found" -gt 0 ]; then
    note="$found in $logs/$name-artifacts"
    status=1
  elif ! grep -q 'Done [0-9]* runs\|DONE' "$log"; then
    note="run ended early: see $log"
    status=1
  fi
  printf '%-22s %12s %8s %8s %8s %7s  %s\n' "$name" "${execs:-?}" "${rate:-?}" \
    "${cov:-?}" "${ft:-?}" "$corp" "$note"
done
exit $status
