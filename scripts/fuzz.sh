#!/usr/bin/env bash
# Builds and runs the libFuzzer targets (clang-14, ASan + UBSan) for a given time each.
#
#   scripts/fuzz.sh TARGET|all SECONDS     e.g. scripts/fuzz.sh all 15, scripts/fuzz.sh frame_reader 600
#
# Targets are the tests/fuzz/<name>_fuzz.cpp files. Each target's working corpus lives in
# build-fuzz/corpus/<name> and grows from run to run; it starts from the seeds in
# tests/fuzz/corpus/<name> and, for the tool-output readers, the recorded tool output in
# tests/fixtures. A finding is written to build-fuzz/findings/<name>/ and makes the script fail.
# One summary line per target: its name, seconds, executions, corpus size and outcome.
# Run under `nice -n 19` on a shared machine; targets run one after the other.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ $# -ne 2 ]; then
  echo "usage: $0 TARGET|all SECONDS" >&2
  exit 2
fi
what=$1
seconds=$2
build=${MERO_FUZZ_BUILD_DIR:-build-fuzz}
jobs=${MERO_FUZZ_JOBS:-$(nproc)}
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true

all_targets() {
  for f in tests/fuzz/*_fuzz.cpp; do
    f=${f##*/}
    echo "${f%_fuzz.cpp}"
  done
}

if [ "$what" = all ]; then
  mapfile -t targets < <(all_targets)
else
  if [ ! -f "tests/fuzz/${what}_fuzz.cpp" ]; then
    echo "no fuzz target $what (targets: $(all_targets | tr '\n' ' '))" >&2
    exit 2
  fi
  targets=("$what")
fi

# Recorded tool output that seeds the readers of that output.
fixture_seeds() {
  local tools=tests/fixtures/windows-tools
  case $1 in
    tool_listings) echo "$tools/route-print-4.txt $tools/arp-a-N.txt $tools/netsh-wlan-show-interfaces.txt" ;;
    event_text) echo "$tools/wevtutil-qe-Application-text.txt $tools/wevtutil-qe-System-text.txt" ;;
  esac
}

# MERO_FUZZ_PREBUILT=1 runs the targets already in the build folder as they are (a long campaign
# from a copy of them, while the build folder itself moves on).
if [ "${MERO_FUZZ_PREBUILT:-0}" != 1 ]; then
# Debug keeps the assertions; -O1 makes the targets several times faster than -O0 under the
# sanitizers, and a fuzzer's worth is its executions.
# (The "fuzz" preset of CMakePresets.json.)
cmake --preset fuzz -B "$build" >/dev/null
cmake --build "$build" -j "$jobs" --target "${targets[@]/#/fuzz_}"
fi

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
status=0
mkdir -p "$build/fuzz-logs"
for t in "${targets[@]}"; do
  corpus="$build/corpus/$t"
  findings="$build/findings/$t"
  log="$build/fuzz-logs/$t.log"
  mkdir -p "$corpus" "$findings"
  [ -d "tests/fuzz/corpus/$t" ] && cp -n "tests/fuzz/corpus/$t"/* "$corpus/"
  for f in $(fixture_seeds "$t"); do cp -n "$f" "$corpus/"; done
  # -timeout: one input running 10 s counts as a hang; -max_len: larger than any real input the
  # readers see whole, smaller than the frame limit (the frame reader's length checks need no
  # large inputs).
  if "$build/tests/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=10 -max_len=65536 -print_final_stats=1 \
      -artifact_prefix="$findings/" "$corpus" >"$log" 2>&1; then
    outcome="no finding"
  else
    outcome="FINDING (see $log and $findings/)"
    status=1
    tail -n 40 "$log" >&2
  fi
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  printf 'fuzz %-18s %5ss %12s runs %6s inputs  %s\n' "$t" "$seconds" "${execs:-?}" \
    "$(find "$corpus" -type f | wc -l)" "$outcome"
done
exit $status
