# shellcheck shell=bash
# Shell functions shared by the benchmarks that drive the real agent through
# tools/devdash (bench/order/run.sh, bench/scale/run.sh). Source it after
# `cd` to the repository root:
#
#   source bench/lib.sh
#   bench_work /tmp/ostrel-bench-x      # $work, removed with everything below at exit
#   bench_build_agent "$build"          # $agent_bin, $devprep_bin
#   bench_start_db                      # PostgreSQL 15: $PGHOST $PGPORT $PGUSER $PGPASSWORD, pg
#   bench_start_devdash                 # $ctl (control URL), $dash_pid
#   bench_start_agent                   # $agent_pid, $recipient, $agent_dir
#   ct=$(bench_seal_credentials)        # credential envelope ciphertext for the database
#   bench_order run_backup "$body"      # send, wait for the outcome: $order_seconds ...
#
# Every process started here and the work directory are stopped and removed
# by the EXIT trap that bench_work installs, whatever ends the script;
# bench_on_cleanup adds a command of the caller's to run first.

bench_root=$(pwd)
agent_pid=
dash_pid=
bench_cleanup_hooks=()

bench_on_cleanup() { bench_cleanup_hooks+=("$1"); }

bench_cleanup() {
  set +e
  local hook
  for hook in "${bench_cleanup_hooks[@]}"; do eval "$hook"; done
  [[ -n $agent_pid ]] && kill -TERM "$agent_pid" 2>/dev/null && wait "$agent_pid" 2>/dev/null
  [[ -n $dash_pid ]] && kill -TERM "$dash_pid" 2>/dev/null && wait "$dash_pid" 2>/dev/null
  [[ -n ${work:-} && -d $work/db ]] && "$bench_root/scripts/dbservers.sh" stop "$work/db" >/dev/null 2>&1
  [[ -n ${work:-} && ${BENCH_KEEP:-0} != 1 ]] && rm -rf "$work"
}

# bench_work PREFIX: a fresh work directory PREFIX.XXXXXX (0711, so that the
# database server's own user can reach its data below it when run as root).
bench_work() {
  work=$(mktemp -d "$1.XXXXXX")
  chmod 711 "$work"
  trap bench_cleanup EXIT
  trap 'exit 130' INT TERM
}

now() { date +%s.%N; }
elapsed() { node -e 'console.log((Number(process.argv[2]) - Number(process.argv[1])).toFixed(2))' "$1" "$2"; }
# json FILE EXPR: EXPR evaluated with j = the file's JSON.
json() { node -e 'const j = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8")); console.log(eval(process.argv[2]))' "$1" "$2"; }
# calc EXPR: a JavaScript expression, e.g. calc "(2.5 / 3).toFixed(2)".
calc() { node -e "console.log($1)"; }

# bench_build_agent BUILD: the agent and devprep from BUILD, built there when missing.
bench_build_agent() {
  agent_bin=$1/src/app/ostrel-agent
  devprep_bin=$1/tools/devprep/ostrel-devprep
  if [[ ! -x $agent_bin || ! -x $devprep_bin ]]; then
    cmake -S . -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$1" -j "$(nproc)" --target ostrel-agent ostrel-devprep
  fi
  [[ -d tools/devdash/node_modules ]] || (cd tools/devdash && npm ci --silent)
}

bench_start_db() {
  scripts/dbservers.sh start "$work/db" >/dev/null
  set -a; source "$work/db/env"; set +a
  export PGPASSWORD=$DB_TEST_PASSWORD
}
pg() { psql -X -q -v ON_ERROR_STOP=1 -At -h "$PGHOST" -p "$PGPORT" -U "$PGUSER" "$@"; }

bench_start_devdash() {
  node tools/devdash/devdash.js --port 0 --data "$work/dash" --print-port --quiet >"$work/dash.json" &
  dash_pid=$!
  for _ in $(seq 1 100); do [[ -s $work/dash.json ]] && break; sleep 0.1; done
  ctl=$(json "$work/dash.json" j.control_url)
}

# Enrols an agent with devdash (identity in $work/agent) and runs it until
# it has reported its databases.
bench_start_agent() {
  agent_dir=$work/agent
  cat >"$work/agent.yml" <<EOF
api_base_url: $(json "$work/dash.json" j.api_base_url)
token: $(cat "$work/dash/bootstrap_token")
identity_dir: $agent_dir
lock_path: $work/agent.lock
log:
  path: $work/agent.log
  level: info
EOF
  "$devprep_bin" --config "$work/agent.yml" >/dev/null
  recipient=$(cat "$agent_dir/age_public.key")
  "$agent_bin" run --config "$work/agent.yml" &
  agent_pid=$!
  curl -sf "$ctl/control/events/wait?event=databases&timeout_ms=30000" >/dev/null
}

# The database login sealed to the agent's communication key.
bench_seal_credentials() {
  printf '{"username":"%s","password":"%s"}' "$PGUSER" "$DB_TEST_PASSWORD" \
    | age -r "$(cat "$agent_dir/comm_public.key")" | base64 -w0
}

# bench_order EVENT BODY: sends the signed order and waits for its outcome
# ("run_backup" -> backup_completed/backup_failed, "restore_backup" ->
# restore_completed/restore_failed). Sets order_since (the event sequence
# before the order), order_t0 (when it was sent), order_seconds and writes the outcome to $work/done.json.
# A failure ends the script with the agent's error.
bench_order() {
  local kind=${1%%_*}
  [[ $kind == run ]] && kind=backup
  [[ $kind == restore ]] || [[ $kind == backup ]] || { echo "bench_order: unknown order $1" >&2; return 2; }
  order_since=$(curl -sf "$ctl/control/events?since=0" | node -e 'console.log(JSON.parse(require("fs").readFileSync(0)).next)')
  local t1
  order_t0=$(now)
  curl -sf -X POST "$ctl/control/order" -d "$2" >/dev/null
  while ! curl -sf "$ctl/control/events/wait?event=${kind}_completed&since=$order_since&timeout_ms=2000" >"$work/done.json"; do
    kill -0 "$agent_pid" 2>/dev/null || { echo "bench_order: the agent has stopped" >&2; return 1; }
    if curl -sf "$ctl/control/events?event=${kind}_failed&since=$order_since" \
      | node -e 'const e = JSON.parse(require("fs").readFileSync(0)).events; if (e.length) { console.error("failed: " + e[0].payload.error); process.exit(1) }'; then
      continue
    fi
    return 1
  done
  t1=$(now)
  order_seconds=$(elapsed "$order_t0" "$t1")
}

# bench_backup_body ID CT DB: a "run_backup" order of database DB (zstd, age).
bench_backup_body() {
  ID=$1 CT=$2 DB=$3 PORT=$PGPORT node -e '
    const e = process.env;
    console.log(JSON.stringify({ event: "run_backup", payload: { backup_id: Number(e.ID), compression: "zstd", encryption: true,
      database_source: { engine: "postgresql", host: "127.0.0.1", port: Number(e.PORT), database_name: e.DB },
      credential_envelope: { version: 1, algorithm: "age-x25519", key_id: "agent-key-v1", ciphertext: e.CT } } }));'
}
