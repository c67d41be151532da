#!/usr/bin/env bash
# What an idle okta-sim costs: its wake-ups and CPU over IDLE_SECONDS (60) of
# silence on the host line, on a new board in a temporary folder, after the
# first answer (so the start and the greeting are over) and WARMUP (5) more
# seconds. For each thread: its name, the voluntary and involuntary context
# switches in that time (/proc/PID/task/TID/status); then the process's
# utime+stime in that time (/proc/PID/stat, in ticks of the kernel's clock).
# A voluntary switch is a thread that went to sleep: each is one wake-up
# that came before it.
#
# Usage: bench/sim_idle.sh [OKTA_SIM]   (IDLE_SECONDS=60, WARMUP=5, BUILD=build;
# OKTA_SIM defaults to BUILD/okta-sim, the okta-host of BUILD asks the first
# question). Give two binaries one after the other to compare them.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=${BUILD:-build}
SIM=${1:-$BUILD/okta-sim}
PERIOD=${IDLE_SECONDS:-60}
WARMUP=${WARMUP:-5}
[ -x "$SIM" ] || { echo "no okta-sim at $SIM" >&2; exit 1; }
[ -x "$BUILD/okta-host" ] || cmake --build "$BUILD" -j1 --target okta-host >/dev/null

# shellcheck source=bench/sim_start.sh
. bench/sim_start.sh
start_sim "$SIM" "$work/board"
"$BUILD/okta-host" --port "$work/board/host.tty" version >/dev/null
sleep "$WARMUP"

# One line a thread: TID NAME VOLUNTARY INVOLUNTARY.
threads() {
  for t in /proc/"$sim"/task/*; do
    awk -v tid="${t##*/}" '
      /^Name:/ { name = $2 }
      /^voluntary_ctxt_switches:/ { v = $2 }
      /^nonvoluntary_ctxt_switches:/ { n = $2 }
      END { print tid, name, v, n }' "$t/status"
  done
}
# utime+stime of the whole process: fields 14 and 15 after the name.
cpu() { sed 's/.*) //' "/proc/$sim/stat" | awk '{ print $12 + $13 }'; }

threads >"$work/before"
cpu0=$(cpu)
sleep "$PERIOD"
threads >"$work/after"
cpu1=$(cpu)

echo "$SIM, idle for $PERIOD s:"
join "$work/before" "$work/after" | awk -v main="$sim" '
  { dv = $6 - $3; dn = $7 - $4; tv += dv; tn += dn
    printf "  thread %-8s %-16s %7d voluntary %5d involuntary%s\n", $1, $2, dv, dn,
      $1 == main ? "  (the main thread: the core loop)" : "" }
  END { printf "  all threads               %7d voluntary %5d involuntary\n", tv, tn }'
ticks=$(getconf CLK_TCK)
echo "  CPU (utime+stime)          $((cpu1 - cpu0)) ticks = $(((cpu1 - cpu0) * 1000 / ticks)) ms"
