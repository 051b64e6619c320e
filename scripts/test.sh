#!/usr/bin/env bash
# Builds the agent and runs every test: the normal build (unit and integration
# tests), then the unit tests again under AddressSanitizer and
# UndefinedBehaviorSanitizer, then a short bounded run of each fuzz target.
# Exits non-zero on the first failure.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/install-deps.sh

# npm packages of the development tools (devdash and the test peers).
for lock in tools/*/package-lock.json; do
  [ -e "$lock" ] || continue
  dir=$(dirname "$lock")
  if [ ! -d "$dir/node_modules" ] || [ "$lock" -nt "$dir/node_modules" ]; then
    echo "test.sh: npm ci in $dir"
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
  fi
done

jobs=$(nproc)

echo "== build"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs"

echo "== build with sanitizers"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DOSTREL_SANITIZE=ON >/dev/null
cmake --build build-asan -j "$jobs"

if [ -x scripts/fuzz-smoke.sh ]; then
  echo "== fuzz smoke run"
  scripts/fuzz-smoke.sh
fi

echo "== unit tests with sanitizers"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan -L unit --output-on-failure -j "$jobs"

echo "== all tests"
ctest --test-dir build --output-on-failure -j "$jobs"
