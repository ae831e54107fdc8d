#!/usr/bin/env bash
# Runs every test: installs what is missing, builds and tests the normal configuration, then the
# sanitizer (ASan + UBSan) configuration, then runs the command-parser fuzzer for a minute.
# Idempotent; build folders are reused. Run as root (tests make network namespaces).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

jobs=$(nproc)
# Compiler results are reused across checkouts in other folders (paths are taken relative to here).
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true
fuzz_seconds=${MERO_FUZZ_SECONDS:-60}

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

echo "== fuzz: parse_command for ${fuzz_seconds}s =="
cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang-14 \
  -DCMAKE_CXX_COMPILER=clang++-14 -DMERO_FUZZ=ON -DMERO_SANITIZE=ON -DMERO_BUILD_BENCH=OFF >/dev/null
cmake --build build-fuzz --target fuzz_parse_command -j "$jobs"
corpus=$(mktemp -d)
cp tests/fuzz/corpus/parse_command/* "$corpus/"
if ./build-fuzz/tests/fuzz/fuzz_parse_command -max_total_time="$fuzz_seconds" -max_len=65536 \
    -print_final_stats=1 "$corpus" >build-fuzz/fuzz.log 2>&1; then
  tail -n 12 build-fuzz/fuzz.log
  echo "fuzz: parse_command ran ${fuzz_seconds}s without a finding"
else
  tail -n 60 build-fuzz/fuzz.log
  echo "fuzz: parse_command found a crash" >&2
  status=1
fi
rm -rf "$corpus"

exit $status
