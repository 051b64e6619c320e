#!/usr/bin/env bash
# The agent at real sizes, through tools/devdash and real signed orders,
# against the shell commands that do the same work, in one run:
#
#   database backup   "run_backup" of a PostgreSQL 15 database (pgbench tables
#                     and a table of large text and bytea values), zstd + age,
#                     until "backup_completed"
#                     vs pg_dump | zstd -3 -T0 | age -r R | tee >(sha256sum) > file,
#                        then curl -T file to devdash's file store
#   folder backup     "run_backup" of a folder of many small files and a few
#                     big ones vs tar -c | zstd -3 -T0 | age -r R | tee >(sha256sum) > file,
#                     then curl -T
#   restore, database "restore_backup" into a new database (download, checksum,
#                     decryption, decompression, load) vs curl, sha256sum,
#                     age -d | zstd -d > dump.sql, createdb, psql -f dump.sql
#   restore, folder   "restore_backup" into a new folder vs curl, sha256sum,
#                     age -d | zstd -d | tar -x
#
# The download is the first stage of each restore (until the agent reports
# the checksum stage) and is set beside curl's download of the same file.
# pg_dump alone and tar alone are timed too: the floor of both backups.
# For each step: the agent's peak resident memory (VmHWM of the agent
# process, reset before the step through /proc/PID/clear_refs) and, apart,
# the largest of its children (pg_dump, psql), sampled every 100 ms; the
# peak bytes in the agent's temporary directory (sampled likewise). Goals printed beside
# the figures: agent memory under 64 MiB; each backup at least as fast as its
# shell commands end to end; temporary disk at most the compressed size plus
# 1 %; a restore into a new database within 1.1 times psql loading the dump.
#
# Sizes (environment; defaults are the full-size run):
#   SCALE_GIB=8        database size on disk, GiB (decimals allowed)
#   BLOB_SHARE=0.25    part of it in the table of large values, the rest pgbench
#   BLOB_KIB=1024      size of one row of large values (half text, half bytea)
#   FILES=1000000      small files (1 to 16 KiB) in the folder
#   BIG_FILES=2        big files in the folder ...
#   BIG_FILE_GIB=2     ... of this size each, GiB
# Other settings:
#   BUILD=build        build tree with ostrel-agent and ostrel-devprep (built when missing)
#   WORK_PARENT=/tmp   where the work directories go (needs about 3.5 times the
#                      database plus 2.5 times the folder free; FORCE=1 skips the check)
#   OUT=/tmp/ostrel-bench-scale.md   the Markdown result, also printed
#   BENCH_KEEP=1       keep the work directory
#
# Everything the run creates (servers, agent, devdash, samplers, files) is
# stopped and removed at exit, on failure too.
set -euo pipefail
cd "$(dirname "$0")/../.."

SCALE_GIB=${SCALE_GIB:-8}
BLOB_SHARE=${BLOB_SHARE:-0.25}
BLOB_KIB=${BLOB_KIB:-1024}
FILES=${FILES:-1000000}
BIG_FILES=${BIG_FILES:-2}
BIG_FILE_GIB=${BIG_FILE_GIB:-2}
BUILD=$(realpath -m "${BUILD:-build}")
WORK_PARENT=${WORK_PARENT:-/tmp}
OUT=${OUT:-/tmp/ostrel-bench-scale.md}

source bench/lib.sh
probe_pid=
bench_on_cleanup '[[ -n $probe_pid ]] && kill -TERM "$probe_pid" 2>/dev/null && wait "$probe_pid" 2>/dev/null'

gib() { calc "Math.round($1 * 1024 ** 3)"; }
mib() { calc "($1 / 1048576).toFixed(1)"; }
big_bytes=$(gib "$BIG_FILE_GIB")
db_bytes=$(gib "$SCALE_GIB")
# Peak disk use: the database, its copy restored, the plain dump and the
# backups (about 3.5 times the database); the folder (1 to 16 KiB files take
# about 12 KiB of disk each), its copy restored and its backups (about 2.5
# times the folder).
folder_bytes=$(calc "$FILES * 12288 + $BIG_FILES * $big_bytes")
need=$(calc "Math.round(3.5 * $db_bytes + 2.5 * $folder_bytes)")
avail=$(($(df -B1 --output=avail "$WORK_PARENT" | tail -1)))
if ((avail < need)) && [[ ${FORCE:-0} != 1 ]]; then
  echo "scale: $WORK_PARENT has $(numfmt --to=iec "$avail") free; this run needs about $(numfmt --to=iec "$need") (FORCE=1 to try anyway)" >&2
  exit 1
fi

bench_build_agent "$BUILD"
bench_work "$WORK_PARENT/ostrel-bench-scale"
# The agent refuses to restore into its own directories: the folder restores
# go to a directory of their own beside the work directory.
out_parent=$(mktemp -d "$WORK_PARENT/ostrel-bench-scale-out.XXXXXX")
bench_on_cleanup 'rm -rf "$out_parent"'
started=$(date -u +%Y-%m-%d)
load_start=$(cut -d' ' -f1-3 /proc/loadavg)

# ---------------------------------------------------------------- inputs
echo "== database of ${SCALE_GIB} GiB"
bench_start_db
pg -d postgres -c 'create database scale'
# pgbench: about 15.3 MiB on disk per scale unit (tables and keys).
scale=$(calc "Math.max(1, Math.round($db_bytes * (1 - $BLOB_SHARE) / (15.3 * 1048576)))")
t0=$(now)
pgbench -i -q -s "$scale" -I dtGvp -h "$PGHOST" -p "$PGPORT" -U "$PGUSER" scale >"$work/pgbench.log" 2>&1 \
  || { cat "$work/pgbench.log" >&2; exit 1; }
# Large values stored as they are (no TOAST compression), so the size on
# disk is what was asked: text of md5 hex digits, bytea of md5 bytes.
rows=$(calc "Math.max(1, Math.round($db_bytes * $BLOB_SHARE / ($BLOB_KIB * 1024)))")
half=$((BLOB_KIB * 1024 / 2))
pg -d scale -c 'create table blobs(id int primary key, note text, payload bytea)' \
  -c 'alter table blobs alter column note set storage external, alter column payload set storage external'
for ((first = 1; first <= rows; first += 64)); do
  last=$((first + 63 < rows ? first + 63 : rows))
  pg -d scale -c "insert into blobs select i,
      (select string_agg(md5(i::text || ':' || j), '') from generate_series(1, $half / 32) j),
      (select decode(string_agg(md5(j || ':' || i), ''), 'hex') from generate_series(1, $half / 16) j)
    from generate_series($first, $last) i"
done
pg -d scale -c 'vacuum analyze blobs'
db_disk=$(pg -d scale -c "select pg_database_size('scale')")
echo "   pgbench scale $scale, $rows rows of $BLOB_KIB KiB: $(numfmt --to=iec "$db_disk") on disk in $(elapsed "$t0" "$(now)") s"

echo "== folder of $FILES small files and $BIG_FILES of ${BIG_FILE_GIB} GiB"
t0=$(now)
node bench/scale/gen-files.js "$work/files" "$FILES" "$BIG_FILES" "$big_bytes"
folder_real=$(du -sb --apparent-size "$work/files" | cut -f1)
folder_count=$(find "$work/files" -type f | wc -l)
echo "   $folder_count files, $(numfmt --to=iec "$folder_real") in $(elapsed "$t0" "$(now)") s"

bench_start_devdash
bench_start_agent
ct=$(bench_seal_credentials)
tmp_dir=$agent_dir/tmp
age_key=$agent_dir/age.key
src='{ "engine": "postgresql", "host": "127.0.0.1", "port": '$PGPORT', "database_name": "scale" }'
envelope='{ "version": 1, "algorithm": "age-x25519", "key_id": "agent-key-v1", "ciphertext": "'$ct'" }'

# ---------------------------------------------------------------- probes
# probe_start / probe_stop STEP around one order: the agent's VmHWM (reset
# first), its children's largest VmHWM and the peak of its temporary
# directory go to $work/probe-STEP.json.
probe_start() {
  echo 5 >"/proc/$agent_pid/clear_refs"
  node bench/scale/sample.js "$agent_pid" "$tmp_dir" "$agent_dir/restores" >"$work/probe.json" &
  probe_pid=$!
  sleep 0.2
}
probe_stop() {
  kill -TERM "$probe_pid"
  wait "$probe_pid"
  probe_pid=
  local hwm
  hwm=$(awk '/^VmHWM/ { print $2 * 1024 }' "/proc/$agent_pid/status")
  node -e 'const j = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8")); j.agent_hwm = Number(process.argv[2]); console.log(JSON.stringify(j))' \
    "$work/probe.json" "$hwm" >"$work/probe-$1.json"
}
# phase KIND PERCENT: seconds from the last order to its first progress
# event of KIND ("backup" or "restore") at PERCENT or more.
phase() {
  curl -sf "$ctl/control/events?event=$1_progress&since=$order_since" | node -e '
    const [t0, pct] = process.argv.slice(1).map(Number);
    const e = JSON.parse(require("fs").readFileSync(0)).events.find((x) => x.payload.progress >= pct);
    console.log(e ? (Date.parse(e.time) / 1000 - t0).toFixed(2) : "");' "$order_t0" "$2"
}
order_body() { node -e "console.log(JSON.stringify({ event: process.argv[1], payload: $2 }))" "$1"; }
declare -A T SIZE SUM   # step -> seconds; backup step -> bytes, checksum

# agent_order STEP EVENT PAYLOAD: the order, its end-to-end time in T[STEP],
# the probes around it.
agent_order() {
  sync
  probe_start
  bench_order "$2" "$(order_body "$2" "$3")"
  probe_stop "$1"
  T[$1]=$order_seconds
}
# agent_backup STEP PAYLOAD: also T[STEP_file] (until the file is complete),
# T[STEP_upload], SIZE[STEP] and SUM[STEP].
agent_backup() {
  agent_order "$1" run_backup "$2"
  T[$1_file]=$(phase backup 60)
  T[$1_upload]=$(calc "($(phase backup 95) - ${T[$1_file]}).toFixed(2)")
  SIZE[$1]=$(json "$work/done.json" 'j.events[0].payload.size_bytes')
  SUM[$1]=$(json "$work/done.json" 'j.events[0].payload.checksum')
}
# shell_backup STEP SOURCE...: SOURCE | zstd | age | tee >(sha256sum) > file,
# then curl -T to devdash's file store; T[sh_STEP], T[sh_STEP_file],
# T[sh_STEP_upload], SIZE[sh_STEP].
shell_backup() {
  local step=$1 t0 t1 t2
  shift
  sync
  t0=$(now)
  "$@" | zstd -3 -T0 -q | age -r "$recipient" | tee >(sha256sum >"$work/shell.sha256") >"$work/shell.age"
  t1=$(now)
  curl -sf -T "$work/shell.age" "$ctl/control/files/900" >/dev/null
  t2=$(now)
  T[sh_${step}_file]=$(elapsed "$t0" "$t1")
  T[sh_${step}_upload]=$(elapsed "$t1" "$t2")
  T[sh_$step]=$(elapsed "$t0" "$t2")
  SIZE[sh_$step]=$(stat -c %s "$work/shell.age")
  rm -f "$work/shell.age"
  curl -sf -X DELETE "$ctl/control/files/900" >/dev/null
}
# shell_fetch STEP BACKUP: curl downloads the agent's backup of BACKUP (a
# step) into $work/dl.age and checks its digest; T[sh_STEP_download].
shell_fetch() {
  local t0
  sync
  t0=$(now)
  curl -sf -o "$work/dl.age" "$ctl/control/files/${ID[$2]}/content"
  T[sh_$1_download]=$(elapsed "$t0" "$(now)")
  [[ sha256:$(sha256sum "$work/dl.age" | cut -d' ' -f1) == "${SUM[$2]}" ]] || { echo "scale: the downloaded file differs" >&2; exit 1; }
}
# timed KEY COMMAND...: T[KEY] = the command's wall time.
timed() {
  local step=$1 t0
  shift
  t0=$(now)
  "$@"
  T[$step]=$(elapsed "$t0" "$(now)")
}
pg_dump_scale() { pg_dump -h "$PGHOST" -p "$PGPORT" -U "$PGUSER" scale; }
tar_files() { tar -C "$work/files" -cf - .; }
declare -A ID=([db_backup]=101 [folder_backup]=102)

# ---------------------------------------------------------------- backups
echo "== database backup"
agent_backup db_backup "{ backup_id: ${ID[db_backup]}, compression: 'zstd', encryption: true,
  database_source: $src, credential_envelope: $envelope }"
shell_backup db_backup pg_dump_scale
# The floor of both: the dump alone.
timed bare_pg_dump eval 'pg_dump_scale >/dev/null'
echo "   agent ${T[db_backup]} s (${SIZE[db_backup]} bytes), shell ${T[sh_db_backup]} s (${SIZE[sh_db_backup]} bytes)"

echo "== folder backup"
agent_backup folder_backup "{ backup_id: ${ID[folder_backup]}, compression: 'zstd', encryption: true,
  folder_source: { path: '$work/files' } }"
shell_backup folder_backup tar_files
# The archive alone (through cat: GNU tar skips reading files it writes to /dev/null).
timed bare_tar eval 'tar_files | cat >/dev/null'
echo "   agent ${T[folder_backup]} s (${SIZE[folder_backup]} bytes), shell ${T[sh_folder_backup]} s (${SIZE[sh_folder_backup]} bytes)"

# ---------------------------------------------------------------- restore into a new database
echo "== restore into a new database"
agent_order db_restore restore_backup "{ restore_id: 201, backup_id: ${ID[db_backup]}, database: { name: 'scale' },
  checksum: '${SUM[db_backup]}', compression: 'zstd', encryption: true, size_bytes: ${SIZE[db_backup]},
  database_target: {}, database_source: $src, credential_envelope: $envelope }"
T[db_restore_download]=$(phase restore 20)
decoded=$(phase restore 100)
T[db_restore_decode]=$(calc "($decoded - ${T[db_restore_download]}).toFixed(2)")
T[db_restore_load]=$(calc "(${T[db_restore]} - $decoded).toFixed(2)")
restored_db=$(json "$work/done.json" 'j.events[0].payload.database_name')
check_db() {
  pg -d "$1" -c "select (select count(*) || '/' || sum(abalance) from pgbench_accounts) || ' '
    || (select count(*) || '/' || md5(string_agg(md5(note) || md5(payload), '' order by id)) from blobs)"
}
[[ $(check_db "$restored_db") == $(check_db scale) ]] || { echo "scale: the restored database differs" >&2; exit 1; }
pg -d postgres -c "drop database \"$restored_db\""

shell_fetch db_restore db_backup
timed sh_db_restore_decode eval 'age -d -i "$age_key" "$work/dl.age" | zstd -d -q >"$work/dump.sql"'
timed sh_db_restore_load eval 'pg -d postgres -c "create database scale_shell" &&
  psql -X -q -w -h "$PGHOST" -p "$PGPORT" -U "$PGUSER" -d scale_shell -v ON_ERROR_STOP=1 -f "$work/dump.sql" >/dev/null'
T[sh_db_restore]=$(calc "(${T[sh_db_restore_download]} + ${T[sh_db_restore_decode]} + ${T[sh_db_restore_load]}).toFixed(2)")
dump_bytes=$(stat -c %s "$work/dump.sql")
rm -f "$work/dl.age" "$work/dump.sql"
pg -d postgres -c 'drop database scale_shell'
echo "   agent ${T[db_restore]} s (load ${T[db_restore_load]} s), shell ${T[sh_db_restore]} s (psql ${T[sh_db_restore_load]} s)"

# ---------------------------------------------------------------- restore into a folder
echo "== restore into a folder"
agent_order folder_restore restore_backup "{ restore_id: 202, backup_id: ${ID[folder_backup]}, checksum: '${SUM[folder_backup]}',
  compression: 'zstd', encryption: true, size_bytes: ${SIZE[folder_backup]}, folder_target: { path: '$out_parent/restored-agent' } }"
T[folder_restore_download]=$(phase restore 20)
T[folder_restore_decode]=$(calc "(${T[folder_restore]} - ${T[folder_restore_download]}).toFixed(2)")
listing() { (cd "$1" && find . -type f -printf '%P %s\n' | sort | md5sum); }
out_dir=$(json "$work/done.json" 'j.events[0].payload.output_path')
[[ $(listing "$out_dir") == $(listing "$work/files") ]] || { echo "scale: the restored folder differs" >&2; exit 1; }
for f in "$work/files/big/"*.bin; do [[ -e $f ]] || continue; cmp -s "$f" "$out_dir/big/${f##*/}" || { echo "scale: $f differs" >&2; exit 1; }; done
rm -rf "$out_dir"

shell_fetch folder_restore folder_backup
mkdir "$out_parent/restored-shell"
timed sh_folder_restore_decode eval 'age -d -i "$age_key" "$work/dl.age" | zstd -d -q | tar -C "$out_parent/restored-shell" -xf -'
T[sh_folder_restore]=$(calc "(${T[sh_folder_restore_download]} + ${T[sh_folder_restore_decode]}).toFixed(2)")
rm -rf "$work/dl.age" "$out_parent/restored-shell"
echo "   agent ${T[folder_restore]} s, shell ${T[sh_folder_restore]} s"

# ---------------------------------------------------------------- report
load_end=$(cut -d' ' -f1-3 /proc/loadavg)
probe() { json "$work/probe-$1.json" "$2"; }
yes_no() { calc "($1) ? 'yes' : '**no**'"; }
mem_row() {  # STEP LABEL COMPRESSED
  local hwm child name tmp
  hwm=$(probe "$1" j.agent_hwm)
  child=$(probe "$1" j.children_hwm_max)
  name=$(probe "$1" j.children_hwm_name)
  tmp=$(probe "$1" j.dir_max)
  local children="none"
  ((child > 0)) && children="$(mib "$child") MiB${name:+ ($name)}"
  echo "| $2 | $(mib "$hwm") MiB ($(yes_no "$hwm < 64 * 1048576")) | $children | $(mib "$tmp") MiB | $(mib "$3") MiB | $(calc "($tmp / $3).toFixed(3)") ($(yes_no "$tmp <= $3 * 1.01")) |"
}
ratio() { calc "($1 / $2).toFixed(2)"; }
{
  echo "Run of $started: database $(numfmt --to=iec "$db_disk") on disk (pgbench scale $scale, $rows rows of $BLOB_KIB KiB of text and bytea), plain dump $(numfmt --to=iec "$dump_bytes"); folder of $folder_count files, $(numfmt --to=iec "$folder_real") ($FILES of 1 to 16 KiB, $BIG_FILES of $BIG_FILE_GIB GiB). Machine: $(nproc) vCPU $(sed -n 's/^model name\s*: //p' /proc/cpuinfo | head -1), $(free -g | awk '/^Mem/ { print $2 }') GiB; load average $load_start at the start, $load_end at the end."
  echo
  echo "    SCALE_GIB=$SCALE_GIB FILES=$FILES BIG_FILES=$BIG_FILES BIG_FILE_GIB=$BIG_FILE_GIB bench/scale/run.sh"
  echo
  echo "| step | agent (order) | shell | shell over agent | goal |"
  echo "|---|---|---|---|---|"
  echo "| database backup, end to end | ${T[db_backup]} s | ${T[sh_db_backup]} s | $(ratio "${T[sh_db_backup]}" "${T[db_backup]}") | agent no slower: $(yes_no "${T[db_backup]} <= ${T[sh_db_backup]}") |"
  echo "| … dump, compress, encrypt into a file | ${T[db_backup_file]} s | ${T[sh_db_backup_file]} s | $(ratio "${T[sh_db_backup_file]}" "${T[db_backup_file]}") | |"
  echo "| … bare \`pg_dump > /dev/null\` | | ${T[bare_pg_dump]} s | | |"
  echo "| … upload ($(mib "${SIZE[db_backup]}") MiB) | ${T[db_backup_upload]} s | ${T[sh_db_backup_upload]} s (curl -T) | $(ratio "${T[sh_db_backup_upload]}" "${T[db_backup_upload]}") | |"
  echo "| folder backup, end to end | ${T[folder_backup]} s | ${T[sh_folder_backup]} s | $(ratio "${T[sh_folder_backup]}" "${T[folder_backup]}") | agent no slower: $(yes_no "${T[folder_backup]} <= ${T[sh_folder_backup]}") |"
  echo "| … archive, compress, encrypt into a file | ${T[folder_backup_file]} s | ${T[sh_folder_backup_file]} s | $(ratio "${T[sh_folder_backup_file]}" "${T[folder_backup_file]}") | |"
  echo "| … bare \`tar -c \| cat > /dev/null\` | | ${T[bare_tar]} s | | |"
  echo "| … upload ($(mib "${SIZE[folder_backup]}") MiB) | ${T[folder_backup_upload]} s | ${T[sh_folder_backup_upload]} s (curl -T) | $(ratio "${T[sh_folder_backup_upload]}" "${T[folder_backup_upload]}") | |"
  echo "| restore into a new database, end to end | ${T[db_restore]} s | ${T[sh_db_restore]} s | $(ratio "${T[sh_db_restore]}" "${T[db_restore]}") | within 1.1 × psql (${T[sh_db_restore_load]} s): $(ratio "${T[db_restore]}" "${T[sh_db_restore_load]}") × $(yes_no "${T[db_restore]} <= 1.1 * ${T[sh_db_restore_load]}") |"
  echo "| … download | ${T[db_restore_download]} s | ${T[sh_db_restore_download]} s (curl) | $(ratio "${T[sh_db_restore_download]}" "${T[db_restore_download]}") | |"
  echo "| … checksum, decrypt, decompress into a file | ${T[db_restore_decode]} s | ${T[sh_db_restore_decode]} s | $(ratio "${T[sh_db_restore_decode]}" "${T[db_restore_decode]}") | |"
  echo "| … load (createdb, psql) | ${T[db_restore_load]} s | ${T[sh_db_restore_load]} s | $(ratio "${T[sh_db_restore_load]}" "${T[db_restore_load]}") | |"
  echo "| restore into a folder, end to end | ${T[folder_restore]} s | ${T[sh_folder_restore]} s | $(ratio "${T[sh_folder_restore]}" "${T[folder_restore]}") | |"
  echo "| … download | ${T[folder_restore_download]} s | ${T[sh_folder_restore_download]} s (curl) | $(ratio "${T[sh_folder_restore_download]}" "${T[folder_restore_download]}") | |"
  echo "| … checksum, decrypt, decompress, extract | ${T[folder_restore_decode]} s | ${T[sh_folder_restore_decode]} s | $(ratio "${T[sh_folder_restore_decode]}" "${T[folder_restore_decode]}") | |"
  echo
  echo "| step | agent peak RSS (goal < 64 MiB) | children peak RSS | agent temporary disk, peak | compressed backup | temporary over compressed (goal ≤ 1.01) |"
  echo "|---|---|---|---|---|---|"
  mem_row db_backup "database backup" "${SIZE[db_backup]}"
  mem_row folder_backup "folder backup" "${SIZE[folder_backup]}"
  mem_row db_restore "restore into a new database" "${SIZE[db_backup]}"
  mem_row folder_restore "restore into a folder" "${SIZE[folder_backup]}"
  echo
  echo "Compressed and encrypted: database ${SIZE[db_backup]} bytes (shell ${SIZE[sh_db_backup]}), folder ${SIZE[folder_backup]} bytes (shell ${SIZE[sh_folder_backup]})."
  echo
  echo "Final line: \`db_backup_ratio=$(ratio "${T[sh_db_backup]}" "${T[db_backup]}") folder_backup_ratio=$(ratio "${T[sh_folder_backup]}" "${T[folder_backup]}") db_restore_over_psql=$(ratio "${T[db_restore]}" "${T[sh_db_restore_load]}") rss_mib_max=$(mib "$(calc "Math.max($(for s in db_backup folder_backup db_restore folder_restore; do printf '%s,' "$(probe $s j.agent_hwm)"; done)0)")") temp_over_compressed_max=$(calc "Math.max($(probe db_backup j.dir_max) / ${SIZE[db_backup]}, $(probe folder_backup j.dir_max) / ${SIZE[folder_backup]}, $(probe db_restore j.dir_max) / ${SIZE[db_backup]}, $(probe folder_restore j.dir_max) / ${SIZE[folder_backup]}).toFixed(3)")\`."
} | tee "$OUT"
echo "(written to $OUT)"
