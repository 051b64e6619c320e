#!/usr/bin/env bash
# The first thing to run on a fresh machine: installs what the project needs,
# builds the agent, and shows one backup and one restore travelling through
# the real agent end to end:
#
#   throwaway PostgreSQL with sample data
#     -> development dashboard (tools/devdash) sends a signed "run_backup"
#     -> ostrel-agent dumps, compresses, encrypts, uploads
#     -> devdash sends a signed "restore_backup" into a new database
#     -> the new database is compared with the source, table by table
#     -> `ostrel-agent verify --latest` reads the backup through every restore
#        stage and holds it against its signed manifest, restoring nothing.
#
# Everything it starts (database servers, devdash, the agent) is stopped on
# exit, and its temporary directory is removed. Run as root:
#
#   scripts/demo.sh            (OSTREL_DEMO_BUILD_DIR=DIR to build elsewhere than ./build)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${OSTREL_DEMO_BUILD_DIR:-build}

if [[ $(id -u) -ne 0 ]]; then
  echo "demo.sh: run me as root (I install packages and start database servers as their own users)" >&2
  exit 1
fi

bold=$'\033[1m'; green=$'\033[32m'; red=$'\033[31m'; off=$'\033[0m'
[[ -t 1 ]] || { bold=; green=; red=; off=; }
step() { printf '\n%s==> %s%s\n' "$bold" "$*" "$off"; }
say() { printf '    %s\n' "$*"; }
die() { printf '%sdemo failed: %s%s\n' "$red" "$*" "$off" >&2; exit 1; }

step "Installing dependencies (scripts/install-deps.sh)"
bash scripts/install-deps.sh
if [[ ! -d tools/devdash/node_modules ]]; then
  (cd tools/devdash && npm ci --no-audit --no-fund --loglevel=error)
fi

step "Building ostrel-agent in $build"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target ostrel-agent
agent_bin=$root/$build/src/app/ostrel-agent
[[ $build = /* ]] && agent_bin=$build/src/app/ostrel-agent

work=$(mktemp -d /tmp/ostrel-demo.XXXXXX)
chmod 711 "$work" # the postgres and mysql users must reach their data directories
agent_pid=
dash_pid=
cleanup() {
  local status=$?
  set +e
  step "Stopping everything the demo started"
  tmux -S "$work/tmux.sock" kill-server 2>/dev/null
  if [[ -n $agent_pid ]]; then kill -TERM "$agent_pid" 2>/dev/null && wait "$agent_pid" 2>/dev/null; fi
  if [[ -n $dash_pid ]]; then kill -TERM "$dash_pid" 2>/dev/null && wait "$dash_pid" 2>/dev/null; fi
  [[ -d $work/db ]] && "$root/scripts/dbservers.sh" stop "$work/db" >/dev/null 2>&1
  if [[ $status -ne 0 && -f $work/agent.log ]]; then
    echo "--- last lines of the agent log ---" >&2
    tail -n 20 "$work/agent.log" >&2
  fi
  rm -rf "$work"
  say "done"
}
trap cleanup EXIT

# json FILE EXPR: evaluates a JavaScript expression over the JSON in FILE (bound to j).
json() { node -e 'const j = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8")); const v = eval(process.argv[2]); console.log(typeof v === "string" ? v : JSON.stringify(v))' "$1" "$2"; }

step "Starting a throwaway PostgreSQL 15 on 127.0.0.1"
scripts/dbservers.sh start "$work/db" >/dev/null
set -a; source "$work/db/env"; set +a
export PGPASSWORD=$DB_TEST_PASSWORD
pg() { psql -X -q -v ON_ERROR_STOP=1 -At -h "$PGHOST" -p "$PGPORT" -U "$PGUSER" "$@"; }
pg -d postgres -c 'create database shop'
pg -d shop <<'SQL'
create table customers(id int primary key, name text not null, city text);
insert into customers
  select g, (array['Zoë','Ærø','Łukasz','Søren','Müller','田中','Иван','José'])[1 + g % 8] || ' #' || g,
         (array['Zürich','Kraków','São Paulo','東京','Москва','Reykjavík'])[1 + g % 6]
  from generate_series(1, 2000) g;
create table products(id int primary key, title text not null, price numeric(8,2));
insert into products select g, 'Article «' || g || '» – crème brûlée', (g * 3.7)::numeric(8,2) from generate_series(1, 300) g;
create table orders(id bigint primary key, customer_id int references customers(id), product_id int references products(id), qty int, note text);
insert into orders select g, 1 + g % 2000, 1 + g % 300, 1 + g % 5, md5(g::text) from generate_series(1, 5000) g;
SQL
tables=(customers products orders)
fingerprint() { # DB TABLE -> "rows md5"
  pg -d "$1" -c "select count(*) || ' ' || md5(coalesce(string_agg(t::text, '|' order by id), '')) from $2 t"
}
declare -A before
for t in "${tables[@]}"; do
  before[$t]=$(fingerprint shop "$t")
  say "shop.$t: ${before[$t]%% *} rows"
done

step "Starting the development dashboard (tools/devdash)"
node tools/devdash/devdash.js --port 0 --data "$work/dash" --print-port --quiet >"$work/dash.json" &
dash_pid=$!
for _ in $(seq 1 100); do [[ -s $work/dash.json ]] && break; sleep 0.1; done
[[ -s $work/dash.json ]] || die "devdash did not start"
api=$(json "$work/dash.json" j.api_base_url)
ctl=$(json "$work/dash.json" j.control_url)
say "agent-facing API $api, control API $ctl"

step "Preparing the agent (keys + enrollment)"
cat >"$work/agent.yml" <<EOF
api_base_url: $api
token: $(cat "$work/dash/bootstrap_token")
identity_dir: $work/agent
lock_path: $work/agent.lock
log:
  path: $work/agent.log
  level: info
EOF
chmod 600 "$work/agent.yml"
# The operator's first-run path: `ostrel-agent init` asks four confirmations
# (identity, age key, communication key, enrollment). The demo answers them
# through a detached tmux terminal, as an operator would press enter.
init_screen() { tmux -S "$work/tmux.sock" capture-pane -p -t init 2>/dev/null || true; }
wait_screen() {
  local i
  for ((i = 0; i < 300; i++)); do
    init_screen | grep -qF "$1" && return 0
    sleep 0.1
  done
  init_screen >&2
  die "init did not show \"$1\""
}
tmux -S "$work/tmux.sock" -f /dev/null new-session -d -s init -x 100 -y 30 \
  "$agent_bin" init --config "$work/agent.yml"
for prompt in 'Ed25519 key pair' 'age key pair' 'communication key pair' 'Enroll this agent' 'Enrollment successful'; do
  wait_screen "$prompt"
  say "init: $prompt -> enter"
  tmux -S "$work/tmux.sock" send-keys -t init Enter
done
for ((i = 0; i < 100; i++)); do [[ -f $work/agent/README.md ]] && break; sleep 0.1; done
[[ -f $work/agent/server_public.key && -f $work/agent/README.md ]] || die "init did not enroll the agent"
say "agent public key $(cat "$work/agent/public.key")"
say "backups are encrypted to $(cat "$work/agent/age_public.key")"

step "Starting ostrel-agent run"
"$agent_bin" run --config "$work/agent.yml" &
agent_pid=$!
curl -sf "$ctl/control/events/wait?event=databases&timeout_ms=30000" >/dev/null || die "the agent did not connect"
say "connected (pid $agent_pid); log in $work/agent.log"

# The database password travels only inside an envelope sealed with `age -r`
# to the agent's communication key, as the dashboard stores it.
comm_key=$(cat "$work/agent/comm_public.key")
ciphertext=$(printf '{"username":"%s","password":"%s"}' "$PGUSER" "$DB_TEST_PASSWORD" | age -r "$comm_key" | base64 -w0)

# order EVENT PAYLOAD_JS: builds the payload with node from the variables
# below and sends it signed through devdash.
order() {
  local body
  body=$(EVENT=$1 PORT=$PGPORT CT=$ciphertext CHECKSUM=${checksum:-} node -e '
    const e = process.env;
    const envelope = { version: 1, algorithm: "age-x25519", key_id: "agent-key-v1", ciphertext: e.CT };
    const source = { engine: "postgresql", host: "127.0.0.1", port: Number(e.PORT), database_name: "shop" };
    const payload = eval("(" + process.argv[1] + ")");
    console.log(JSON.stringify({ event: e.EVENT, payload }));' "$2")
  curl -sf -X POST "$ctl/control/order" -d "$body" >/dev/null || die "devdash could not send $1"
}

# follow KEY ID DONE FAILED: prints the agent's events about one operation as
# they arrive; leaves the final payload in $work/last.json.
follow() {
  node - "$ctl" "$@" >"$work/last.json" <<'JS' || die "$3 did not arrive"
const [ctl, key, id, done, failed] = process.argv.slice(2);
(async () => {
  let since = 0;
  const deadline = Date.now() + 300000;
  while (Date.now() < deadline) {
    const r = await (await fetch(`${ctl}/control/events?since=${since}`)).json();
    since = r.next;
    for (const e of r.events) {
      if (!e.payload || String(e.payload[key]) !== id) continue;
      if (/_progress$/.test(e.event)) process.stderr.write(`    ${e.event.padEnd(17)} ${'#'.repeat(e.payload.progress / 5).padEnd(20, '.')} ${e.payload.progress}%\n`);
      else process.stderr.write(`    ${e.event}\n`);
      if (e.event === done) { console.log(JSON.stringify(e.payload)); return; }
      if (e.event === failed) { process.stderr.write(`    error: ${e.payload.error}\n`); process.exit(1); }
    }
    await new Promise((r) => setTimeout(r, 200));
  }
  process.exit(1);
})();
JS
}

step "Backup: devdash orders run_backup #1 (PostgreSQL, zstd, age-encrypted)"
order run_backup '{ backup_id: 1, compression: "zstd", encryption: true, database_source: source, credential_envelopes: [envelope] }'
follow backup_id 1 backup_completed backup_failed
size=$(json "$work/last.json" j.size_bytes)
checksum=$(json "$work/last.json" j.checksum)
curl -sf "$ctl/control/files" >"$work/files.json"
stored=$(json "$work/files.json" 'j.files.find((f) => f.backup_id === 1).sha256')
say "backup size   $size bytes"
say "checksum      $checksum"
[[ $stored == "$checksum" ]] || die "devdash stored $stored, the agent reported $checksum"
say "devdash computed the same sha256 over the bytes it received ${green}✓${off}"

step "Restore: devdash orders restore_backup #1 into a new database"
order restore_backup '{ restore_id: 1, backup_id: 1, database: { name: "shop" }, checksum: e.CHECKSUM, compression: "zstd", encryption: true, database_target: {}, database_source: source, credential_envelopes: [envelope] }'
follow restore_id 1 restore_completed restore_failed
newdb=$(json "$work/last.json" j.database_name)
say "new database  $newdb (the source database is never touched)"

step "Comparing $newdb with shop"
for t in "${tables[@]}"; do
  a=$(fingerprint shop "$t"); b=$(fingerprint "$newdb" "$t")
  [[ $a == "${before[$t]}" ]] || die "the source table $t changed: ${before[$t]} before, $a now"
  [[ $a == "$b" ]] || die "$t differs: shop has $a, $newdb has $b"
  printf '    %-10s %6s rows in shop, %6s rows in %s, same content, source unchanged %s✓%s\n' "$t" "${a%% *}" "${b%% *}" "$newdb" "$green" "$off"
done
sample=$(pg -d "$newdb" -c "select name || ' / ' || city from customers where id = 42")
say "sample row    customers #42: $sample"

step "Verify: ostrel-agent verify --latest proves backup #1 restores, without restoring it"
# The operator's nightly check (README), run as a command. The development
# dashboard takes one connection per agent: the service stops first.
kill -TERM "$agent_pid" 2>/dev/null && wait "$agent_pid" 2>/dev/null || true
agent_pid=
"$agent_bin" verify --latest --config "$work/agent.yml" || die "verify did not prove backup #1"

printf '\n%sDemo complete:%s one signed backup, one signed restore and one verification went through ostrel-agent.\n' "$green" "$off"
