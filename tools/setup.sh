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
echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q || true
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
