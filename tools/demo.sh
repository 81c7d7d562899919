#!/usr/bin/env bash
# The project's main job on its built-in defaults: as root, installs what is missing,
# builds, starts the stand-in service and two console clients in network namespaces of
# their own, shows both logging in, pings one virtual address from the other, prints what
# it saw and removes everything it made.
set -euo pipefail

usage() {
  cat <<'USAGE'
usage: tools/demo.sh        (as root; takes no arguments)
Installs what is missing (tools/setup.sh), builds the console program into build/demo,
starts the stand-in service and two clients in network namespaces of their own, shows
both logging in, pings one virtual address from the other and removes everything it made. LAN_JOBS=N limits the build to N jobs.
USAGE
}
case "$#:${1:-}" in
  0:) ;;
  1:--help | 1:-h) usage; exit 0 ;;
  *) usage >&2; exit 2 ;;
esac
cd "$(dirname "$0")/.."

if [ "$(id -u)" -ne 0 ]; then
  echo "tools/demo.sh: run as root (it makes network namespaces and TAP devices)" >&2
  exit 1
fi
bash tools/setup.sh
cmake -S . -B build/demo -DCMAKE_BUILD_TYPE=Release -DLAN_TESTS=OFF -DLAN_BENCH=OFF >/dev/null
cmake --build build/demo -j"${LAN_JOBS:-$(nproc)}" --target pelto
LAN_BUILD_DIR=build/demo python3 tests/e2e/pair.py
