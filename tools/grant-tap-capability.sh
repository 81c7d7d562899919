#!/usr/bin/env bash
# Lets the members of one group start the windowed program from their desktop and still
# create its TAP device: the program gets the file capability CAP_NET_ADMIN and can only be
# run by root and that group. Run it as root after every install (installing the program
# again replaces the file and drops the capability).
set -euo pipefail

usage() {
  cat <<'USAGE'
usage: tools/grant-tap-capability.sh [PROGRAM] [GROUP]        (as root)
Gives PROGRAM (default /usr/local/bin/pelto-gui) the file capability CAP_NET_ADMIN and
lets only root and GROUP (default lanweave, made when missing) run it. Run it again after
each install; add users with "usermod -aG GROUP USER" (it counts from their next login).
USAGE
}
case "$#:${1:-}" in
  1:--help | 1:-h) usage; exit 0 ;;
esac
[ $# -le 2 ] || { usage >&2; exit 2; }
for arg in "$@"; do
  case $arg in -*) usage >&2; exit 2 ;; esac
done
program=${1:-/usr/local/bin/pelto-gui}
group=${2:-lanweave}

if [ "$(id -u)" -ne 0 ]; then
  echo "grant-tap-capability: must run as root: run tools/grant-tap-capability.sh $* as root" >&2
  exit 1
fi
if [ ! -f "$program" ]; then
  echo "grant-tap-capability: $program: no such file" >&2
  exit 1
fi
if ! getent group "$group" >/dev/null; then
  groupadd --system "$group"
fi
# Whoever can run it can configure the machine's network through it: only the group may.
chown root:"$group" "$program"
chmod 0750 "$program"
setcap cap_net_admin=ep "$program"
echo "grant-tap-capability: $program may be run by group $group with CAP_NET_ADMIN"
