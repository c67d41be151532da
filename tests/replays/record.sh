#!/bin/sh
# Records the conversations in this folder again: each scenario below runs
# okta-host against okta-sim --record on a new board, with the board clock
# set to the same morning and the time zone UTC, and its recording replaces
# NAME.txt here. ctest plays each file again (okta-host replay), so run this
# only when the device is meant to answer or print otherwise, and read the
# diff before committing it.
#
#   tests/replays/record.sh [BUILD_DIR] [NAME...]   (default build, every scenario)
#
# OUT=DIR writes the recordings there instead; PAUSE=SECONDS waits that long
# before each command, as a cashier would (bench/README.md replays such a
# day).
set -eu

here=$(cd "$(dirname "$0")" && pwd)
out=${OUT:-$here}
pause=${PAUSE:-0}
build=${1:-build}
[ $# -gt 0 ] && shift
sim="$build/okta-sim"
hostbin="$build/okta-host"
for p in "$sim" "$hostbin"; do
  [ -x "$p" ] || { echo "record.sh: $p is missing: build okta-sim and okta-host first" >&2; exit 2; }
done
export TZ=UTC
work=$(mktemp -d)
trap 'kill $simpid 2>/dev/null || true; rm -rf "$work"' EXIT
simpid=

# The transaction ids count from 1, so that a recording made again differs
# from the old one only where the device does.
id=0
H() {
  id=$((id + 1))
  [ "$pause" = 0 ] || sleep "$pause"
  "$hostbin" --port "$board/host.tty" --id "$id" "$@" >/dev/null || true
}
S() { H --cashier 20 --password 30 "$@"; }
C() { H --cashier 5 --password 1234 "$@"; }

start() {
  board="$work/$1"
  id=0
  "$sim" --board "$board" --record "$out/$1.txt" --clock '2026-03-02 09:00:00' >"$work/$1.log" 2>&1 &
  simpid=$!
  for _ in $(seq 1 500); do
    grep -q 'okta-sim: ready' "$work/$1.log" 2>/dev/null && return 0
    sleep 0.02
  done
  echo "record.sh: okta-sim did not start: $(cat "$work/$1.log")" >&2
  exit 1
}

stop() {
  kill -TERM "$simpid"
  wait "$simpid" || true
  simpid=
}

register() {
  S set-serial 0123456789
  S cashier-write 5 --name "Иванова" --password 1234 --rights 0x0013
  S fiscalize --fiscal-number 9999078900012345 --inn 7701234567 \
    --user 'ООО "Ромашка"' --place "Магазин №1" --address "г. Москва, ул. Тверская, 1" \
    --tax "1:included:20:НДС 20%" --tax "2:included:10:НДС 10%"
}

# A fiscal day with every kind of receipt and of cash document, and the
# device's status (with the card's free space) before and after.
fiscal_day() {
  register
  H status
  C cycle-open
  C cash-in 5000
  C receipt --item "Молоко 3,2% 1 л;89.90;2;tax=2;unit=шт;code=4607001234567" \
    --item "Хлеб;45.50" --text "Спасибо за покупку!" --cash 300
  C receipt --item "Кофе молотый 250 г;459" --card total
  C receipt --kind sale-return --item "Хлеб;45.50"
  C receipt --kind purchase --item "Лом черных металлов;1250;2.5;unit=кг"
  C receipt --kind purchase-return --item "Лом черных металлов;1250;1;unit=кг"
  C cash-out 200.50
  C cycle-close
  H status
}

# A registration, a day, and a registration again with another address and
# a third tax, then a receipt under the new tax.
reregistration() {
  register
  C cycle-open
  C receipt --item "Хлеб;45.50"
  C cycle-close
  S fiscalize --fiscal-number 9999078900012345 --inn 7701234567 \
    --user 'ООО "Ромашка"' --place "Магазин №2" --address "г. Москва, ул. Арбат, 10" \
    --tax "1:included:20:НДС 20%" --tax "2:included:10:НДС 10%" --tax "3:whole:0:БЕЗ НДС"
  C cycle-open
  C receipt --item "Газета;35;1;tax=3"
  C cycle-close
}

# The printer runs out of paper: the receipt is refused with 54; paper is
# put in and the same receipt goes through.
paper_out() {
  register
  C cycle-open
  echo out >"$board/printer"
  C receipt --item "Хлеб;45.50" --cash 50
  echo ok >"$board/printer"
  C receipt --item "Хлеб;45.50" --cash 50
  C cycle-close
}

# Every report, a copy and the control tape, in a cycle and after it.
reports_copy() {
  register
  C cycle-open
  C receipt --item "Молоко;89.90;2;tax=2;section=2" --item "Хлеб;45.50" --cash 300
  C receipt --kind sale-return --item "Хлеб;45.50"
  C cash-in 500
  C x-report
  C x-report --sections
  C control-tape
  C copy 3
  C cycle-close
  C totals
  C archive-totals
  C cycles 1 1
  C period 2026-03-01 2026-03-31
  C copy 4
}

about_fiscal_day="a fiscal day: registration, the status, cash in, a sale in cash with change, a sale by card, a sale return, a purchase, a purchase return, cash out, the Z-report, the status again"
about_reregistration="a registration, a cycle, a registration again with another place, address and a third tax, and a receipt under the new tax"
about_paper_out="a receipt refused with 54 while the printer is out of paper, then sent again once paper is in"
about_reports_copy="every report (X with and without sections, control tape, totals, archive totals, cycles, period) and copies of a receipt and a return"

names=${*:-fiscal_day reregistration paper_out reports_copy}
for name in $names; do
  start "$name"
  "$name"
  stop
  # What the file is, above okta-sim's own head.
  eval "about=\$about_$name"
  { echo "# tests/replays/$name.txt: $about."
    echo "# Made by tests/replays/record.sh (record it again: tests/replays/record.sh build $name)."
    cat "$out/$name.txt"; } >"$work/$name.head"
  mv "$work/$name.head" "$out/$name.txt"
  echo "recorded $out/$name.txt"
done
