#!/usr/bin/env bash
# Builds the Debian 12 root that the boot test starts in QEMU with systemd as
# process 1, and packs it whole as an initramfs (newc cpio, no disk needed).
# Prints the path of the packed image; the unpacked tree lies beside it
# ("root/"). Idempotent: the image is cached under DIR/<key>/, the key being
# this script's own content, so a second run costs nothing and a change of the
# package list or of the set-up below builds a new one (older ones are
# removed). Needs root and mmdebstrap (scripts/install-deps.sh). With
# --cached it only prints the image's path, and fails when it is not built.
#
#   scripts/guest-rootfs.sh [--cached] DIR
set -euo pipefail
cached_only=0
if [ "${1:-}" = --cached ]; then cached_only=1; shift; fi
dir=${1:?usage: guest-rootfs.sh [--cached] DIR}
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)

key=$(sha256sum "${BASH_SOURCE[0]}" | cut -c1-16)
image=$dir/$key/root.cpio
if [ -s "$image" ] && [ -d "$dir/$key/root" ]; then
  echo "$image"
  exit 0
fi
((!cached_only)) || { echo "guest-rootfs: no image built under $dir" >&2; exit 1; }

command -v mmdebstrap >/dev/null || { echo "guest-rootfs: mmdebstrap is not installed" >&2; exit 1; }
command -v cpio >/dev/null || { echo "guest-rootfs: cpio is not installed" >&2; exit 1; }
[ "$(id -u)" = 0 ] || { echo "guest-rootfs: building the root needs root" >&2; exit 1; }

# What the guest runs: systemd as process 1 (with D-Bus for systemctl), the
# user tools the service installer calls (useradd/userdel), Node for the
# development dashboard, curl for the test driver's calls to its control
# interface, and the shared libraries of ostrel-agent. That last list is kept
# by hand (the `ldd` of the executable mapped with `dpkg -S`); the boot test
# checks every library the built executable needs against this root and
# says which one is missing, so a new dependency shows up at once.
packages=(
  systemd systemd-sysv dbus passwd nodejs curl
  libstdc++6 libgcc-s1 libc6 libssl3 libcurl4 libyaml-cpp0.7 libzstd1 zlib1g
  libarchive13 libfmt9 libbpf1 libelf1 libncursesw6
)
# The guest uses the same distribution and archives as this host.
mirrors=(
  "deb http://deb.debian.org/debian bookworm main"
  "deb http://deb.debian.org/debian bookworm-updates main"
  "deb http://deb.debian.org/debian-security bookworm-security main"
)

work=$(mktemp -d "$dir/build.XXXXXX")
trap 'rm -rf "$work"' EXIT
root=$work/root
includes=$(IFS=,; echo "${packages[*]}")
# Documentation, manuals and translations are left out, and /usr is merged by
# mmdebstrap's hook rather than by the usrmerge package (which brings Perl): a
# smaller image unpacks faster in the guest.
mmdebstrap --variant=minbase --include="$includes" --format=directory \
  --hook-dir=/usr/share/mmdebstrap/hooks/merged-usr \
  --dpkgopt='path-exclude=/usr/share/man/*' --dpkgopt='path-exclude=/usr/share/doc/*' \
  --dpkgopt='path-exclude=/usr/share/locale/*' --dpkgopt='path-exclude=/usr/share/info/*' \
  --dpkgopt='path-include=/usr/share/locale/locale.alias' \
  bookworm "$root" "${mirrors[@]}" </dev/null >&2

# Boot set-up: no console login (a getty on the serial line waits 90 s for its
# device), no periodic jobs, no disks to check, no modules to load (the kernel
# comes without its modules), no login records: each unit costs about a
# second under emulation.
for unit in serial-getty@ttyS0.service getty@tty1.service apt-daily.timer apt-daily-upgrade.timer \
    e2scrub_all.timer e2scrub_reap.service fstrim.timer systemd-timesyncd.service \
    modprobe@.service systemd-modules-load.service systemd-update-utmp.service \
    systemd-update-utmp-runlevel.service proc-sys-fs-binfmt_misc.automount systemd-binfmt.service; do
  ln -sf /dev/null "$root/etc/systemd/system/$unit"
done
echo ostrel-guest > "$root/etc/hostname"
: > "$root/etc/fstab"
: > "$root/etc/machine-id"
rm -rf "$root"/var/cache/apt/archives/*.deb "$root"/var/lib/apt/lists/*

(cd "$root" && find . | cpio -o -H newc --quiet) > "$work/root.cpio"
rm -rf "${dir:?}/$key"
mkdir -p "$dir/$key"
mv "$root" "$dir/$key/root"
mv "$work/root.cpio" "$image"
# Images of earlier versions of this script.
for old in "$dir"/*/; do
  [ "$(basename "$old")" = "$key" ] || [ ! -f "$old/root.cpio" ] || rm -rf "$old"
done
echo "$image"
