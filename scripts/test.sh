#!/usr/bin/env bash
# Runs every test: installs what is missing, builds and tests the normal configuration, then the
# sanitizer (ASan + UBSan) configuration, then the Windows cross-build with its tests under Wine
# and the Windows MSI package (MERO_WINDOWS=0 leaves them out), then runs every fuzz target for
# 15 seconds.
# Idempotent; build folders are reused. Run as root (tests make network namespaces).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

jobs=$(nproc)
# Compiler results are reused across checkouts in other folders (paths are taken relative to here).
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true
fuzz_seconds=${MERO_FUZZ_SECONDS:-15}

# The configurations are the named presets of CMakePresets.json (build folder build-<preset>).
configure_and_build() {
  local preset=$1
  shift
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs" "$@"
}

status=0

echo "== build and test: Release =="
configure_and_build test
ctest --test-dir build-test --output-on-failure -j "$jobs" || status=1

echo "== build and test: ASan + UBSan =="
configure_and_build asan
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs" || status=1

if [ "${MERO_WINDOWS:-1}" = 1 ]; then
  echo "== Windows: MinGW-w64 cross-build, tests under Wine =="
  windows_started=$(date +%s)
  if windows_deps=$(bash scripts/build-windows-deps.sh | tail -n 1); then
    # The package a till gets: the agent alone, from a Release build without test hooks, as
    # build-win-release/packaging/windows/mero-agent.msi. The fleet tests install it under Wine.
    export MERO_WINDOWS_DEPS="$windows_deps"
    configure_and_build win-release --target mero-agent-msi || status=1
    configure_and_build win
    # One Wine session in a network namespace of its own for every Windows test; its wineserver
    # and background processes start before CTest so they never hold a test's output pipes.
    WINEPREFIX="$PWD/build-win/wine-prefix" tests/harness/netns-run --timeout 1800 bash -c '
      tests/harness/wine-run --boot
      ctest --test-dir build-win --output-on-failure -j "$1"
      status=$?
      tests/harness/wine-run --shutdown
      exit $status' windows-tests "$jobs" || status=1
  else
    echo "Windows: the cross-built libraries could not be made" >&2
    status=1
  fi
  echo "Windows stage: $(( ($(date +%s) - windows_started) / 60 )) min"
fi

echo "== fuzz: every target for ${fuzz_seconds}s each =="
MERO_FUZZ_JOBS="$jobs" bash scripts/fuzz.sh all "$fuzz_seconds" || status=1

exit $status
