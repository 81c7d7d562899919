#!/usr/bin/env bash
# Installs every build and test dependency from Debian. Non-interactive and idempotent:
# when everything is present it only checks and returns.
set -euo pipefail

usage() {
  cat <<'USAGE'
usage: tools/setup.sh       (takes no arguments)
Installs the Debian packages that the build and the tests need and that are missing, with
apt-get: as root directly, otherwise through sudo. With all of them present it changes
nothing.
USAGE
}
case "$#:${1:-}" in
  0:) ;;
  1:--help | 1:-h) usage; exit 0 ;;
  *) usage >&2; exit 2 ;;
esac

packages=(
  build-essential cmake pkg-config git
  clang libclang-rt-dev
  libace-dev libssl-dev libqrencode-dev libpng-dev zlib1g-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  iproute2 iputils-ping procps psmisc python3 nftables locales
  zbar-tools xvfb libxtst6
  qt6-base-dev qtkeychain-qt6-dev fonts-wqy-microhei libcap2-bin
  desktop-file-utils
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null 2>&1; then
    echo "setup: missing ${missing[*]}; installing them needs root: run tools/setup.sh as root" >&2
    exit 1
  fi
  SUDO="sudo"
fi
# A freshly started machine's automatic upgrades often hold the package locks for a few
# minutes. The install waits for the package lock with apt-get's own lock wait (which also
# says what holds it); that wait does not cover the lock of the package lists, so the
# update is tried again while another apt-get holds those. Both give up after this long.
LOCK_WAIT_SECONDS=600
LISTS_RETRY_SECONDS=3
echo "setup: installing ${missing[*]}"
echo "setup: waits up to ${LOCK_WAIT_SECONDS} s for the package lock while another apt-get or dpkg holds it"
export DEBIAN_FRONTEND=noninteractive
apt=($SUDO apt-get -o "DPkg::Lock::Timeout=${LOCK_WAIT_SECONDS}")

update_lists() {
  local deadline=$((SECONDS + LOCK_WAIT_SECONDS)) said="" err
  while :; do
    # apt-get's errors are kept to be read, and still shown.
    if { err=$("${apt[@]}" update -q 2>&1 1>&3 3>&-); } 3>&1; then
      return 0
    fi
    printf '%s\n' "$err" >&2
    if ! grep -q "Could not get lock" <<<"$err" || [ "$SECONDS" -ge "$deadline" ]; then
      return 1
    fi
    if [ -z "$said" ]; then
      echo "setup: another apt-get holds the package lists; waiting for it"
      said=1
    fi
    sleep "$LISTS_RETRY_SECONDS"
  done
}
# Offline, the lists already there may still do.
update_lists || true
"${apt[@]}" install -y -q --no-install-recommends "${missing[@]}"
