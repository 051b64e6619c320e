#!/usr/bin/env bash
# Builds every libFuzzer target (fuzz_*) in a separate clang build and runs
# each one for a bounded time from a seed corpus, one target per core at a
# time (FUZZ_JOBS overrides). Exits non-zero when a target
# fails to build or a run finds a crash, a leak or a memory-limit breach.
#
#   scripts/fuzz-smoke.sh [SECONDS_PER_TARGET]     (default 20)
#
# Targets are discovered from the build, so a new ostrel_fuzzer(...) is picked
# up without editing this script. Seeds: generated here for the age targets;
# for any target, files in a directory named corpus/<name> (the target name
# without "fuzz_") anywhere under tests/ are added too.
#
# Compiler: clang-16 (Debian bookworm). libstdc++ 12 hides <expected> unless
# __cpp_concepts >= 202002L; clang 16 implements what <expected> needs
# (conditionally trivial special members) but still reports 201907L, so the
# build raises the macro. clang 14 cannot compile std::expected at all.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
seconds=${1:-${FUZZ_SECONDS:-20}}
build=$root/build-fuzz

CC=${CC:-clang-16}
CXX=${CXX:-clang++-16}
if ! command -v "$CXX" >/dev/null; then
  echo "fuzz-smoke: $CXX not found (apt-get install clang-16)" >&2
  exit 1
fi

# Unity build and line tables only, as scripts/test.sh builds.
CC=$CC CXX=$CXX cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSTREL_FUZZ=ON \
  -DCMAKE_UNITY_BUILD=ON -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
  -DCMAKE_CXX_FLAGS="-D__cpp_concepts=202002L -Wno-macro-redefined" >/dev/null

mapfile -t targets < <(ninja -C "$build" -t targets all | sed -n 's/^\(fuzz_[A-Za-z0-9_]*\): .*/\1/p' | sort -u)
if ((${#targets[@]} == 0)); then
  echo "fuzz-smoke: no fuzz targets"
  exit 0
fi
echo "fuzz-smoke: building ${targets[*]}"
cmake --build "$build" -j "$(nproc)" --target "${targets[@]}"

corpus_root=$build/corpus
mkdir -p "$corpus_root"

# Seeds for the age targets: real files and keys from the reference tools.
# The fixed test identity is the one fuzz_age_decrypt decrypts with.
seed_age() {
  local dir=$corpus_root
  local tmp
  tmp=$(mktemp -d)
  local key=AGE-SECRET-KEY-1GFPYYSJZGFPYYSJZGFPYYSJZGFPYYSJZGFPYYSJZGFPYYSJZGFPQ4EGAEX
  printf '%s\n' "$key" >"$tmp/key"
  local rcpt other
  rcpt=$(/usr/bin/age-keygen -y "$tmp/key")
  /usr/bin/age-keygen -o "$tmp/other" 2>/dev/null
  other=$(/usr/bin/age-keygen -y "$tmp/other")
  mkdir -p "$dir/fuzz_age_header" "$dir/fuzz_age_decrypt" "$dir/fuzz_age_bech32"
  local i=0
  for size in 0 1 100 65536 65537; do
    head -c "$size" /dev/urandom >"$tmp/plain"
    /usr/bin/age -r "$rcpt" -o "$dir/fuzz_age_decrypt/seed-$size" "$tmp/plain"
    /usr/bin/age -r "$rcpt" -r "$other" -o "$dir/fuzz_age_decrypt/seed2-$size" "$tmp/plain"
    cp "$dir/fuzz_age_decrypt/seed2-$size" "$dir/fuzz_age_header/seed-$size"
    i=$((i + 1))
  done
  printf '%s' "$rcpt" >"$dir/fuzz_age_bech32/recipient"
  printf '%s' "$key" >"$dir/fuzz_age_bech32/secret"
  printf '%s' "$other" >"$dir/fuzz_age_bech32/other"
  printf 'A12UEL5L' >"$dir/fuzz_age_bech32/bip173"
  rm -rf "$tmp"
}
seed_age

# One target per core at a time: each run is single-threaded.
lanes=${FUZZ_JOBS:-$(nproc)}

# Runs one target; prints its summary, or its log's tail when it fails.
run_target() {
  local t=$1 name=${1#fuzz_}
  local corpus=$corpus_root/$t log=$build/$t.log exe
  mkdir -p "$corpus"
  while IFS= read -r -d '' extra; do
    cp -n "$extra"/* "$corpus"/ 2>/dev/null || true
  done < <(find "$root/tests" -type d -path "*/corpus/$name" -print0)
  exe=$(find "$build" -type f -name "$t" -perm -u+x -print -quit)
  if [[ -z $exe ]]; then
    echo "fuzz-smoke: $t was not built" >&2
    return 1
  fi
  if (cd "$build" && "$exe" -max_total_time="$seconds" -rss_limit_mb=2048 -max_len=200000 \
        -timeout=10 -print_final_stats=1 -artifact_prefix="$build/$t-" "$corpus" >"$log" 2>&1); then
    echo "== $t (${seconds}s): $(grep -E '^(stat::number_of_executed_units|Done)' "$log" | tr '\n' ' ')"
  else
    { echo "fuzz-smoke: $t FAILED; last lines of $log:"; tail -n 40 "$log"; } >&2
    return 1
  fi
}

status=0
running=0
for t in "${targets[@]}"; do
  if ((running >= lanes)); then
    wait -n || status=1
    running=$((running - 1))
  fi
  run_target "$t" &
  running=$((running + 1))
done
while ((running > 0)); do
  wait -n || status=1
  running=$((running - 1))
done
exit $status
