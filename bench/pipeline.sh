#!/usr/bin/env bash
# Backup and restore pipeline benchmark.
#
#   bench/pipeline.sh [--size 1G] [--files 20000] [--runs 1] [--work DIR] [--no-4g]
#                     [--build DIR]   (an existing build tree to reuse)
#
# Generates SQL-like text of --size once (about 4:1 with zstd -3) and a folder
# of many small files, then times in one run:
#   backup   ours (zstd + age + SHA-256 into a file, the real stream code)
#            vs  zstd -3 -T0 | age -r R | tee >(sha256sum) > out
#            and bare zstd -3 -T0 > /dev/null (the speed limit)
#   restore  ours (checksum + decrypt + decompress into a file)
#            vs  sha256sum, then age -d -i K | zstd -d > out
#   folder   ours (archive + zstd + age) vs tar -c | zstd -3 -T0 | age -r R > out
# and the peak RSS of our backup and restore stages at 1 GiB and 4 GiB.
# Each time is the best of --runs. The last line is machine-readable:
#   backup_ratio=X restore_ratio=Y folder_ratio=Z limit_ratio=L rss_mib_1g=A rss_mib_4g=B
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
size=1G
files=20000
runs=1
work=""
big=1
build=""
while (($#)); do
  case "$1" in
    --size) size=$2; shift 2 ;;
    --files) files=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    --no-4g) big=0; shift ;;
    --build) build=$2; shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done

bytes=$(numfmt --from=iec "$size")
work=${work:-${TMPDIR:-/tmp}/ostrel-bench-pipeline}
mkdir -p "$work"
if [[ -z $build ]]; then
  build=$root/build-bench
  echo "== building the benchmark driver (Release)"
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DOSTREL_TESTS=OFF >/dev/null
fi
cmake --build "$build" --target bench_pipeline >/dev/null
bin=$build/bench/pipeline/bench_pipeline

gen() {  # gen BYTES FILE
  if [[ ! -s $2 || $(stat -c %s "$2") -ne $1 ]]; then
    echo "== generating $(numfmt --to=iec "$1") of SQL-like text"
    "$bin" gen "$1" "$2"
  fi
}

input=$work/sql-$bytes.txt
gen "$bytes" "$input"
folder=$work/folder-$files
if [[ ! -d $folder ]]; then
  echo "== generating a folder of $files small files"
  "$bin" genfolder "$folder.tmp" "$files"
  mv "$folder.tmp" "$folder"
fi

key=$work/key.txt
[[ -s $key ]] || age-keygen -o "$key" 2>/dev/null
recipient=$(age-keygen -y "$key")

# "WALL CPU" seconds of a command (the run with the best wall time of $runs;
# CPU is user + system of the whole process tree), its output discarded.
# On a shared machine the CPU figure is the steadier one.
best() {
  local best_w="" best_c="" w c
  for _ in $(seq 1 "$runs"); do
    /usr/bin/time -f '%e %U %S' -o "$work/time" "$@" >/dev/null
    read -r w u sy < <(tail -1 "$work/time")
    c=$(echo "$u + $sy" | bc -l)
    if [[ -z $best_w ]] || (($(echo "$w < $best_w" | bc -l))); then
      best_w=$w
      best_c=$c
    fi
  done
  printf '%.3f %.3f' "$best_w" "$best_c"
}
wall() { echo "${1% *}"; }
cpu() { echo "${1#* }"; }

# Peak resident memory of a command, in MiB.
rss() {
  /usr/bin/time -f '%M' -o "$work/rss" "$@" >/dev/null
  echo $(($(tail -1 "$work/rss") / 1024))
}

ratio() { printf '%.2f' "$(echo "$1 / $2" | bc -l)"; }

out=$work/out.age
cat "$input" >/dev/null  # warm the page cache

echo "== backup ($(numfmt --to=iec "$bytes"))"
t_ours=$(best "$bin" backup "$input" "$out" "$recipient")
sum=$(sha256sum "$out" | cut -c1-64)
t_shell=$(best bash -c "zstd -3 -T0 -q -c '$input' | age -r '$recipient' | tee >(sha256sum > '$work/sum') > '$work/shell.age'")
t_bare=$(best bash -c "zstd -3 -T0 -q -c '$input' > /dev/null")
echo "wall: ours $(wall "$t_ours")s  shell $(wall "$t_shell")s  bare zstd $(wall "$t_bare")s  (output $(stat -c %s "$out") bytes)"
echo "cpu:  ours $(cpu "$t_ours")s  shell $(cpu "$t_shell")s  bare zstd $(cpu "$t_bare")s"

echo "== restore"
r_ours=$(best "$bin" restore "$out" "$work/plain.sql" "$key" "sha256:$sum")
cmp -s "$work/plain.sql" "$input" || { echo "restore produced different data" >&2; exit 1; }
r_shell=$(best bash -c "sha256sum '$out' >/dev/null && age -d -i '$key' '$out' | zstd -d -q > '$work/plain2.sql'")
echo "wall: ours $(wall "$r_ours")s  shell $(wall "$r_shell")s"
echo "cpu:  ours $(cpu "$r_ours")s  shell $(cpu "$r_shell")s"
rm -f "$work/plain.sql" "$work/plain2.sql"

echo "== folder ($files files, $(du -sh "$folder" | cut -f1))"
f_ours=$(best "$bin" folder "$folder" "$work/folder.age" "$recipient")
f_shell=$(best bash -c "tar -C '$folder' -cf - . | zstd -3 -T0 -q | age -r '$recipient' > '$work/folder-shell.age'")
echo "wall: ours $(wall "$f_ours")s  shell $(wall "$f_shell")s"
echo "cpu:  ours $(cpu "$f_ours")s  shell $(cpu "$f_shell")s"

echo "== peak memory"
rss_b1=$(rss "$bin" backup "$input" "$out" "$recipient")
sum=$(sha256sum "$out" | cut -c1-64)
rss_r1=$(rss "$bin" restore "$out" "$work/plain.sql" "$key" "sha256:$sum")
rm -f "$work/plain.sql"
rss_1g=$((rss_b1 > rss_r1 ? rss_b1 : rss_r1))
echo "$(numfmt --to=iec "$bytes"): backup ${rss_b1} MiB, restore ${rss_r1} MiB"
rss_4g=NA
if ((big)); then
  big_input=$work/sql-4G.txt
  gen $((4 << 30)) "$big_input"
  rss_b4=$(rss "$bin" backup "$big_input" "$out" "$recipient")
  sum4=$(sha256sum "$out" | cut -c1-64)
  rss_r4=$(rss "$bin" restore "$out" "$work/plain.sql" "$key" "sha256:$sum4")
  rm -f "$work/plain.sql"
  rss_4g=$((rss_b4 > rss_r4 ? rss_b4 : rss_r4))
  echo "4G: backup ${rss_b4} MiB, restore ${rss_r4} MiB"
fi
rm -f "$out" "$work/shell.age" "$work/folder.age" "$work/folder-shell.age"

echo "cpu ratios: backup $(ratio "$(cpu "$t_shell")" "$(cpu "$t_ours")") restore $(ratio "$(cpu "$r_shell")" "$(cpu "$r_ours")") folder $(ratio "$(cpu "$f_shell")" "$(cpu "$f_ours")") limit $(ratio "$(cpu "$t_ours")" "$(cpu "$t_bare")")"
echo "backup_ratio=$(ratio "$(wall "$t_shell")" "$(wall "$t_ours")") restore_ratio=$(ratio "$(wall "$r_shell")" "$(wall "$r_ours")") folder_ratio=$(ratio "$(wall "$f_shell")" "$(wall "$f_ours")") limit_ratio=$(ratio "$(wall "$t_ours")" "$(wall "$t_bare")") rss_mib_1g=$rss_1g rss_mib_4g=$rss_4g"
