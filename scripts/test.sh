#!/usr/bin/env bash
# Runs every test: installs what is missing, builds and tests the normal configuration, then the
# sanitizer (ASan + UBSan) configuration, then runs every fuzz target for 15 seconds.
# Idempotent; build folders are reused. Run as root (tests make network namespaces).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

jobs=$(nproc)
# Compiler results are reused across checkouts in other folders (paths are taken relative to here).
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true
fuzz_seconds=${MERO_FUZZ_SECONDS:-15}

configure_and_build() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

status=0

echo "== build and test: RelWithDebInfo =="
configure_and_build build-test -DCMAKE_BUILD_TYPE=RelWithDebInfo
ctest --test-dir build-test --output-on-failure -j "$jobs" || status=1

echo "== build and test: ASan + UBSan =="
configure_and_build build-asan -DCMAKE_BUILD_TYPE=Debug -DMERO_SANITIZE=ON -DMERO_BUILD_BENCH=OFF
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs" || status=1

echo "== fuzz: every target for ${fuzz_seconds}s each =="
MERO_FUZZ_JOBS="$jobs" bash scripts/fuzz.sh all "$fuzz_seconds" || status=1

exit $status
