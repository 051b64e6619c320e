#!/bin/bash
# Runs inside the guest, started by systemd (boottest.service) once the
# system is up: plays a host administrator and the dashboard around a real
# installation of the agent, prints one line per step on the serial console
# ("BOOTTEST <step> ok" or "BOOTTEST <step> FAIL <reason>"), and powers the
# guest off. A step whose prerequisite failed is reported as skipped.
#
# Everything the steps need was put in place by run_boot_test.sh:
#   /opt/boottest/ostrel-agent, /opt/boottest/ostrel-agent-next   the two builds
#   /opt/boottest/env                                             their versions
#   /opt/devdash                                                  the development dashboard
set -u
. /opt/boottest/env    # V1, V2: the versions the two builds print
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
work=/var/tmp/boottest
mkdir -p "$work"
C=http://127.0.0.1:4001
failed_step=

# Each line carries the guest's uptime, to see where the time goes.
ok() { echo "BOOTTEST $1 ok${2:+ ($2)} [$(cut -d' ' -f1 /proc/uptime) s]"; }
fail() { echo "BOOTTEST $1 FAIL $2 [$(cut -d' ' -f1 /proc/uptime) s]"; [ -n "$failed_step" ] || failed_step=$1; }
# A step that needs an earlier one: reported skipped when that one failed.
needs() { [ -z "$failed_step" ] || { echo "BOOTTEST $1 SKIP after $failed_step"; return 1; }; }
# Polls a condition every half second for at most $1 seconds (of the
# clock: each try may itself take a while under emulation).
wait_for() {
  local deadline=$((SECONDS + $1)); shift
  until "$@"; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.5
  done
}
ctl() { curl -sS --max-time 120 "$@"; }
# The events the dashboard recorded under one name, as JSON.
events() { ctl "$C/control/events?event=$1"; }
# Waits up to $2 seconds for the event named $1 whose JSON contains $3.
wait_event() {
  local name=$1 limit=$2 needle=${3:-}
  have_event() { events "$name" | grep -q -- "\"event\":\"$name\".*$needle"; }
  wait_for "$limit" have_event
}
unit_active() { [ "$(systemctl is-active "$1" 2>/dev/null)" = active ]; }
main_pid() { systemctl show -p MainPID --value "$1"; }
# The unit runs again, under another main process than `$2`.
relaunched_since() { local pid; pid=$(main_pid "$1"); [ "$pid" != 0 ] && [ "$pid" != "$2" ] && unit_active "$1"; }
# Runs a shell command as the service user, with its own group.
as_ostrel() { setpriv --reuid=ostrel --regid=ostrel --init-groups /bin/sh -c "$1" >/dev/null 2>&1; }
# What root runs and trusts: owners, modes and digests.
trusted_state() {
  stat -c '%n %U:%G %a' /opt/ostrel/bin /opt/ostrel/bin/ostrel-agent /etc/ostrel/agent.yml \
    /etc/ostrel/guard_binary.pin /etc/ostrel/guard_server.key 2>&1
  sha256sum /opt/ostrel/bin/ostrel-agent /etc/ostrel/agent.yml /etc/ostrel/guard_binary.pin \
    /etc/ostrel/guard_server.key 2>&1
}
# Each way the service user could change what root runs or trusts; prints
# the ones that worked.
attempts_as_ostrel() {
  local a
  for a in 'cp /bin/sh /opt/ostrel/bin/planted' 'printf x >> /opt/ostrel/bin/ostrel-agent' \
           'mv /opt/ostrel/bin/ostrel-agent /opt/ostrel/bin/moved' 'chmod 777 /opt/ostrel/bin/ostrel-agent' \
           'printf x >> /etc/ostrel/agent.yml' 'printf x > /etc/ostrel/guard_binary.pin' \
           'printf x > /etc/ostrel/guard_server.key'; do
    as_ostrel "$a" && printf '%s; ' "$a"
  done
}
# Is unlinking $1 refused with EPERM?
unlink_refused() {
  if rm -f "$1" 2>"$work/rm.err"; then return 1; fi
  grep -q 'Operation not permitted' "$work/rm.err"
}
finish() {
  echo "BOOTTEST journal of the agent's units follows"
  journalctl --no-pager -o cat -u ostrel-agent -u ostrel-guard -u ostrel-agent-update 2>/dev/null | grep -v '"heartbeat' | tail -n 80 \
    | sed 's/^/journal| /'
  [ -s "$work/devdash.err" ] && sed 's/^/devdash| /' "$work/devdash.err"
  echo "BOOTTEST end"
  systemctl poweroff --no-block
  exit 0
}

# The development dashboard on loopback, started first: Node takes a while
# to come up under emulation.
mkdir -p "$work/dd"
node /opt/devdash/devdash.js --port 4000 --control-port 4001 --data "$work/dd/data" \
  --print-port --quiet >"$work/dd/start.json" 2>"$work/devdash.err" &

echo "BOOTTEST begin kernel $(uname -r), $(cut -d" " -f1 /proc/uptime) s after boot"

# 1. The guest: systemd is process 1 and the BPF LSM is active.
if [ "$(cat /proc/1/comm)" = systemd ]; then ok pid1 "$(systemctl --version | head -n1)"
else fail pid1 "process 1 is $(cat /proc/1/comm)"; fi
mountpoint -q /sys/kernel/security || mount -t securityfs securityfs /sys/kernel/security
if grep -qw bpf /sys/kernel/security/lsm; then ok lsm "$(cat /sys/kernel/security/lsm)"
else fail lsm "bpf is not among the active LSMs: $(cat /sys/kernel/security/lsm)"; fi

# 2. The executable runs here and reports its version.
got=$(/opt/boottest/ostrel-agent version 2>&1)
if [ "$got" = "$V1" ]; then ok version "$got"; else fail version "expected $V1, got: $got"; fi

# 3. The dashboard is up and made a bootstrap token.
if wait_for 60 test -s "$work/dd/start.json" && token=$(cat "$work/dd/data/bootstrap_token" 2>/dev/null) \
    && [ -n "$token" ]; then
  # Heartbeats every two seconds, so the version of a relaunched agent shows soon.
  ctl -X POST "$C/control/config" -d '{"heartbeat_interval":2}' >/dev/null
  ok devdash "$(cat "$work/dd/start.json" | cut -c1-60)..."
else
  fail devdash "no start line or no bootstrap token"
  finish
fi

# 4. Bootstrap: keys, enrollment, user, layout and both units.
mkdir -p /srv/protected && echo data > /srv/protected/f1 && echo data > /srv/protected/f2
cat > "$work/agent.yml" <<YML
api_base_url: http://127.0.0.1:4000
token: $token
safety:
  enabled: true
  mode: block
  protected_paths: ["/srv/protected"]
YML
chmod 600 "$work/agent.yml"
if out=$(/opt/boottest/ostrel-agent bootstrap --config "$work/agent.yml" 2>&1); then
  ok bootstrap "$(echo "$out" | tail -n1)"
else
  fail bootstrap "exit status $?: $(echo "$out" | tail -n3 | tr '\n' ' ')"
  # What systemd said meanwhile, to see why.
  journalctl --no-pager -n 30 -o cat 2>/dev/null | sed 's/^/journal| /'
fi

# 5. Both units run under systemd, as the service user.
if needs units; then
  if wait_for 30 unit_active ostrel-agent && wait_for 30 unit_active ostrel-guard; then
    user=$(stat -c %U "/proc/$(main_pid ostrel-agent)" 2>/dev/null || echo "?")
    ok units "ostrel-agent and ostrel-guard active, agent runs as $user"
  else
    fail units "ostrel-agent $(systemctl is-active ostrel-agent), ostrel-guard $(systemctl is-active ostrel-guard)"
  fi
fi

# The installation is root's where root runs or trusts a file: the service
# user can change none of it; the root update step waits for requests.
if needs locked; then
  state=$(trusted_state)
  want="/opt/ostrel/bin root:root 755
/opt/ostrel/bin/ostrel-agent root:root 755
/etc/ostrel/agent.yml root:ostrel 640
/etc/ostrel/guard_binary.pin root:ostrel 640
/etc/ostrel/guard_server.key root:ostrel 640"
  breached=$(attempts_as_ostrel)
  if [ "$(echo "$state" | head -n5)" != "$want" ]; then
    fail locked "owners and modes: $(echo "$state" | head -n5 | tr '\n' ' ')"
  elif [ -n "$breached" ] || [ "$(trusted_state)" != "$state" ]; then
    fail locked "the service user changed: $breached"
  elif ! unit_active ostrel-agent-update.path; then
    fail locked "ostrel-agent-update.path is $(systemctl is-active ostrel-agent-update.path)"
  else
    ok locked "root-owned, every attempt as ostrel refused, update path unit active"
  fi
fi

# 6. The service's agent reaches the dashboard: it logs in with its key,
# joins its channel and sends heartbeats with its version (the enrollment
# during bootstrap had its own, short connection).
if needs connected; then
  if wait_event heartbeat 60 "\"version\":\"$V1\"" && events socket_opened | grep -q '"login":"challenge"'; then
    ok connected "signed login, heartbeat of $V1"
  else fail connected "no heartbeat of $V1 after a signed login within 60 s"; fi
fi

# 7. The companion enforces: the agent reports it, and the kernel refuses.
if needs enforcing; then
  if wait_event safety_guard_status 60 '"enforcing":true'; then ok enforcing
  else fail enforcing "no enforcing safety_guard_status: $(events safety_guard_status | tail -c 400)"; fi
fi
if needs eperm; then
  if unlink_refused /srv/protected/f1; then ok eperm "rm of a protected file refused with EPERM"
  else fail eperm "rm of a protected file: $(cat "$work/rm.err" 2>/dev/null || echo succeeded)"; fi
fi

# 8. Update order: the new build, served by the dashboard, replaces the
# executable and systemd starts it.
if needs update; then
  agent_pid=$(main_pid ostrel-agent)
  guard_pid=$(main_pid ostrel-guard)
  sha=$(sha256sum /opt/boottest/ostrel-agent-next | cut -d' ' -f1)
  published=$(ctl -X PUT --data-binary @/opt/boottest/ostrel-agent-next "$C/control/releases/ostrel-agent-next")
  order=$(printf '{"event":"agent_update_available","payload":{"version":"%s","download_url":"http://127.0.0.1:4000/releases/ostrel-agent-next","sha256":"%s"}}' "$V2" "$sha")
  if ! echo "$published" | grep -q "\"sha256\":\"$sha\""; then
    fail update "the dashboard did not publish the new build: $published"
  elif ! ctl -X POST "$C/control/order" -d "$order" | grep -q '"sent":true'; then
    fail update "the dashboard could not send the order"
  elif wait_event agent_update_completed 90 "\"version\":\"$V2\""; then
    ok update "agent_update_completed for $V2"
  else
    fail update "no agent_update_completed: $(events agent_update_failed | tail -c 400)"
  fi
fi
# The root step installed it: root's file, the previous one kept, the unit
# ran once and succeeded, and the service user still cannot change it.
if needs root_step; then
  state=$(stat -c '%U:%G %a' /opt/ostrel/bin/ostrel-agent /opt/ostrel/bin/ostrel-agent.old 2>&1 | tr '\n' ' ')
  result=$(systemctl show -p Result --value ostrel-agent-update.service)
  sum=$(sha256sum /opt/ostrel/bin/ostrel-agent | cut -d' ' -f1)
  pin=$(cat /etc/ostrel/guard_binary.pin 2>&1)
  breached=$(attempts_as_ostrel)
  if [ "$state" != "root:root 755 root:root 755 " ] || [ "$result" != success ] || [ "$sum" != "$sha" ]; then
    fail root_step "executable and .old: $state; update unit result: $result; installed sha256 $sum"
  elif [ "$pin" != "$sha" ]; then
    fail root_step "the pin was not rewritten for the installed build: $pin"
  elif [ -n "$breached" ] || [ "$(sha256sum /opt/ostrel/bin/ostrel-agent | cut -d' ' -f1)" != "$sha" ]; then
    fail root_step "the service user changed: $breached"
  else
    ok root_step "installed root-owned by ostrel-agent-update.service, .old kept, pin rewritten, still out of the service user's reach"
  fi
fi
if needs relaunched; then
  if wait_for 60 relaunched_since ostrel-agent "$agent_pid" && installed=$(/opt/ostrel/bin/ostrel-agent version 2>&1) && [ "$installed" = "$V2" ] \
      && wait_event heartbeat 60 "\"version\":\"$V2\""; then
    ok relaunched "MainPID $agent_pid -> $(main_pid ostrel-agent), installed version $installed, heartbeat reports $V2"
  else
    fail relaunched "MainPID $agent_pid -> $(main_pid ostrel-agent) ($(systemctl is-active ostrel-agent)), installed version ${installed:-?}"
  fi
fi
# The companion notices its replaced executable, is relaunched by systemd, and
# the signed update record vouches for the new one: enforcement goes on.
if needs guard_relaunched; then
  if wait_for 60 relaunched_since ostrel-guard "$guard_pid"; then ok guard_relaunched "MainPID $guard_pid -> $(main_pid ostrel-guard)"
  else fail guard_relaunched "MainPID still $(main_pid ostrel-guard) ($(systemctl is-active ostrel-guard))"; fi
fi
if needs enforcing_after_update; then
  # The agent hands its policy to the new companion, which applies it: the
  # kernel refuses again (the file is put back should an unlink slip through
  # while the policy is being applied).
  new_guard=$(main_pid ostrel-guard)
  policy_received() { journalctl -o cat "_PID=$new_guard" 2>/dev/null | grep -q 'policy received'; }
  refused_again() { [ -e /srv/protected/f2 ] || echo data > /srv/protected/f2; unlink_refused /srv/protected/f2; }
  if ! wait_for 60 policy_received; then
    fail enforcing_after_update "the new companion received no policy: $(journalctl -o cat "_PID=$new_guard" | tail -n 5 | tr '\n' ' ')"
  elif wait_for 15 refused_again; then
    ok enforcing_after_update "rm refused with EPERM under the new executable"
  else
    fail enforcing_after_update "rm of a protected file: $(cat "$work/rm.err" 2>/dev/null || echo succeeded)"
  fi
fi

# An order for the older build is refused with its own failure event.
if needs older_refused; then
  old_sha=$(sha256sum /opt/boottest/ostrel-agent | cut -d' ' -f1)
  ctl -X PUT --data-binary @/opt/boottest/ostrel-agent "$C/control/releases/ostrel-agent-old" >/dev/null
  order=$(printf '{"event":"agent_update_available","payload":{"version":"%s","download_url":"http://127.0.0.1:4000/releases/ostrel-agent-old","sha256":"%s"}}' "$V1" "$old_sha")
  if ! ctl -X POST "$C/control/order" -d "$order" | grep -q '"sent":true'; then
    fail older_refused "the dashboard could not send the order"
  elif wait_event agent_update_failed 30 "older than the installed one" \
      && [ "$(/opt/ostrel/bin/ostrel-agent version 2>&1)" = "$V2" ]; then
    ok older_refused "agent_update_failed for $V1, $V2 still installed"
  else
    fail older_refused "no refusal: $(events agent_update_failed | tail -c 300)"
  fi
fi
# The service user replaces its staging directory by a link to a request:
# the root step removes the link, runs once, and the path unit keeps watching.
if needs link_refused; then
  as_ostrel 'rm -rf /var/lib/ostrel/update; mkdir -p /var/lib/ostrel/planted && echo {} > /var/lib/ostrel/planted/request.json && ln -s /var/lib/ostrel/planted /var/lib/ostrel/update'
  link_gone() { [ ! -L /var/lib/ostrel/update ]; }
  runs() { journalctl -o cat -u ostrel-agent-update.service 2>/dev/null | grep -c '^Error: .*is not a directory of its own'; }
  if wait_for 30 link_gone && [ "$(runs)" -le 2 ] && unit_active ostrel-agent-update.path \
      && [ -f /var/lib/ostrel/planted/request.json ]; then
    ok link_refused "link removed after $(runs) run(s), path unit $(systemctl is-active ostrel-agent-update.path), its target untouched"
  else
    fail link_refused "link $(ls -ld /var/lib/ostrel/update 2>&1); runs $(runs); path unit $(systemctl is-active ostrel-agent-update.path)"
  fi
fi

# 9. Uninstall order: acknowledged, data wiped, the agent stops for good.
if needs uninstall; then
  if ! ctl -X POST "$C/control/order" -d '{"event":"uninstall_agent","payload":{}}' | grep -q '"sent":true'; then
    fail uninstall "the dashboard could not send the order"
  elif wait_event agent_uninstalled 60; then
    ok uninstall "agent_uninstalled received"
  else
    fail uninstall "no agent_uninstalled within 60 s"
  fi
fi
if needs wiped; then
  stopped() { ! unit_active ostrel-agent; }
  wiped() { [ ! -e /var/lib/ostrel ] || [ -z "$(ls -A /var/lib/ostrel)" ]; }
  if wait_for 30 stopped && wait_for 10 wiped; then
    left=$([ -e /var/lib/ostrel ] && echo "empty /var/lib/ostrel left (its parent is root's)" || echo "/var/lib/ostrel removed")
    ok wiped "ostrel-agent $(systemctl is-active ostrel-agent), result $(systemctl show -p Result --value ostrel-agent), $left"
  else
    fail wiped "ostrel-agent $(systemctl is-active ostrel-agent); /var/lib/ostrel holds: $(ls -A /var/lib/ostrel 2>&1 | tr '\n' ' ')"
  fi
fi
finish
