#!/usr/bin/env bash
# Lets the members of one group start the windowed program from their desktop and still
# create its TAP device: the program gets the file capability CAP_NET_ADMIN and can only be
# run by root and that group. Run it as root after every install (installing the program
# again replaces the file and drops the capability).
#
#   tools/grant-tap-capability.sh [PROGRAM] [GROUP]        (as root)
#
# PROGRAM defaults to /usr/local/bin/pelto-gui, GROUP to "lanweave" (made when missing).
# Then add each user with "usermod -aG GROUP USER"; the change counts from their next login.
set -euo pipefail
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
