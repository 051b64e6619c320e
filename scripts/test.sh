#!/usr/bin/env bash
# Builds the agent and runs every test, in this order:
#   1. installs what is missing: the build's Debian packages, then, in the
#      background while the code compiles, the test peers' packages
#      (scripts/install-deps.sh), the npm packages of every tools/* with a
#      package-lock.json, and the guests of the kernel and boot tests
#   2. the normal build (build/, RelWithDebInfo), without the unit tests
#   3. the unit tests' build with AddressSanitizer and
#      UndefinedBehaviorSanitizer (build-asan/)
#   4. a short bounded run of each fuzz target (scripts/fuzz-smoke.sh, build-fuzz/)
#   5. the unit tests, in the sanitizer build
#   6. every other test, in the normal build: integration (real PostgreSQL
#      and MariaDB, devdash, the age/zstd/tar peers), end to end and kernel
#   With --quick, steps 3 to 5 are left out and step 6 runs the unit tests too.
# Exits non-zero on the first failure.
#
#   scripts/test.sh [--no-install] [--quick] [-R REGEX] [-L LABEL]
#     --no-install  skip step 1
#     --quick       skip steps 3 to 5 (no sanitizers, no fuzzing)
#     -R, -L        passed to ctest in steps 5 and 6: run a subset
# With CI=true (as CI runs it), warnings are errors and a skipped test (a
# suite that could not run: no root, no QEMU, no guest image) fails the run;
# otherwise skips are listed after each ctest run.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

install=1
quick=0
setup_pid=
ctest_args=()
while (($#)); do
  case $1 in
    --no-install) install=0 ;;
    --quick) quick=1 ;;
    -R|-L)
      (($# >= 2)) || { echo "test.sh: $1 needs a value" >&2; exit 2; }
      ctest_args+=("$1" "$2"); shift ;;
    -h|--help) sed -n '2,23p' "$0"; exit 0 ;;
    *) echo "test.sh: unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
  shift
done

if ((install)); then
  # What the build needs first; everything else (test peers, the fuzzing
  # compiler, npm packages, the guests) is set up in the background while the
  # code compiles, logged to build/setup.log and awaited before it is used.
  bash scripts/install-deps.sh build
  mkdir -p build
  (
    set -e
    bash scripts/install-deps.sh peers
    # npm packages of the development tools (devdash and the test peers).
    for lock in tools/*/package-lock.json; do
      [ -e "$lock" ] || continue
      dir=$(dirname "$lock")
      if [ ! -d "$dir/node_modules" ] || [ "$lock" -nt "$dir/node_modules" ]; then
        echo "test.sh: npm ci in $dir"
        (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
      fi
    done
    # Debian 12's two stock kernel series, which the kernel tests boot in
    # QEMU, cached in build/.
    for series in 6.1 6.12; do
      scripts/guest-kernel.sh "$series" build/guest-kernel >/dev/null ||
        echo "test.sh: guest kernel $series not fetched, its kernel test will be skipped"
    done
    # The Debian root with systemd that the boot test starts on that kernel
    # (several minutes the first time, mostly downloads and unpacking; nothing
    # once cached in build/).
    scripts/guest-rootfs.sh build/guest-rootfs ||
      echo "test.sh: guest root not built, the boot test will be skipped"
  ) >build/setup.log 2>&1 &
  setup_pid=$!
  trap 'kill "$setup_pid" 2>/dev/null || true' EXIT
fi

# Waits for the background set-up; a failed package installation stops the run.
await_setup() {
  [ -n "$setup_pid" ] || return 0
  echo "== waiting for the test peers (build/setup.log)"
  if ! wait "$setup_pid"; then
    tail -n 30 build/setup.log >&2 || true
    echo "test.sh: setting up the test peers failed" >&2
    exit 1
  fi
  setup_pid=
  trap - EXIT
  grep '^test.sh:' build/setup.log || true
}

jobs=$(nproc)
# On CI the project's own code builds without a warning, and any skipped
# suite fails the run.
strict=
werror=OFF
if [ "${CI:-}" = true ]; then strict=1; werror=ON; fi

echo "== build"
# Every build below compiles a package's sources a few at a time as one file
# (unity build): the JSON, fmt and test-framework templates they share are
# generated once per batch instead of once per file, about half the time.
# Line tables only (-g1): backtraces keep their file and line, and the
# build is about a quarter faster than with full debug information.
# The unit tests are built and run once, in the sanitizer build (step 5);
# this build has them only with --quick, which has no sanitizer build.
unity=(-DCMAKE_UNITY_BUILD=ON)
unit_here=OFF
((quick)) && unit_here=ON
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
  "${unity[@]}" -DOSTREL_UNIT_TESTS=$unit_here -DOSTREL_WERROR=$werror >/dev/null
cmake --build build -j "$jobs"

if ((!quick)); then
  echo "== build with sanitizers"
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g1" -DOSTREL_SANITIZE=ON \
    "${unity[@]}" -DOSTREL_WERROR=$werror >/dev/null
  # Only what the sanitizer run below executes: the unit tests.
  cmake --build build-asan -j "$jobs" --target ostrel_unit_tests

  await_setup
  if [ -x scripts/fuzz-smoke.sh ]; then
    echo "== fuzz smoke run"
    scripts/fuzz-smoke.sh
  fi

  echo "== unit tests with sanitizers"
  asan_filter=(-L unit)
  ((${#ctest_args[@]})) && asan_filter+=("${ctest_args[@]}")
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir build-asan "${asan_filter[@]}" --output-on-failure -j "$jobs" \
      --output-junit ctest-junit.xml --test-output-size-passed 1048576
  python3 scripts/ctest-skips.py build-asan/ctest-junit.xml ${strict:+--strict}
fi

await_setup

echo "== all tests"
ctest --test-dir build ${ctest_args[@]+"${ctest_args[@]}"} --output-on-failure -j "$jobs" \
  --output-junit ctest-junit.xml --test-output-size-passed 1048576
# What ran and what did not: on CI (CI=true) every suite is expected to run
# (root, Node, QEMU and the guest images are all there), so a skip fails.
python3 scripts/ctest-skips.py build/ctest-junit.xml ${strict:+--strict}
