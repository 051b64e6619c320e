#!/usr/bin/env bash
# Fetches Debian's stock kernel (linux-image-amd64: BPF LSM, BTF and the path
# hooks built in) and unpacks it under DIR without installing it, so the
# kernel test can boot it in QEMU. Prints the path of the vmlinuz. Idempotent:
# a kernel already unpacked under DIR is reused.
#
#   scripts/guest-kernel.sh DIR
set -euo pipefail
dir=${1:?usage: guest-kernel.sh DIR}
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)

found=$(ls "$dir"/root/boot/vmlinuz-* 2>/dev/null | head -n1 || true)
if [ -n "$found" ]; then
  echo "$found"
  exit 0
fi

# The meta package names the current kernel image package.
image=$(apt-cache depends linux-image-amd64 2>/dev/null | awk '/Depends: linux-image-[0-9]/ {print $2; exit}')
if [ -z "$image" ]; then
  apt-get update -q >&2
  image=$(apt-cache depends linux-image-amd64 | awk '/Depends: linux-image-[0-9]/ {print $2; exit}')
fi
[ -n "$image" ] || { echo "guest-kernel: no linux-image package found" >&2; exit 1; }

work=$(mktemp -d "$dir/dl.XXXXXX")
trap 'rm -rf "$work"' EXIT
(cd "$work" && apt-get download "$image" >&2)
rm -rf "$dir/root"
dpkg -x "$work"/*.deb "$dir/root"
ls "$dir"/root/boot/vmlinuz-* | head -n1
