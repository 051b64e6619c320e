#!/usr/bin/env bash
# Throughput of our age layer against the reference `age` 1.1.1 on the same
# 1 GiB of random data (generated once in a temporary directory).
#
#   bench/age/run.sh [SIZE_MIB] [RUNS]
#
# Each tool encrypts the input to one X25519 recipient and decrypts the
# reference tool's file with the same key; both write to /dev/null, so the
# figure is the encryption stage itself (reading the input from the page
# cache included). Each measurement is the best wall time of RUNS runs, taken
# by the same outside clock (/usr/bin/time) around the whole process; the CPU
# time of that run is shown too, as it is steadier on a busy machine. A round trip through
# real files checks both directions first. Last line:
#   age_encrypt_ratio=X age_decrypt_ratio=Y   (ours over theirs, higher is better)
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)
size_mib=${1:-1024}
runs=${2:-3}
build=${BUILD_DIR:-$root/build-bench}

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSTREL_TESTS=OFF >/dev/null
cmake --build "$build" --target bench_age >/dev/null
bench="$build/bench/age/bench_age"

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
head -c $((size_mib * 1024 * 1024)) /dev/urandom >"$tmp/in"
/usr/bin/age-keygen -o "$tmp/key" 2>/dev/null
recipient=$(/usr/bin/age-keygen -y "$tmp/key")

# Correctness first, both directions through real files.
"$bench" encrypt "$recipient" "$tmp/in" "$tmp/ours.age" >/dev/null
/usr/bin/age -d -i "$tmp/key" -o "$tmp/out" "$tmp/ours.age"
cmp -s "$tmp/in" "$tmp/out" || { echo "run.sh: age could not read our file" >&2; exit 1; }
/usr/bin/age -r "$recipient" -o "$tmp/theirs.age" "$tmp/in"
"$bench" decrypt "$tmp/key" "$tmp/theirs.age" "$tmp/out" >/dev/null
cmp -s "$tmp/in" "$tmp/out" || { echo "run.sh: we could not read age's file" >&2; exit 1; }
rm -f "$tmp/out" "$tmp/ours.age"

# Best wall time (and the CPU time of that run, user + system) in seconds of
# RUNS runs of a command, as "WALL CPU".
best() {
  local best_s="" best_cpu="" w u s
  for _ in $(seq "$runs"); do
    /usr/bin/time -f '%e %U %S' -o "$tmp/time" "$@" >/dev/null
    read -r w u s <"$tmp/time"
    if [[ -z $best_s ]] || awk -v a="$w" -v b="$best_s" 'BEGIN { exit !(a < b) }'; then
      best_s=$w
      best_cpu=$(awk -v u="$u" -v s="$s" 'BEGIN { printf "%.2f", u + s }')
    fi
  done
  echo "$best_s $best_cpu"
}

read -r ours_enc ours_enc_cpu < <(best "$bench" encrypt "$recipient" "$tmp/in" /dev/null)
read -r theirs_enc theirs_enc_cpu < <(best /usr/bin/age -r "$recipient" -o /dev/null "$tmp/in")
read -r ours_dec ours_dec_cpu < <(best "$bench" decrypt "$tmp/key" "$tmp/theirs.age" /dev/null)
read -r theirs_dec theirs_dec_cpu < <(best /usr/bin/age -d -i "$tmp/key" -o /dev/null "$tmp/theirs.age")

mbps() { awk -v m="$size_mib" -v s="$1" 'BEGIN { printf "%.0f", m * 1.048576 / s }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
echo "input: ${size_mib} MiB random data, best of $runs runs, $(nproc) cores, load $(cut -d' ' -f1 /proc/loadavg)"
echo "encrypt: ours ${ours_enc} s ($(mbps "$ours_enc") MB/s, cpu ${ours_enc_cpu} s), age ${theirs_enc} s ($(mbps "$theirs_enc") MB/s, cpu ${theirs_enc_cpu} s)"
echo "decrypt: ours ${ours_dec} s ($(mbps "$ours_dec") MB/s, cpu ${ours_dec_cpu} s), age ${theirs_dec} s ($(mbps "$theirs_dec") MB/s, cpu ${theirs_dec_cpu} s)"
echo "age_encrypt_ratio=$(ratio "$theirs_enc" "$ours_enc") age_decrypt_ratio=$(ratio "$theirs_dec" "$ours_dec")"
