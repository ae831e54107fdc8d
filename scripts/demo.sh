#!/usr/bin/env bash
# The main job: installs what is missing, builds, starts a virtual display and runs the agent
# against a local management console. Type commands as JSON lines, for example
#   {"cmd":"ping"}    {"cmd":"shot","width":800}    {"cmd":"diag"}    {"cmd":"start","codec":"jpeg"}
# Screenshots and stream data land in ./demo-out. Ctrl-D or "!quit" ends the demo.
# Everything runs in a network namespace of its own: the agent can reach only loopback.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build-demo -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMERO_BUILD_TESTS=OFF -DMERO_BUILD_BENCH=OFF >/dev/null
cmake --build build-demo --target mero-agent mero-console -j "$(nproc)"

out=$PWD/demo-out
home=$(mktemp -d)
mkdir -p "$out" "$home/appdata" "$home/brenix" "$home/run"

# A free display number for the virtual screen.
display=90
while [ -e "/tmp/.X11-unix/X$display" ] || [ -e "/tmp/.X$display-lock" ]; do display=$((display + 1)); done
Xvfb ":$display" -screen 0 1280x800x24 -noreset -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
trap 'kill $xvfb 2>/dev/null; rm -rf "$home"' EXIT
for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X$display" ] && break; sleep 0.1; done
# Something to look at on the virtual screen.
if command -v xsetroot >/dev/null; then DISPLAY=":$display" xsetroot -solid steelblue || true; fi

echo "Virtual display :$display. The console asks for a screenshot as soon as the agent connects:"
echo "it lands in $out/shot-1.jpg. Type further commands, such as {\"cmd\":\"ping\"}, and press Enter."
tests/harness/netns-run --timeout 86400 bash -c '
  LOCALAPPDATA="$1/appdata" MERO_BRENIX_DIR="$1/brenix" MERO_RUNTIME_DIR="$1/run" DISPLAY=":$2" \
    ./build-demo/src/main/mero-agent 127.0.0.1 25900 &
  exec ./build-demo/tools/console/mero-console --port 25900 --out "$3" --on-connect "{\"cmd\":\"shot\",\"width\":800}"
' demo "$home" "$display" "$out"
