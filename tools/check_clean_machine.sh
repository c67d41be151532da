#!/usr/bin/env bash
# Meets the project as a new user on a clean Debian 12 does: a fresh root file
# system (debootstrap of bookworm) with only the build tools, a fresh clone of
# this repository's committed main, then the README's two commands. `make run`
# must install what it lacks and serve the version over the host line;
# `make test` must install the rest and pass. Run it as root after changing a
# dependency (tools/deps.sh, CMakeLists.txt); it takes a while and needs the
# Debian mirror, so CI does not run it.
#
#   tools/check_clean_machine.sh [ROOT]     default ROOT: /var/tmp/okta-clean-root
#
# ROOT is made once and reused (delete it for a new one); each run starts from
# a fresh clone and a fresh apt state of the project's packages.
set -euo pipefail

root=${1:-/var/tmp/okta-clean-root}
repo=$(cd "$(dirname "$0")/.." && pwd)
mirror=${OKTA_DEBIAN_MIRROR:-http://deb.debian.org/debian}
# What a build machine of this project has before the project installs anything.
base_tools=g++,make,cmake,libgtest-dev,libbenchmark-dev,clang,git,ca-certificates,procps

if [ "$(id -u)" -ne 0 ]; then
  echo "check_clean_machine: run as root (debootstrap and chroot need it)" >&2
  exit 2
fi
command -v debootstrap >/dev/null || { echo "check_clean_machine: apt-get install debootstrap" >&2; exit 2; }

step() { printf '== %s (%s)\n' "$1" "$(date +%T)"; }

if [ ! -x "$root/usr/bin/g++" ]; then
  step "debootstrap bookworm with $base_tools"
  debootstrap --variant=minbase --include="$base_tools" bookworm "$root" "$mirror" >"$root.debootstrap.log" 2>&1 ||
    { tail -20 "$root.debootstrap.log"; exit 1; }
fi

# The root's apt sources: the mirror, as on a new machine.
echo "deb $mirror bookworm main" >"$root/etc/apt/sources.list"

mounts=(proc sys dev dev/pts dev/shm)
# Signals every process that runs inside the root.
signal_root() {
  local pid
  for pid in /proc/[0-9]*; do
    [ "$(readlink "$pid/root" 2>/dev/null)" = "$root" ] || continue
    [ -z "${2:-}" ] || grep -q "$2" "$pid/comm" 2>/dev/null || continue
    kill "-$1" "${pid#/proc/}" 2>/dev/null || true
  done
}
cleanup() {
  signal_root KILL
  for m in $(printf '%s\n' "${mounts[@]}" | tac); do
    umount -l "$root/$m" 2>/dev/null || true
  done
}
trap cleanup EXIT
mount -t proc proc "$root/proc"
mount -t sysfs sys "$root/sys"
mount --bind /dev "$root/dev"
mount -t devpts -o newinstance,ptmxmode=0666 devpts "$root/dev/pts"
mount -t tmpfs tmpfs "$root/dev/shm"
cp /etc/resolv.conf "$root/etc/resolv.conf"

# The project's packages are removed, so that the two commands must bring them.
step "removing the project's packages from the root"
chroot "$root" sh -c 'apt-get purge -y -q libcli11-dev nlohmann-json3-dev libcpp-httplib-dev pkg-config chromium \
  >/dev/null 2>&1; apt-get autoremove -y -q >/dev/null 2>&1' || true

rm -rf "$root/home/okta"
git clone -q "$repo" "$root/home/okta"
in_root() { chroot "$root" /usr/bin/env -i HOME=/root PATH=/usr/sbin:/usr/bin:/sbin:/bin TERM=dumb bash -c "cd /home/okta && $1"; }

step "make run"
start=$(date +%s)
in_root 'make run </dev/null >run.log 2>&1 &'
for _ in $(seq 1800); do
  grep -q '^okta-sim: panel' "$root/home/okta/run.log" 2>/dev/null && break
  grep -q 'make run: \|Error\|missing packages' "$root/home/okta/run.log" 2>/dev/null && break
  sleep 1
done
cat "$root/home/okta/run.log"
in_root 'build/okta-host --port board/host.tty version'
echo "make run: serving after $(($(date +%s) - start)) s"
signal_root INT okta-sim
sleep 2

step "make test"
start=$(date +%s)
in_root 'make test 2>&1 | tail -30'
echo "make test: $(($(date +%s) - start)) s"
