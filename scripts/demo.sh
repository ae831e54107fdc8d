#!/usr/bin/env bash
# The main job: installs what is missing, builds, starts a virtual display and runs the agent
# against a local management console. Type commands as JSON lines, for example
#   {"cmd":"ping"}    {"cmd":"shot","width":800}    {"cmd":"diag"}    {"cmd":"start","codec":"jpeg"}
# Screenshots and stream data land in ./demo-out. Ctrl-D or "!quit" ends the demo.
# Everything runs in a network namespace of its own: the agent can reach only loopback.
#
# With MERO_AGENT and MERO_CONSOLE naming built programs, nothing is installed or built (the
# tests run the demo this way); MERO_DEMO_OUT moves the output folder.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ -z "${MERO_AGENT:-}" ] || [ -z "${MERO_CONSOLE:-}" ]; then
  bash scripts/install-deps.sh
  cmake -S . -B build-demo -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMERO_BUILD_TESTS=OFF -DMERO_BUILD_BENCH=OFF >/dev/null
  cmake --build build-demo --target mero-agent mero-console -j "$(nproc)"
  MERO_AGENT=$PWD/build-demo/src/main/mero-agent
  MERO_CONSOLE=$PWD/build-demo/tools/console/mero-console
fi

out=${MERO_DEMO_OUT:-$PWD/demo-out}
home=$(mktemp -d)
mkdir -p "$out" "$home/appdata" "$home/brenix" "$home/run"

# The virtual screen, on a display number Xvfb picks itself and writes to a file.
Xvfb -displayfd 3 -screen 0 1280x800x24 -noreset -nolisten tcp 3>"$home/display" >/dev/null 2>&1 &
xvfb=$!
trap 'kill $xvfb 2>/dev/null; wait $xvfb 2>/dev/null; rm -rf "$home"' EXIT
display=
for _ in $(seq 100); do
  display=$(tr -d '[:space:]' <"$home/display")
  [ -n "$display" ] && break
  sleep 0.1
done
if [ -z "$display" ]; then echo "demo: Xvfb did not start" >&2; exit 1; fi
# Something to look at on the virtual screen.
if command -v xsetroot >/dev/null; then DISPLAY=":$display" xsetroot -solid steelblue || true; fi

echo "Virtual display :$display. The console asks for a screenshot as soon as the agent connects:"
echo "it lands in $out/shot-1.jpg. Type further commands, such as {\"cmd\":\"ping\"}, and press Enter."
tests/harness/netns-run --timeout 86400 bash -c '
  LOCALAPPDATA="$1/appdata" MERO_BRENIX_DIR="$1/brenix" MERO_RUNTIME_DIR="$1/run" DISPLAY=":$2" \
    "$4" 127.0.0.1 25900 &
  agent=$!
  "$5" --port 25900 --out "$3" --on-connect "{\"cmd\":\"shot\",\"width\":800}"
  status=$?
  kill "$agent" 2>/dev/null
  exit $status
' demo "$home" "$display" "$out" "$MERO_AGENT" "$MERO_CONSOLE"
