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

size=1G
runs=1
build=${OSTREL_BENCH_BUILD_DIR:-$(pwd)/build}
while [[ $# -gt 0 ]]; do
  case $1 in
    --size) size=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --build) build=$(realpath "$2"); shift 2 ;;
    *) echo "usage: $0 [--size 1G|256M] [--runs N] [--build DIR]" >&2; exit 2 ;;
  esac
done
bytes=$(numfmt --from=iec "$size")
source bench/lib.sh
bench_build_agent "$build"
bench_work /tmp/ostrel-bench-order
bench_start_db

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

bench_start_devdash
bench_start_agent
ct=$(bench_seal_credentials)

best_ours=
best_shell=
for run in $(seq 1 "$runs"); do
  id=$((100 + run))
  bench_order run_backup "$(bench_backup_body "$id" "$ct" bench)"
  ours=$order_seconds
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
