#!/usr/bin/env bash
# okta-sim's resident memory over a long day: VmRSS (/proc/PID/status) of one
# okta-sim right after its start, then every 1,000 receipts up to RECEIPTS
# (10,000 by default), made one by one with okta-host as a checkout makes
# them, on a new board in a temporary folder. A cycle takes at most 3,000
# receipts, so one is closed and the next opened every CYCLE (2,500)
# receipts. The goal: after the receipts at most 1.1 times the memory after
# the start. The core takes two transactions at least 20 ms apart and a
# receipt is three of them, so 10,000 receipts take 15 to 20 minutes.
#
# Usage: bench/sim_memory.sh   (BUILD=build, RECEIPTS=10000, CYCLE=2500; builds
# okta-sim and okta-host in BUILD when they are missing)
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=${BUILD:-build}
RECEIPTS=${RECEIPTS:-10000}
CYCLE=${CYCLE:-2500}
if [ ! -x "$BUILD/okta-sim" ] || [ ! -x "$BUILD/okta-host" ]; then
  [ -e "$BUILD/CMakeCache.txt" ] || cmake -S . -B "$BUILD" >/dev/null
  cmake --build "$BUILD" -j1 --target okta-sim okta-host >/dev/null
fi

# shellcheck source=bench/sim_start.sh
. bench/sim_start.sh
board="$work/board"
start_sim "$BUILD/okta-sim" "$board"
H=("$BUILD/okta-host" --port "$board/host.tty")
S=("${H[@]}" --cashier 20 --password 30)
C=("${H[@]}" --cashier 5 --password 1234)

rss() { awk '/^VmRSS:/ { print $2 }' "/proc/$sim/status"; }
hwm() { awk '/^VmHWM:/ { print $2 }' "/proc/$sim/status"; }
run() {  # a command whose failure ends the measurement
  "$@" >>"$work/host.log" 2>&1 || {
    echo "failed: ${*:1:8} ..." >&2
    tail -5 "$work/host.log" >&2
    exit 1
  }
}

# The first answer comes once the firmware's start is over.
run "${H[@]}" version
sleep 1
start=$(rss)
printf '%-32s VmRSS %7d kB\n' "right after the start" "$start"

run "${S[@]}" set-serial 0123456789
run "${S[@]}" cashier-write 5 --name "Иванова" --password 1234 --rights 0x0013
run "${S[@]}" fiscalize --fiscal-number 9999078900012345 --inn 7701234567 --user "ООО Ромашка" \
  --place "Магазин №1" --address "г. Москва, ул. Тверская, 1" --tax "1:included:20:НДС 20%" \
  --tax "2:included:10:НДС 10%"
run "${C[@]}" cycle-open
run "${C[@]}" cash-in 100000

began=$(date +%s)
for i in $(seq "$RECEIPTS"); do
  case $((i % 4)) in
    0) run "${C[@]}" receipt --item "Молоко 3,2% 1 л;89.90;2;tax=2" --item "Хлеб;45.50" --cash 300 ;;
    1) run "${C[@]}" receipt --item "Кофе молотый 250 г;459" --item "Товар $i;$((i % 97 + 1)).00" \
         --card total ;;
    2) run "${C[@]}" receipt --item "Сыр;649.00;0.35;unit=кг;tax=2" --text "Спасибо за покупку!" \
         --cash 500 ;;
    3) run "${C[@]}" receipt --kind sale-return --item "Хлеб;45.50" ;;
  esac
  if [ $((i % CYCLE)) -eq 0 ] && [ "$i" -lt "$RECEIPTS" ]; then
    run "${C[@]}" cycle-close
    run "${C[@]}" cycle-open
    run "${C[@]}" cash-in 100000
  fi
  if [ $((i % 1000)) -eq 0 ] || [ "$i" -eq "$RECEIPTS" ]; then
    now=$(rss)
    printf '%-32s VmRSS %7d kB  %5.3f x the start  (%d s)\n' "after $i receipts" "$now" \
      "$(echo "$now / $start" | bc -l)" $(($(date +%s) - began))
  fi
done
end=$(rss)
printf '%-32s VmHWM %7d kB\n' "peak" "$(hwm)"
ratio=$(echo "$end / $start" | bc -l)
printf 'after %d receipts: %.3f x the memory right after the start (goal at most 1.100)\n' \
  "$RECEIPTS" "$ratio"
[ "$(echo "$ratio <= 1.1" | bc -l)" -eq 1 ]
