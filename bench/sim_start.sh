# Sourced by the okta-sim measurements: a temporary folder ($work), removed
# with the okta-sim started in it ($sim) when the script ends, however it
# ends.
#
# start_sim SIM BOARD: starts the okta-sim SIM on a new board in BOARD, its
# output in $work/sim.log, and waits (up to 20 s) until it has its host line.
work=$(mktemp -d)
sim=
cleanup() {
  [ -n "$sim" ] && kill "$sim" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

start_sim() {
  "$1" --board "$2" >"$work/sim.log" 2>&1 &
  sim=$!
  for _ in $(seq 200); do
    grep -q "host line" "$work/sim.log" 2>/dev/null && break
    sleep 0.1
  done
}
