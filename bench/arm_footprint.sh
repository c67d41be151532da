#!/usr/bin/env bash
# Size and memory of the board's build (armhf): the stripped size of okta-fw,
# linked dynamically (as on the board) and statically, and the resident
# memory of the firmware under qemu-arm after its start and after a burst of
# commands.
#
# Memory: okta-fw on its own wants the board's real devices and runs the
# board's shell as root (mount, date, hwclock), so the firmware is measured
# as okta-sim runs it: the same firmware library in-process, plus the
# simulated board (virtual printer thread, the file write-back model). The
# figures are therefore an upper bound for okta-fw.
#
# qemu-arm's own memory (its code, libraries, translation cache, heap) lives
# in the same process as the guest's, so the process's resident size is not
# the firmware's. qemu-arm is started with a fixed guest base (-B): every
# page of the 32-bit guest then lies in [base, base + 4 GiB) of the host
# process, and the guest's resident memory is the sum of the Rss of the
# mappings in /proc/PID/smaps inside that window; everything outside it is
# qemu's. As a floor, the same is measured for a C++ program that does
# nothing (the dynamic loader, libc and libstdc++ the firmware also maps).
#
# Usage: bench/arm_footprint.sh   (builds what it measures in build-arm and
# build-arm-static)
set -euo pipefail
cd "$(dirname "$0")/.."

ARM_BUILD=${ARM_BUILD:-build-arm}
STATIC_BUILD=${STATIC_BUILD:-build-arm-static}
TRIPLE=arm-linux-gnueabihf
GUEST_BASE=0x100000000
# The same runtime as the tests' (cmake/armhf-toolchain.cmake): the multiarch
# armhf packages when installed, else the cross compiler's sysroot.
prefix=/
[ -e /lib/ld-linux-armhf.so.3 ] || prefix=/usr/$TRIPLE
QEMU=(qemu-arm -B "$GUEST_BASE" -L "$prefix")

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# --- sizes -----------------------------------------------------------------
[ -e "$ARM_BUILD/CMakeCache.txt" ] ||
  cmake -S . -B "$ARM_BUILD" -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/armhf-toolchain.cmake" \
    -DOKTA_BENCH=OFF -DOKTA_DEBUG_INFO=OFF >/dev/null
cmake --build "$ARM_BUILD" -j2 --target okta-fw okta-sim okta-host >/dev/null
cmake -S . -B "$STATIC_BUILD" -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/armhf-toolchain.cmake" \
  -DOKTA_BENCH=OFF -DCMAKE_EXE_LINKER_FLAGS=-static >/dev/null
cmake --build "$STATIC_BUILD" -j2 --target okta-fw >/dev/null
$TRIPLE-strip -o "$work/fw-dynamic" "$ARM_BUILD/okta-fw"
$TRIPLE-strip -o "$work/fw-static" "$STATIC_BUILD/okta-fw"
build_type=$(grep -m1 '^CMAKE_BUILD_TYPE:' "$ARM_BUILD/CMakeCache.txt" | cut -d= -f2)
fw_flag=$(grep -m1 '^OKTA_FW_OPTIMIZE:' "$ARM_BUILD/CMakeCache.txt" | cut -d= -f2)
echo "okta-fw armhf, stripped (${build_type:-RelWithDebInfo}, firmware ${fw_flag:-at the build type's level}):"
printf '  dynamic  %9d bytes\n' "$(stat -c %s "$work/fw-dynamic")"
printf '  static   %9d bytes\n' "$(stat -c %s "$work/fw-static")"

# --- memory ----------------------------------------------------------------
# Prints "guest_kB qemu_kB" for a qemu-arm process started with GUEST_BASE.
split_rss() {
  python3 - "$1" "$GUEST_BASE" <<'EOF'
import sys
pid, base = sys.argv[1], int(sys.argv[2], 16)
guest = own = 0
inside = False
with open(f"/proc/{pid}/smaps") as smaps:
    for line in smaps:
        head = line.split()[0]
        if "-" in head and not head.endswith(":"):
            start = int(head.split("-")[0], 16)
            inside = base <= start < base + (1 << 32)
        elif head == "Rss:":
            if inside:
                guest += int(line.split()[1])
            else:
                own += int(line.split()[1])
print(guest, own)
EOF
}

report() {  # label pid
  read -r guest own < <(split_rss "$2")
  printf '  %-34s guest %6d kB   qemu itself %6d kB   process %6d kB\n' "$1" "$guest" "$own" \
    $((guest + own))
}

echo "resident memory under qemu-arm ($("${QEMU[0]}" --version | head -1)):"

# The floor: a C++ program that maps the same runtime and waits.
cat >"$work/idle.cc" <<'EOF'
#include <unistd.h>
#include <string>
int main() {
  std::string s(100, 'x');
  pause();
  return static_cast<int>(s.size()) - 100;
}
EOF
$TRIPLE-g++ -O2 -o "$work/idle" "$work/idle.cc"
"${QEMU[@]}" "$work/idle" &
idle=$!
pids+=("$idle")
sleep 2
report "C++ program doing nothing" "$idle"
kill "$idle"

board="$work/board"
"${QEMU[@]}" "$ARM_BUILD/okta-sim" --board "$board" >"$work/sim.log" 2>&1 &
sim=$!
pids+=("$sim")
for _ in $(seq 200); do
  grep -q "host line" "$work/sim.log" 2>/dev/null && break
  sleep 0.1
done
H=("${QEMU[@]}" "$ARM_BUILD/okta-host" --port "$board/host.tty")
S=("${H[@]}" --cashier 20 --password 30)
C=("${H[@]}" --cashier 5 --password 1234)
# The first answer comes once the firmware's start is over.
"${H[@]}" version >/dev/null
sleep 1
report "firmware (okta-sim) after start" "$sim"

# The burst: a short fiscal day of 30 receipts.
{
  "${S[@]}" set-serial 0123456789
  "${S[@]}" cashier-write 5 --name "Иванова" --password 1234 --rights 0x0013
  "${S[@]}" fiscalize --fiscal-number 9999078900012345 --inn 7701234567 --user "ООО Ромашка" \
    --place "Магазин №1" --address "г. Москва, ул. Тверская, 1" --tax "1:included:20:НДС 20%"
  "${C[@]}" cycle-open
  for i in $(seq 30); do
    "${C[@]}" receipt --item "Молоко 3,2% 1 л;89.90;2" --item "Хлеб;45.50" --item "Товар $i;$i.00" \
      --cash 300
  done
  "${C[@]}" cash-in 1000
  "${C[@]}" cycle-close
} >"$work/burst.log" 2>&1 || {
  echo "the burst of commands failed:" >&2
  tail -20 "$work/burst.log" >&2
  exit 1
}
sleep 1
report "firmware (okta-sim) after 36 commands" "$sim"
grep -E '^Vm(HWM|RSS)' "/proc/$sim/status" | sed 's/^/  process /'
