#!/usr/bin/env bash
# A whole backup order against the shell pipeline that does the same local
# work. One throwaway PostgreSQL database of about --size bytes (generated
# rows of md5 text and repeated words, about 4:1 under zstd -3) is backed up
#   ours:  devdash sends a signed "run_backup" (zstd, age-encrypted) and the
#          clock stops at "backup_completed": dump, compression, encryption,
#          checksum, temporary file, upload to devdash over loopback, events;
#   shell: pg_dump | zstd -3 -T0 | age -r R | tee >(sha256sum) > file
# Prints the figures and one final line `order_ratio=X` (shell time over ours;
# above 1 means the agent is faster).
#
#   bench/order/run.sh [--size 1G|256M|...] [--runs N] [--build DIR]
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)

size=1G
runs=1
build=${OSTREL_BENCH_BUILD_DIR:-$root/build}
while [[ $# -gt 0 ]]; do
  case $1 in
    --size) size=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --build) build=$(realpath "$2"); shift 2 ;;
    *) echo "usage: $0 [--size 1G|256M] [--runs N] [--build DIR]" >&2; exit 2 ;;
  esac
done
bytes=$(numfmt --from=iec "$size")
agent_bin=$build/src/app/ostrel-agent
devprep_bin=$build/tools/devprep/ostrel-devprep
if [[ ! -x $agent_bin || ! -x $devprep_bin ]]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" -j "$(nproc)" --target ostrel-agent ostrel-devprep
fi

work=$(mktemp -d /tmp/ostrel-bench-order.XXXXXX)
chmod 711 "$work"
agent_pid=
dash_pid=
cleanup() {
  set +e
  [[ -n $agent_pid ]] && kill -TERM "$agent_pid" 2>/dev/null && wait "$agent_pid" 2>/dev/null
  [[ -n $dash_pid ]] && kill -TERM "$dash_pid" 2>/dev/null && wait "$dash_pid" 2>/dev/null
  [[ -d $work/db ]] && "$root/scripts/dbservers.sh" stop "$work/db" >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT
now() { date +%s.%N; }
elapsed() { node -e 'console.log((Number(process.argv[2]) - Number(process.argv[1])).toFixed(2))' "$1" "$2"; }
json() { node -e 'const j = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8")); console.log(eval(process.argv[2]))' "$1" "$2"; }

scripts/dbservers.sh start "$work/db" >/dev/null
set -a; source "$work/db/env"; set +a
export PGPASSWORD=$DB_TEST_PASSWORD
pg() { psql -X -q -v ON_ERROR_STOP=1 -At -h "$PGHOST" -p "$PGPORT" -U "$PGUSER" "$@"; }

# About 120 bytes of dump text per row: 32 hex digits of md5 (incompressible
# half-bytes) among words that repeat.
rows=$((bytes / 120))
echo "generating $rows rows (~$size of dump text)..."
t0=$(now)
pg -d postgres -c 'create database bench'
pg -d bench -c "create table items(id bigint primary key, name text, city text, digest text, body text)"
pg -d bench -c "insert into items select g, 'item number ' || g,
  (array['Zürich','Kraków','São Paulo','Reykjavík','Lyon','Porto'])[1 + g % 6],
  md5(g::text), 'the quick brown fox jumps over the lazy dog, status ' || (g % 7)
  from generate_series(1, $rows) g"
pg -d bench -c 'vacuum analyze items'
echo "generated in $(elapsed "$t0" "$(now)") s; database size $(pg -d bench -c "select pg_size_pretty(pg_database_size('bench'))")"

node tools/devdash/devdash.js --port 0 --data "$work/dash" --print-port --quiet >"$work/dash.json" &
dash_pid=$!
for _ in $(seq 1 100); do [[ -s $work/dash.json ]] && break; sleep 0.1; done
ctl=$(json "$work/dash.json" j.control_url)
cat >"$work/agent.yml" <<EOF
api_base_url: $(json "$work/dash.json" j.api_base_url)
token: $(cat "$work/dash/bootstrap_token")
identity_dir: $work/agent
lock_path: $work/agent.lock
log:
  path: $work/agent.log
  level: info
EOF
"$devprep_bin" --config "$work/agent.yml" >/dev/null
recipient=$(cat "$work/agent/age_public.key")
"$agent_bin" run --config "$work/agent.yml" &
agent_pid=$!
curl -sf "$ctl/control/events/wait?event=databases&timeout_ms=30000" >/dev/null
ct=$(printf '{"username":"%s","password":"%s"}' "$PGUSER" "$DB_TEST_PASSWORD" | age -r "$(cat "$work/agent/comm_public.key")" | base64 -w0)

best_ours=
best_shell=
for run in $(seq 1 "$runs"); do
  id=$((100 + run))
  body=$(ID=$id PORT=$PGPORT CT=$ct node -e '
    const e = process.env;
    console.log(JSON.stringify({ event: "run_backup", payload: { backup_id: Number(e.ID), compression: "zstd", encryption: true,
      database_source: { engine: "postgresql", host: "127.0.0.1", port: Number(e.PORT), database_name: "bench" },
      credential_envelope: { version: 1, algorithm: "age-x25519", key_id: "agent-key-v1", ciphertext: e.CT } } }));')
  since=$(curl -sf "$ctl/control/events?since=0" | node -e 'console.log(JSON.parse(require("fs").readFileSync(0)).next)')
  t0=$(now)
  curl -sf -X POST "$ctl/control/order" -d "$body" >/dev/null
  curl -sf "$ctl/control/events/wait?event=backup_completed&since=$since&timeout_ms=3600000" >"$work/done.json"
  t1=$(now)
  ours=$(elapsed "$t0" "$t1")
  out_size=$(json "$work/done.json" 'j.events[0].payload.size_bytes')
  curl -sf -X DELETE "$ctl/control/files/$id" >/dev/null

  sync
  t0=$(now)
  pg_dump -h "$PGHOST" -p "$PGPORT" -U "$PGUSER" bench | zstd -3 -T0 -q | age -r "$recipient" \
    | tee >(sha256sum >"$work/shell.sha256") >"$work/shell.age"
  t1=$(now)
  shell=$(elapsed "$t0" "$t1")
  shell_size=$(stat -c %s "$work/shell.age")
  rm -f "$work/shell.age"
  echo "run $run: ours ${ours} s (${out_size} bytes uploaded), shell ${shell} s (${shell_size} bytes)"
  best_ours=$(node -e 'const [a, b] = process.argv.slice(1); console.log(a === "" ? b : Math.min(+a, +b).toFixed(2))' "$best_ours" "$ours")
  best_shell=$(node -e 'const [a, b] = process.argv.slice(1); console.log(a === "" ? b : Math.min(+a, +b).toFixed(2))' "$best_shell" "$shell")
done

dump_bytes=$(pg_dump -h "$PGHOST" -p "$PGPORT" -U "$PGUSER" bench | wc -c)
echo "dump text $dump_bytes bytes; zstd+age file $out_size bytes (ratio $(node -e "console.log(($dump_bytes / $out_size).toFixed(2))"):1)"
echo "best: ours $best_ours s, shell $best_shell s"
echo "order_ratio=$(node -e 'console.log((process.argv[1] / process.argv[2]).toFixed(2))' "$best_shell" "$best_ours")"
