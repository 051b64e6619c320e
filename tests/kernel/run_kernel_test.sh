#!/usr/bin/env bash
# Boots a QEMU guest (software emulation, no KVM, no root needed) on Debian's
# stock kernel with the BPF LSM enabled, runs the guard companion and the
# check program in it, and passes when every check passed.
#
#   run_kernel_test.sh SERIES AGENT CHECK DEVPREP KERNEL_CACHE_DIR WORK_DIR
# SERIES is 6.1 or 6.12 (see scripts/guest-kernel.sh).
set -euo pipefail
series=$1 agent=$2 check=$3 devprep=$4 cache=$5 work=$6
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)

name=guard_kernel_$series
skip() { echo "$name: SKIPPED: $*"; exit 77; }
command -v qemu-system-x86_64 >/dev/null || skip "qemu-system-x86_64 is not installed"
busybox=/bin/busybox
[ -x "$busybox" ] || skip "busybox-static is not installed"
ldd "$busybox" >/dev/null 2>&1 && skip "busybox is not the static build (install busybox-static)"
command -v cpio >/dev/null || skip "cpio is not installed"
vmlinuz=$("$root/scripts/guest-kernel.sh" "$series" "$cache") || skip "the $series guest kernel could not be fetched"

rm -rf "$work"
mkdir -p "$work/root"
r=$work/root
mkdir -p "$r"/{bin,dev,proc,sys,run/ostrel,tmp,etc/ostrel,var/lib/ostrel,opt/ostrel/bin,srv}
cp "$busybox" "$r/bin/busybox"

# The two programs and the shared libraries they need, at the same paths.
copy_with_libs() {
  strip --strip-debug -o "$r/bin/$2" "$1"
  ldd "$1" | awk '/=> \// {print $3} /^\t\/.*ld-linux/ {print $1}' | while read -r lib; do
    mkdir -p "$r$(dirname "$lib")"
    [ -e "$r$lib" ] || strip --strip-debug -o "$r$lib" "$lib"
  done
}
copy_with_libs "$agent" ostrel-agent
copy_with_libs "$check" guard_kernel_check

# A btrfs file system for the guest, as an image the guest mounts through a
# loop device: stat reports a subvolume's own anonymous device there, not the
# super block's that the kernel program compares. The kernel has btrfs and
# the loop device as modules only: they come from the unpacked kernel's
# modules tree with what they depend on, decompressed, in load order.
command -v mkfs.btrfs >/dev/null || skip "mkfs.btrfs is not installed (btrfs-progs)"
truncate -s 16M "$r/btrfs.img"
mkfs.btrfs -q --mixed "$r/btrfs.img" >/dev/null
kmods=$(dirname "$(dirname "$vmlinuz")")/lib/modules
kmods=$(ls -d "$kmods"/*/ | head -n1)
mkdir -p "$r/lib/sg-modules"
declare -A modfile=() modseen=()
while read -r f; do
  n=${f##*/}; n=${n%%.ko*}; modfile[${n//-/_}]=$f
done < <(find "$kmods" -name '*.ko*')
modorder=()
add_module() {
  local n=${1//-/_} f out d
  [ -z "${modseen[$n]:-}" ] || return 0
  modseen[$n]=1
  f=${modfile[$n]:-}
  [ -n "$f" ] || { echo "$name: module $n not in $kmods"; return 0; }
  out=$r/lib/sg-modules/$n.ko
  case $f in
    *.xz) xz -dc "$f" > "$out" ;;
    *.zst) zstd -dcq "$f" > "$out" ;;
    *) cp "$f" "$out" ;;
  esac
  for d in $(objcopy -O binary --only-section=.modinfo "$out" /dev/stdout | tr '\0' '\n' | sed -n 's/^depends=//p' | tr ',' ' '); do
    add_module "$d"
  done
  modorder+=("$n")
}
# crc32c first: libcrc32c asks the crypto API for it when it loads.
for m in crc32c_generic loop btrfs; do add_module "$m"; done
printf '%s\n' "${modorder[@]}" > "$r/lib/sg-modules/order"

# The development dashboard and Node, for the whole chain; left out (and the
# chain's checks with it) when either is missing here.
expected=171
devdash=$root/tools/devdash
if node=$(command -v node) && [ -d "$devdash/node_modules/ws" ]; then
  cp "$node" "$r/bin/node"
  ldd "$node" | awk '/=> \// {print $3} /^\t\/.*ld-linux/ {print $1}' | while read -r lib; do
    mkdir -p "$r$(dirname "$lib")"
    [ -e "$r$lib" ] || cp -L "$lib" "$r$lib"
  done
  mkdir -p "$r/opt/devdash"
  cp -r "$devdash/devdash.js" "$devdash/lib" "$devdash/node_modules" "$devdash/package.json" "$r/opt/devdash/"
  copy_with_libs "$devprep" ostrel-devprep
  cat > "$r/etc/ostrel/agent-dd.yml" <<'YML'
api_base_url: http://127.0.0.1:4000
token: kernel-test-token
identity_dir: /var/lib/ostrel-dd
lock_path: /var/lib/ostrel-dd/agent.lock
safety:
  enabled: true
  mode: block
  protected_paths: ["/srv/dd-data"]
YML
  expected=$((expected + 4))
else
  echo "$name: node or tools/devdash/node_modules missing: the dashboard leg is left out"
fi

cat > "$r/etc/ostrel/agent.yml" <<'YML'
api_base_url: http://127.0.0.1:9
token: kernel-test
identity_dir: /var/lib/ostrel
YML
# The agent's own run loop, with its keys made here as `init` would.
cat > "$work/prep.yml" <<YML
api_base_url: http://127.0.0.1:9
token: kernel-test
identity_dir: $r/var/lib/ostrel
YML
"$devprep" --config "$work/prep.yml" --no-enroll >/dev/null
cat > "$r/etc/ostrel/agent-run.yml" <<'YML'
api_base_url: http://127.0.0.1:9
token: kernel-test
identity_dir: /var/lib/ostrel
safety:
  enabled: true
  mode: block
  protected_paths: ["/srv/run-data"]
YML
# The install pin of the executable the guest runs first.
sha256sum "$r/bin/ostrel-agent" | cut -d' ' -f1 > "$r/etc/ostrel/guard_binary.pin"
# A replaced executable: same program, other bytes, and an update record whose
# signature is not the dashboard's.
cp "$r/bin/ostrel-agent" "$r/opt/ostrel/bin/ostrel-agent"
printf 'replaced' >> "$r/opt/ostrel/bin/ostrel-agent"
replaced_sha=$(sha256sum "$r/opt/ostrel/bin/ostrel-agent" | cut -d' ' -f1)
openssl genpkey -algorithm ed25519 2>/dev/null | openssl pkey -pubout -outform DER 2>/dev/null | tail -c 32 | base64 \
  > "$r/etc/ostrel/guard_server.key"
cat > "$r/var/lib/ostrel/guard_provenance.json" <<JSON
{
  "event": "agent_update_available",
  "command_id": "c1",
  "timestamp": 1765000000,
  "nonce": "n1",
  "payload": {"version": "9.9.9", "download_url": "https://example.invalid/a", "sha256": "$replaced_sha"},
  "signature": "$(head -c 64 /dev/zero | base64 -w0)"
}
JSON

# The sealed folder of the agent's own run loop (agent.yml's seal kept under
# a dashboard policy), and the checks of `guard_kernel_check seal`.
cat > "$r/etc/ostrel/agent-seal.yml" <<'YML'
api_base_url: http://127.0.0.1:9
token: kernel-test
identity_dir: /var/lib/ostrel
safety:
  enabled: true
  mode: block
  sealed_paths: ["/srv/run-sealed"]
YML
expected=$((expected + 3 + 71))

cat > "$r/init" <<'INIT'
#!/bin/busybox sh
/bin/busybox --install -s /bin
export PATH=/bin
mount -t devtmpfs dev /dev
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t securityfs securityfs /sys/kernel/security
mount -t bpf bpf /sys/fs/bpf
finish() { echo "KERNEL-TEST-END"; poweroff -f; }
echo "== kernel $(uname -r)"
guard_kernel_check lsm || finish
for m in $(cat /lib/sg-modules/order); do insmod /lib/sg-modules/$m.ko || echo "insmod $m failed"; done
mkdir -p /srv/btrfs
mount -t btrfs -o loop /btrfs.img /srv/btrfs && mkdir -p /srv/btrfs/data || echo "btrfs image not mounted"

echo "== companion with the pinned executable, as the service user with the unit's capabilities"
chown 990:990 /run/ostrel
guard_kernel_check as-service 990 /bin/ostrel-agent guard --config /etc/ostrel/agent.yml > /tmp/guard1.log 2>&1 &
g=$!
i=0; while [ ! -S /run/ostrel/guard.sock ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i+1)); done
grep -q '^Uid:.*990' /proc/$g/status && grep -q '^CapAmb:.*000000c200000004' /proc/$g/status \
  && echo "PASS companion runs as uid 990 with the unit's ambient capabilities" \
  || { echo "FAIL companion's credentials"; grep '^Uid\|^Cap' /proc/$g/status; }
guard_kernel_check enforce
guard_kernel_check junk
guard_kernel_check attacker
grep -q '"path":"/srv/loop/x"' /tmp/guard1.log && grep 'could not be resolved' /tmp/guard1.log | grep -q '"/srv/loop/x"' \
  && echo "PASS companion: a WARN line names the root it could not resolve" \
  || echo "FAIL companion: no WARN line for the unresolved root"
guard_kernel_check seal

echo "== the agent's run loop and the companion"
mkdir -p /srv/run-data && echo x > /srv/run-data/f
ostrel-agent run --config /etc/ostrel/agent-run.yml > /tmp/agent.log 2>&1 &
a=$!
i=0; while ! grep -q 'enforced by the Dararu Dovad' /tmp/agent.log && [ $i -lt 100 ]; do sleep 0.1; i=$((i+1)); done
grep -q '"policy accepted and enforced by the Dararu Dovad companion","paths":1,"mode":"block"' /tmp/agent.log \
  && echo "PASS agent: its policy acknowledged as enforced" || echo "FAIL agent: no enforced acknowledgement"
if rm /srv/run-data/f 2>/tmp/rm.err; then echo "FAIL agent: rm of a protected file succeeded"
elif grep -q 'Operation not permitted' /tmp/rm.err; then echo "PASS agent: rm of a protected file refused with EPERM"
else echo "FAIL agent: rm failed otherwise: $(cat /tmp/rm.err)"; fi
i=0; while ! grep -q '"Dararu Dovad event"' /tmp/agent.log && [ $i -lt 50 ]; do sleep 0.1; i=$((i+1)); done
grep -Eq '"Dararu Dovad event","op":"unlinkat","path":"/srv/run-data/f","pid":[0-9]+,"decision":"deny"' /tmp/agent.log \
  && echo "PASS agent: kernel event received and logged by the agent" || echo "FAIL agent: no event in the agent's log"
kill -TERM $a; wait $a; echo "agent exit status $?"
sed 's/^/agent| /' /tmp/agent.log

echo "== the operator's seal from agent.yml, under the dashboard's policy"
mkdir -p /srv/run-sealed && echo x > /srv/run-sealed/f
printf '{"mode":"monitor","protected_paths":["/srv/dash-data"]}' > /var/lib/ostrel/safety.json
ostrel-agent run --config /etc/ostrel/agent-seal.yml > /tmp/agent-seal.log 2>&1 &
a=$!
i=0; while ! grep -q 'enforced by the Dararu Dovad' /tmp/agent-seal.log && [ $i -lt 100 ]; do sleep 0.1; i=$((i+1)); done
grep -q '"paths":2,"mode":"monitor","mechanism":"ebpf_lsm","sealed":1' /tmp/agent-seal.log \
  && echo "PASS agent seal: the dashboard's paths and mode with the operator's seal, enforced" \
  || echo "FAIL agent seal: no enforced acknowledgement of the seal"
if echo y >> /srv/run-sealed/f 2>/dev/null; then echo "FAIL agent seal: appending to a sealed file succeeded"
else echo "PASS agent seal: appending to a sealed file refused"; fi
i=0; while ! grep -q '"op":"open_write","path":"/srv/run-sealed/f"' /tmp/agent-seal.log && [ $i -lt 50 ]; do
  sleep 0.1; i=$((i+1)); done
grep -Eq '"Dararu Dovad event","op":"open_write","path":"/srv/run-sealed/f","pid":[0-9]+,"decision":"deny"' \
  /tmp/agent-seal.log && echo "PASS agent seal: the refusal reached the agent" || echo "FAIL agent seal: no event"
kill -TERM $a; wait $a
rm -f /var/lib/ostrel/safety.json
sed 's/^/agent-seal| /' /tmp/agent-seal.log

if [ -x /bin/node ]; then
  echo "== the whole chain: kernel, companion, agent and the development dashboard"
  ip link set lo up
  mkdir -p /tmp/dd /srv/dd-data && echo x > /srv/dd-data/f
  echo "kernel-test-token 7" > /tmp/dd/tokens
  node /opt/devdash/devdash.js --port 4000 --control-port 4001 --data /tmp/dd/data --token-file /tmp/dd/tokens \
    --print-port --quiet > /tmp/dd/start.json 2>/tmp/dd/err &
  d=$!
  i=0; while [ ! -s /tmp/dd/start.json ] && [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done
  ostrel-devprep --config /etc/ostrel/agent-dd.yml > /tmp/dd/prep.json 2>&1
  ostrel-agent run --config /etc/ostrel/agent-dd.yml > /tmp/agent-dd.log 2>&1 &
  a=$!
  i=0; while ! { grep -q '"connected to dashboard"' /tmp/agent-dd.log && grep -q 'enforced by the Dararu Dovad' /tmp/agent-dd.log; } \
    && [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done
  grep -q '"connected to dashboard"' /tmp/agent-dd.log \
    && echo "PASS chain: agent enrolled and connected to the dashboard" || echo "FAIL chain: agent not connected"
  # The agent hands the connection to its guard reporter and forwarder only
  # after its engine report: their first push, the enforcing status, shows
  # that events are forwarded from now on.
  wget -q -O /tmp/dd/status.json \
    "http://127.0.0.1:4001/control/events/wait?event=safety_guard_status&timeout_ms=30000&count=1" || true
  grep -q '"enforcing":true' /tmp/dd/status.json \
    && echo "PASS chain: the dashboard received the enforcing status" \
    || { echo "FAIL chain: no enforcing safety_guard_status at the dashboard"; cat /tmp/dd/status.json; echo; }
  if rm /srv/dd-data/f 2>/dev/null; then echo "FAIL chain: rm of a protected file succeeded"
  else echo "PASS chain: rm of a protected file refused"; fi
  wget -q -O /tmp/dd/events.json \
    "http://127.0.0.1:4001/control/events/wait?event=safety_guard_event&timeout_ms=10000&count=1" || true
  if grep -q '"/srv/dd-data/f"' /tmp/dd/events.json && grep -q '"deny"' /tmp/dd/events.json; then
    echo "PASS chain: the dashboard received safety_guard_event"
  else
    echo "FAIL chain: no safety_guard_event at the dashboard"
  fi
  sed 's/^/dashboard| /' /tmp/dd/events.json; echo
  kill -TERM $a; wait $a
  grep -v '"heartbeat' /tmp/agent-dd.log | sed 's/^/agent-dd| /'
  sed 's/^/devdash| /' /tmp/dd/err /tmp/dd/prep.json
  kill -TERM $d; wait $d
fi
kill -TERM $g; wait $g; echo "companion exit status $?"
# The serial console is slow: the map-full warnings of the 2000-path policy
# are counted, not printed.
grep -v 'could not add a protected path' /tmp/guard1.log | sed 's/^/companion1| /'
echo "companion1| ($(grep -c 'could not add a protected path' /tmp/guard1.log) map-full warnings)"
guard_kernel_check detached

echo "== companion from a replaced executable"
/opt/ostrel/bin/ostrel-agent guard --config /etc/ostrel/agent.yml > /tmp/guard2.log 2>&1 &
g=$!
i=0; while [ ! -S /run/ostrel/guard.sock ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i+1)); done
guard_kernel_check refused
kill -TERM $g; wait $g; echo "companion exit status $?"
sed 's/^/companion2| /' /tmp/guard2.log
finish
INIT
chmod +x "$r/init"
(cd "$r" && find . | cpio -o -H newc --quiet) > "$work/initrd.cpio"

log=$work/console.log
echo "$name: booting $(basename "$vmlinuz") ($(du -h "$work/initrd.cpio" | cut -f1) initramfs)"
timeout 240 qemu-system-x86_64 -m 1024 -smp 2 -nographic -no-reboot -kernel "$vmlinuz" -initrd "$work/initrd.cpio" \
  -append "console=ttyS0 panic=-1 quiet lsm=lockdown,capability,landlock,bpf" </dev/null >"$log" 2>&1 || true
tr -d '\r' < "$log" | sed -n '/== kernel/,$p' | grep -v 'console=\|^\[ *[0-9]'

passed=$(grep -c '^PASS ' "$log" || true)
failed=$(grep -c '^FAIL ' "$log" || true)
echo "$name: $passed passed, $failed failed"
grep -q 'KERNEL-TEST-END' "$log" || { echo "$name: the guest did not finish"; exit 1; }
((failed == 0 && passed >= expected)) || exit 1
