#!/usr/bin/env bash
# Installs the Debian packages a build needs, quietly, and only those that are
# missing. The one list of the project's packages: make run, make test and
# .ci/run all come through here.
#
#   tools/deps.sh run    okta-sim and okta-host (make run)
#   tools/deps.sh test   the whole suite, the panel's browser test included (make test)
#   tools/deps.sh ci     also the fuzzers (clang), the board's armhf build under
#                        qemu-arm, and ccache (.ci/run)
#
# As root through apt-get, otherwise through sudo when it needs no password;
# where neither works it prints the one apt-get command to run and fails.
set -euo pipefail

profile=${1:-test}

run_pkgs=(cmake g++ make pkg-config libcli11-dev nlohmann-json3-dev libcpp-httplib-dev libssl-dev)
test_pkgs=(libgtest-dev libbenchmark-dev chromium)
# The board's suite links the armhf copies of the libraries it uses.
ci_pkgs=(clang libclang-rt-14-dev ccache g++-arm-linux-gnueabihf qemu-user
         libgtest-dev:armhf libcpp-httplib-dev:armhf)

case "$profile" in
  run) wanted=("${run_pkgs[@]}") ;;
  test) wanted=("${run_pkgs[@]}" "${test_pkgs[@]}") ;;
  ci) wanted=("${run_pkgs[@]}" "${test_pkgs[@]}" "${ci_pkgs[@]}") ;;
  *)
    echo "usage: tools/deps.sh run|test|ci" >&2
    exit 2
    ;;
esac

# A package installed for two architectures makes its bare name ambiguous to
# dpkg: a name without one means the machine's own.
native=$(dpkg --print-architecture)
installed() {
  local name=${1%%:*} arch=$native
  [[ $1 == *:* ]] && arch=${1##*:}
  for q in "$name:$arch" "$name:all"; do
    [ "$(dpkg-query -W -f='${Status}' "$q" 2>/dev/null)" = "install ok installed" ] && return 0
  done
  return 1
}

missing=()
for pkg in "${wanted[@]}"; do
  installed "$pkg" || missing+=("$pkg")
done
[ ${#missing[@]} -eq 0 ] && exit 0

needs_armhf=0
for pkg in "${missing[@]}"; do
  [[ $pkg == *:armhf ]] && needs_armhf=1
done

as_root=()
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null && sudo -n true 2>/dev/null; then
    as_root=(sudo -n)
  else
    hint="sudo apt-get install ${missing[*]}"
    [ $needs_armhf -eq 1 ] && hint="sudo dpkg --add-architecture armhf && sudo apt-get update && $hint"
    echo "missing packages: run  $hint" >&2
    exit 1
  fi
fi

echo "installing ${missing[*]}" >&2
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! {
  if [ $needs_armhf -eq 1 ] && ! dpkg --print-foreign-architectures | grep -qx armhf; then
    "${as_root[@]}" dpkg --add-architecture armhf
  fi
  "${as_root[@]}" apt-get update -q &&
    DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
} >"$log" 2>&1; then
  cat "$log" >&2
  echo "tools/deps.sh: installing ${missing[*]} failed (output above)" >&2
  exit 1
fi
