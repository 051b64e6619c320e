#!/usr/bin/env bash
# Backup and restore pipeline benchmark.
#
#   bench/pipeline.sh [--size 1G] [--files 20000] [--runs 3] [--work DIR] [--no-4g]
#                     [--build DIR]   (an existing build tree to reuse)
#
# Generates SQL-like text of --size once (about 4:1 with zstd -3) and a folder
# of many small files, then times:
#   backup   ours (zstd + age + SHA-256 into a file, the real stream code)
#            vs  zstd -3 -T0 | age -r R | tee >(sha256sum) > out
#            and bare zstd -3 -T0 > /dev/null (the speed limit)
#   restore  ours (checksum + decrypt + decompress into a file)
#            vs  sha256sum, then age -d -i K | zstd -d > out
#   decode   bare zstd -d of our compressed stream, unencrypted, into a file,
#            against the same whole restore of ours (and our decoding alone,
#            for reference)
#   manifest the backup again with the manifest stage (rows counted as a
#            MySQL-style dump, digest of the plain stream, signed manifest):
#            its cost over the plain backup, reading the rows as fast as the
#            page cache gives them and at 100 MB/s (a dump tool's pace)
#   verify   verify's whole read of that backup (decrypt, decode, count rows,
#            check the signed manifest) against the restore into a file; and
#            the scanner alone, and openssl's SHA-256 alone, over the same rows
#   folder   ours (archive + zstd + age) vs tar -c | zstd -3 -T0 | age -r R > out
# and the peak RSS of our backup and restore stages at 1 GiB and 4 GiB.
# Each side runs --runs times: its best wall time decides, and the spread
# (min/median/max wall) is printed beside it. Compressed sizes are printed
# beside the times, with our multi-frame zstd output against the one-frame
# output of zstd -3 -T0 on the same input. The last line is machine-readable:
#   backup_ratio=X restore_ratio=Y decode_ratio=D folder_ratio=Z limit_ratio=L
#   size_ratio=S rss_mib_1g=A rss_mib_4g=B manifest_pct=M manifest_cpu_pct=C
#   manifest_paced_pct=P verify_over_restore=V
# (times: theirs over ours, except limit_ratio, ours over bare zstd; sizes:
# ours over one frame).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
size=1G
files=20000
runs=3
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

# "BEST_WALL CPU MIN MEDIAN MAX" seconds of a command run $runs times: the
# best wall time, the CPU time (user + system of the whole process tree) of
# that run, and the spread of the wall times. Its output is discarded. On a
# shared machine the CPU figure is the steadier one. $prep, when set, runs
# untimed before each run: each side removes its output file there, so no
# run pays for truncating the previous run's file (ext4 then writes the old
# blocks back at close) and each writes a new file, as a real run does.
best() {
  local best_w="" best_c="" w u sy c walls=()
  for _ in $(seq 1 "$runs"); do
    eval "${prep:-}"
    /usr/bin/time -f '%e %U %S' -o "$work/time" "$@" >/dev/null
    read -r w u sy < <(tail -1 "$work/time")
    c=$(echo "$u + $sy" | bc -l)
    walls+=("$w")
    if [[ -z $best_w ]] || (($(echo "$w < $best_w" | bc -l))); then
      best_w=$w
      best_c=$c
    fi
  done
  mapfile -t walls < <(printf '%s\n' "${walls[@]}" | sort -g)
  printf '%.3f %.3f %.2f %.2f %.2f' "$best_w" "$best_c" "${walls[0]}" "${walls[$((${#walls[@]} / 2))]}" \
    "${walls[$((${#walls[@]} - 1))]}"
}
field() { echo "$1" | cut -d' ' -f"$2"; }
wall() { field "$1" 1; }
cpu() { field "$1" 2; }
spread() { echo "$(field "$1" 3)/$(field "$1" 4)/$(field "$1" 5)"; }
# "NAME  best Xs (min/median/max A/B/C)  cpu Ys  [extra]" for one side.
show() { printf '  %-22s best %6.2fs  (min/med/max %s)  cpu %6.2fs  %s\n' "$1" "$(wall "$2")" "$(spread "$2")" "$(cpu "$2")" "${3:-}"; }
mib() { printf '%.1f MiB' "$(echo "$1 / 1048576" | bc -l)"; }

# Peak resident memory of a command, in MiB.
rss() {
  /usr/bin/time -f '%M' -o "$work/rss" "$@" >/dev/null
  echo $(($(tail -1 "$work/rss") / 1024))
}

ratio() { printf '%.2f' "$(echo "$1 / $2" | bc -l)"; }

out=$work/out.age
cat "$input" >/dev/null  # warm the page cache

echo "== backup ($(numfmt --to=iec "$bytes"), $runs runs each)"
prep="rm -f '$out'"
t_ours=$(best "$bin" backup "$input" "$out" "$recipient")
sum=$(sha256sum "$out" | cut -c1-64)
prep="rm -f '$work/shell.age'"
t_shell=$(best bash -c "zstd -3 -T0 -q -c '$input' | age -r '$recipient' | tee >(sha256sum > '$work/sum') > '$work/shell.age'")
prep=""
t_bare=$(best bash -c "zstd -3 -T0 -q -c '$input' > /dev/null")
# Sizes, untimed: our compressed stream unencrypted (the same frames the
# backup encrypts) and zstd's one-frame output.
"$bin" zstd "$input" "$work/ours.zst"
s_ours=$(stat -c %s "$out")
s_shell=$(stat -c %s "$work/shell.age")
s_frames=$(stat -c %s "$work/ours.zst")
s_one=$(zstd -3 -T0 -q -c "$input" | wc -c)
show "ours" "$t_ours" "output $s_ours bytes ($(mib "$s_ours"))"
show "shell" "$t_shell" "output $s_shell bytes ($(mib "$s_shell"))"
show "bare zstd -3 -T0" "$t_bare" "output $s_one bytes, one frame"
size_ratio=$(printf '%.4f' "$(echo "$s_frames / $s_one" | bc -l)")
echo "  zstd frames: ours unencrypted $s_frames bytes = $size_ratio x one frame ($(printf '%+.2f' "$(echo "($size_ratio - 1) * 100" | bc -l)") %)"

echo "== restore"
prep="rm -f '$work/plain.sql' '$work/plain2.sql'"
r_ours=$(best "$bin" restore "$out" "$work/plain.sql" "$key" "sha256:$sum")
cmp -s "$work/plain.sql" "$input" || { echo "restore produced different data" >&2; exit 1; }
r_shell=$(best bash -c "sha256sum '$out' >/dev/null && age -d -i '$key' '$out' | zstd -d -q > '$work/plain2.sql'")
rm -f "$work/plain2.sql"
d_bare=$(best bash -c "zstd -d -q -c '$work/ours.zst' > '$work/plain2.sql'")
cmp -s "$work/plain2.sql" "$input" || { echo "zstd -d produced different data" >&2; exit 1; }
rm -f "$work/plain2.sql"
d_ours=$(best bash -c "'$bin' unzstd '$work/ours.zst' '$work/plain2.sql' 2>/dev/null")
d_stats=$("$bin" unzstd "$work/ours.zst" "$work/plain2.sql" 2>&1)
rm -f "$work/plain2.sql"
show "ours" "$r_ours" "input $s_ours bytes (checksum, decrypt, decode, write)"
show "shell" "$r_shell" "input $s_ours bytes"
show "bare zstd -d" "$d_bare" "input $s_frames bytes, unencrypted, into a file"
show "ours, decoding alone" "$d_ours" "input $s_frames bytes, unencrypted, into a file"
echo "  our decoding: $d_stats"
rm -f "$work/plain.sql"
prep=""

echo "== manifest stage and verify (the same rows in mysqldump's shape, every tuple counted)"
iddir=$work/identity
mkdir -p "$iddir"
myinput=$work/mysql-$bytes.sql
[[ -s $myinput ]] || { "$bin" genmysql "$bytes" "$myinput.tmp" && mv "$myinput.tmp" "$myinput"; }
cat "$myinput" >/dev/null
prep="rm -f '$work/man.age'"
t_my=$(best "$bin" backup "$myinput" "$work/man.age" "$recipient")
m_ours=$(best "$bin" backup-manifest "$myinput" "$work/man.age" "$recipient" "$iddir")
# The same pair with the rows coming at 100 MB/s, a dump tool's pace rather
# than the page cache's: the processors then have room beside the stream.
p_my=$(BENCH_SOURCE_MBPS=100 best "$bin" backup "$myinput" "$work/man.age" "$recipient")
p_man=$(BENCH_SOURCE_MBPS=100 best "$bin" backup-manifest "$myinput" "$work/man.age" "$recipient" "$iddir")
prep="rm -f '$work/plain.sql'"
msum=$(sha256sum "$work/man.age" | cut -c1-64)
r_my=$(best "$bin" restore "$work/man.age" "$work/plain.sql" "$key" "sha256:$msum")
rm -f "$work/plain.sql"
prep=""
v_ours=$(best "$bin" verify "$work/man.age" "$key" "sha256:$msum" "$iddir")
counted=$("$bin" verify "$work/man.age" "$key" "sha256:$msum" "$iddir") || { echo "verify failed" >&2; exit 1; }
# The stage's own work, alone on one thread: the scanner over the plain
# dump, and the SHA-256 of the same bytes by openssl (most of the scanner's).
s_scan=$(best "$bin" scan "$myinput")
s_sha=$(best openssl dgst -sha256 "$myinput")
show "backup with manifest" "$m_ours" "output $(stat -c %s "$work/man.age") bytes"
show "backup without" "$t_my" ""
show "with, source 100 MB/s" "$p_man" ""
show "without, 100 MB/s" "$p_my" ""
show "verify" "$v_ours" "(checksum given, decrypt, decode, count rows, check the manifest: $counted)"
show "restore to a file" "$r_my" "(checksum, decrypt, decode, write)"
show "scanner alone" "$s_scan" "(digest and tuple count, one thread)"
show "openssl sha256 alone" "$s_sha" "(the digest's share of it)"
manifest_pct=$(printf '%.1f' "$(echo "($(wall "$m_ours") / $(wall "$t_my") - 1) * 100" | bc -l)")
manifest_paced_pct=$(printf '%.1f' "$(echo "($(wall "$p_man") / $(wall "$p_my") - 1) * 100" | bc -l)")
manifest_cpu_pct=$(printf '%.1f' "$(echo "($(cpu "$m_ours") / $(cpu "$t_my") - 1) * 100" | bc -l)")
echo "  manifest stage: +$manifest_pct % wall, +$manifest_cpu_pct % CPU (+$manifest_paced_pct % wall from a 100 MB/s source); verify over restore: $(ratio "$(wall "$v_ours")" "$(wall "$r_my")")"
rm -f "$work/man.age"

echo "== folder ($files files, $(du -sh "$folder" | cut -f1))"
f_ours=$(best "$bin" folder "$folder" "$work/folder.age" "$recipient")
f_shell=$(best bash -c "tar -C '$folder' -cf - . | zstd -3 -T0 -q | age -r '$recipient' > '$work/folder-shell.age'")
show "ours" "$f_ours" "output $(stat -c %s "$work/folder.age") bytes"
show "shell" "$f_shell" "output $(stat -c %s "$work/folder-shell.age") bytes"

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
rm -f "$out" "$work/shell.age" "$work/folder.age" "$work/folder-shell.age" "$work/ours.zst"

echo "cpu ratios: backup $(ratio "$(cpu "$t_shell")" "$(cpu "$t_ours")") restore $(ratio "$(cpu "$r_shell")" "$(cpu "$r_ours")") decode $(ratio "$(cpu "$d_bare")" "$(cpu "$r_ours")") folder $(ratio "$(cpu "$f_shell")" "$(cpu "$f_ours")") limit $(ratio "$(cpu "$t_ours")" "$(cpu "$t_bare")")"
echo "goals: backup_ratio >= 1.5, restore_ratio >= 1.6, decode_ratio >= 1.3, folder_ratio >= 1.2, limit_ratio <= 1.10, size_ratio <= 1.02, rss < 64 MiB, manifest_pct <= 3, verify_over_restore <= 1"
echo "backup_ratio=$(ratio "$(wall "$t_shell")" "$(wall "$t_ours")") restore_ratio=$(ratio "$(wall "$r_shell")" "$(wall "$r_ours")") decode_ratio=$(ratio "$(wall "$d_bare")" "$(wall "$r_ours")") folder_ratio=$(ratio "$(wall "$f_shell")" "$(wall "$f_ours")") limit_ratio=$(ratio "$(wall "$t_ours")" "$(wall "$t_bare")") size_ratio=$size_ratio rss_mib_1g=$rss_1g rss_mib_4g=$rss_4g manifest_pct=$manifest_pct manifest_cpu_pct=$manifest_cpu_pct manifest_paced_pct=$manifest_paced_pct verify_over_restore=$(ratio "$(wall "$v_ours")" "$(wall "$r_my")")"
