#!/usr/bin/env bash
# Runs a command as root in a mount namespace of its own where /etc, /var,
# /opt and /run are copy-on-write overlays on a scratch tmpfs: the real
# useradd and userdel, every directory, file and unit an installer makes,
# vanish with the command. /run/systemd/system exists (the installer's "is
# systemd the service manager" check) and `systemctl` is the recording
# stand-in systemctl_stub.sh, first on the search path, since no systemd
# runs units here.
#
#   throwaway_root.sh COMMAND [ARG...]
#
# The command sees OSTREL_SCRATCH: the scratch directory, whose
# systemctl.log holds one line per systemctl call. Exits 77 (skipped) when
# not root or when no private mount namespace can be made.
set -euo pipefail

if [ "${1:-}" != --inside ]; then
  [ "$(id -u)" = 0 ] || { echo "throwaway_root: SKIPPED: needs root"; exit 77; }
  command -v unshare >/dev/null || { echo "throwaway_root: SKIPPED: no unshare"; exit 77; }
  unshare --mount --propagation private true 2>/dev/null \
    || { echo "throwaway_root: SKIPPED: no private mount namespace"; exit 77; }
  exec unshare --mount --propagation private -- bash "$0" --inside "$@"
fi
shift

scratch=$(mktemp -d /tmp/ostrel-root-XXXXXX)
mount -t tmpfs -o mode=0755 tmpfs "$scratch"
for top in /etc /var /opt /run; do
  base=$scratch/overlay$top
  mkdir -p "$base/upper" "$base/work"
  mount -t overlay overlay -o "lowerdir=$top,upperdir=$base/upper,workdir=$base/work" "$top"
done
if [ -e /etc/ostrel ] || getent passwd ostrel >/dev/null; then
  echo "throwaway_root: an installation shows through from the host (/etc/ostrel or user ostrel)"
  exit 1
fi
mkdir -p /run/systemd/system "$scratch/bin" "$scratch/state"
install -m 0755 "$(dirname "$0")/systemctl_stub.sh" "$scratch/bin/systemctl"
export PATH="$scratch/bin:$PATH" OSTREL_SCRATCH=$scratch
rc=0
"$@" || rc=$?
for top in /run /opt /var /etc; do umount -l "$top"; done
umount -l "$scratch"
rmdir "$scratch"
exit $rc
