#!/usr/bin/env bash
# Fetches one of the two kernel series Debian 12 ships and unpacks it under
# DIR/SERIES without installing it, so the kernel tests can boot it in QEMU.
# Both have the BPF LSM, BTF and the path hooks built in:
#   6.1   linux-image-amd64 (linux-image-6.1.0-NN-amd64), the default kernel
#   6.12  linux-image-6.12-amd64 (linux-image-6.12.NN+deb12-amd64)
# Prints the path of the vmlinuz. Idempotent: a kernel already unpacked under
# DIR/SERIES is reused. The modules tree comes with it (DIR/SERIES/root/lib/
# modules), for file systems the kernel has only as modules.
#
#   scripts/guest-kernel.sh SERIES DIR
set -euo pipefail
series=${1:?usage: guest-kernel.sh 6.1|6.12 DIR}
dir=${2:?usage: guest-kernel.sh 6.1|6.12 DIR}
case $series in
  6.1) meta=linux-image-amd64 ;;
  6.12) meta=linux-image-6.12-amd64 ;;
  *) echo "guest-kernel: unknown series $series (6.1 or 6.12)" >&2; exit 2 ;;
esac
dir=$dir/$series
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)

found=$(ls "$dir"/root/boot/vmlinuz-* 2>/dev/null | head -n1 || true)
if [ -n "$found" ]; then
  echo "$found"
  exit 0
fi

# The meta package names the current kernel image package of its series.
image_of() { apt-cache depends "$meta" 2>/dev/null | awk '/Depends: linux-image-[0-9]/ {print $2; exit}'; }
image=$(image_of)
if [ -z "$image" ]; then
  apt-get update -q >&2
  image=$(image_of)
fi
[ -n "$image" ] || { echo "guest-kernel: no linux-image package found for $series" >&2; exit 1; }
case $image in
  linux-image-"$series".*) ;;
  *) echo "guest-kernel: $meta names $image, not a $series kernel" >&2; exit 1 ;;
esac

work=$(mktemp -d "$dir/dl.XXXXXX")
trap 'rm -rf "$work"' EXIT
(cd "$work" && apt-get download "$image" >&2)
rm -rf "$dir/root"
dpkg -x "$work"/*.deb "$dir/root"
ls "$dir"/root/boot/vmlinuz-* | head -n1
