#!/usr/bin/env bash
# Boots a QEMU guest (software emulation, no KVM) on Debian's stock kernel
# with the BPF LSM enabled and a whole Debian 12 root as its initramfs, with
# systemd as process 1. The driver unit in the guest (driver.sh) bootstraps
# the agent against the development dashboard and sends it an update and an
# uninstall order; the test passes when every step it reports passed.
#
#   run_boot_test.sh AGENT AGENT_NEXT KERNEL_CACHE_DIR ROOTFS_CACHE_DIR WORK_DIR
#
# The root is never built here (a cold build takes minutes): scripts/test.sh
# builds it, or `scripts/guest-rootfs.sh build/guest-rootfs`.
set -euo pipefail
agent=$1 next=$2 kcache=$3 rcache=$4 work=$5
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
started=$(date +%s)

skip() { echo "agent_boot: SKIPPED: $*"; exit 77; }
command -v qemu-system-x86_64 >/dev/null || skip "qemu-system-x86_64 is not installed"
command -v cpio >/dev/null || skip "cpio is not installed"
[ -d "$root/tools/devdash/node_modules/ws" ] || skip "tools/devdash has no node_modules (npm ci there)"
vmlinuz=$("$root/scripts/guest-kernel.sh" 6.1 "$kcache") || skip "the guest kernel could not be fetched"
image=$("$root/scripts/guest-rootfs.sh" --cached "$rcache") \
  || skip "no guest root under $rcache (build it with scripts/guest-rootfs.sh $rcache)"
base=$(dirname "$image")/root

# Every shared library of the executable must be in the guest's root.
missing=$(ldd "$agent" | awk '/=> \// {print $3} /^\t\/.*ld-linux/ {print $1}' | while read -r lib; do
  [ -e "$base$lib" ] || echo "$lib ($(dpkg -S "$(readlink -f "$lib")" 2>/dev/null | cut -d: -f1))"
done)
if [ -n "$missing" ]; then
  echo "agent_boot: the guest root lacks libraries of ostrel-agent (add their packages to scripts/guest-rootfs.sh):"
  echo "$missing"
  exit 1
fi

v1=$("$agent" version)
v2=$("$next" version)
[ "$v1" != "$v2" ] || { echo "agent_boot: both builds report version $v1"; exit 1; }

# The per-run files, packed as a second archive that the kernel unpacks over
# the cached root: the two builds, the dashboard, the driver and its unit.
rm -rf "$work"
mkdir -p "$work/overlay"
o=$work/overlay
chmod 0755 "$o"
install -d -m 0755 "$o/opt/boottest" "$o/opt/devdash" "$o/etc/systemd/system/multi-user.target.wants"
strip --strip-debug -o "$o/opt/boottest/ostrel-agent" "$agent"
strip --strip-debug -o "$o/opt/boottest/ostrel-agent-next" "$next"
chmod 0755 "$o/opt/boottest/ostrel-agent" "$o/opt/boottest/ostrel-agent-next"
install -m 0755 "$here/driver.sh" "$o/opt/boottest/driver.sh"
devdash=$root/tools/devdash
cp -r "$devdash/devdash.js" "$devdash/lib" "$devdash/node_modules" "$devdash/package.json" "$o/opt/devdash/"
cat > "$o/opt/boottest/env" <<ENV
V1='$v1'
V2='$v2'
ENV
cat > "$o/etc/systemd/system/boottest.service" <<'UNIT'
[Unit]
Description=ostrel-agent boot test driver
After=multi-user.target dbus.service
Wants=dbus.service

[Service]
Type=oneshot
ExecStart=/opt/boottest/driver.sh
StandardOutput=tty
StandardError=tty
TTYPath=/dev/ttyS0
TimeoutStartSec=0

[Install]
WantedBy=multi-user.target
UNIT
ln -s ../boottest.service "$o/etc/systemd/system/multi-user.target.wants/boottest.service"
(cd "$o" && find . -mindepth 1 | cpio -o -H newc --quiet -R 0:0) > "$work/overlay.cpio"
cat "$image" "$work/overlay.cpio" > "$work/initrd.cpio"

log=$work/console.log
echo "agent_boot: booting $(basename "$vmlinuz") with $(du -h "$work/initrd.cpio" | cut -f1) of root; agent $v1, update $v2"
append="console=ttyS0 panic=-1 quiet systemd.show_status=0 rdinit=/lib/systemd/systemd"
append+=" lsm=lockdown,capability,landlock,bpf"
append+=" systemd.mask=serial-getty@ttyS0.service systemd.mask=getty@tty1.service"
timeout 270 qemu-system-x86_64 -m 2048 -smp 2 -nographic -no-reboot -kernel "$vmlinuz" -initrd "$work/initrd.cpio" \
  -append "$append" </dev/null >"$log" 2>&1 || true
# Grep a clean copy, never a pipe: with pipefail, `tr | grep -q` fails when
# grep stops reading at an early match and tr dies of SIGPIPE.
tr -d '\r' < "$log" > "$work/console.txt"
sed -n '/^BOOTTEST begin/,$p' "$work/console.txt" | grep -v '^\[ *[0-9]' || true

steps=(pid1 lsm version devdash bootstrap units locked connected enforcing eperm update root_step relaunched guard_relaunched
       enforcing_after_update uninstall wiped)
passed=0 failed=0
for s in "${steps[@]}"; do
  if grep -q "^BOOTTEST $s ok" "$work/console.txt"; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
done
echo "agent_boot: $passed of ${#steps[@]} steps passed in $(( $(date +%s) - started )) s"
grep -q '^BOOTTEST end' "$work/console.txt" || { echo "agent_boot: the guest did not finish (console in $log)"; exit 1; }
((failed == 0)) || exit 1
