#!/usr/bin/env bash
# The main job: installs what is missing, builds, starts a virtual display with a small demo
# screen (tools/console/demo_screen.tcl) and runs the agent against the management console, whose web page shows the agent's
# screen live and drives it. The line "Open http://127.0.0.1:8080/?token=..." tells where the page
# is; the token in it (made afresh for each run) lets the browser in.
# The console also takes commands typed as JSON lines, for example
#   {"cmd":"ping"}    {"cmd":"shot","width":800}    {"cmd":"diag"}
# Screenshots land in ./demo-out. Ctrl-D or "!quit" ends the demo.
# Everything runs in a network namespace of its own: the agent can reach only loopback. The
# page's port is forwarded out of it to 127.0.0.1 of this machine (through a unix socket).
#
# With MERO_AGENT and MERO_CONSOLE naming built programs, nothing is installed or built (the
# tests run the demo this way); MERO_DEMO_OUT moves the output folder, MERO_DEMO_WEB_PORT the
# page's port (8080).
set -euo pipefail
cd "$(dirname "$0")/.."

if [ -z "${MERO_AGENT:-}" ] || [ -z "${MERO_CONSOLE:-}" ]; then
  bash scripts/install-deps.sh
  # A test build (the "demo" preset): the demo moves the agent's folders with the test settings.
  cmake --preset demo >/dev/null
  cmake --build --preset demo --target mero-agent mero-console -j "$(nproc)"
  MERO_AGENT=$PWD/build-demo/src/main/mero-agent
  MERO_CONSOLE=$PWD/build-demo/tools/console/mero-console
fi

out=${MERO_DEMO_OUT:-$PWD/demo-out}
web_port=${MERO_DEMO_WEB_PORT:-8080}
home=$(mktemp -d)
mkdir -p "$out" "$home/appdata" "$home/brenix" "$home/run"
# The page's access token: 128 random bits, in a file only this user can read.
(umask 077 && od -An -N16 -tx1 /dev/urandom | tr -d " \n" >"$home/web-token")
helpers=()
cleanup() {
  for pid in "${helpers[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${helpers[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$home"
}
trap cleanup EXIT

# The page, forwarded from the namespace's 127.0.0.1:8080 to this machine's 127.0.0.1.
socat TCP-LISTEN:"$web_port",bind=127.0.0.1,reuseaddr,fork UNIX-CONNECT:"$home/web.sock" 2>/dev/null &
helpers+=($!)
sleep 0.2
if ! kill -0 "${helpers[-1]}" 2>/dev/null; then
  echo "demo: port $web_port of 127.0.0.1 is taken; set MERO_DEMO_WEB_PORT to a free one" >&2
  exit 1
fi

# Everything else runs inside the namespace, the virtual screen too: its socket folder there is
# private, so the agent meets only this screen and nothing outside sees or touches it.
tests/harness/netns-run --timeout 86400 bash -c '
  home=$1 out=$2 agent_bin=$3 console_bin=$4 web_port=$5
  token=$(cat "$home/web-token")  # not on a command line, where every local user could read it
  # The virtual screen, on a display number Xvfb picks itself and writes to a file.
  Xvfb -displayfd 3 -screen 0 1280x800x24 -noreset -nolisten tcp 3>"$home/display" >/dev/null 2>&1 &
  display=
  for _ in $(seq 100); do
    display=$(tr -d "[:space:]" <"$home/display")
    [ -n "$display" ] && break
    sleep 0.1
  done
  if [ -z "$display" ]; then echo "demo: Xvfb did not start" >&2; exit 1; fi
  export DISPLAY=":$display"
  # Something to look at and drive on the virtual screen: buttons that count their clicks and a
  # text field that shows what was typed (its actions also go to demo-screen.log in the output folder).
  xsetroot -solid steelblue || true
  wish tools/console/demo_screen.tcl >"$out/demo-screen.log" 2>/dev/null &
  # The first screenshot should show it: wait (up to 5 s) until it has told where its widgets are.
  for _ in $(seq 50); do
    grep -q "^place field" "$out/demo-screen.log" 2>/dev/null && break
    sleep 0.1
  done

  echo "Virtual display $DISPLAY. Open http://127.0.0.1:$web_port/?token=$token in a browser on this machine"
  echo "to see and drive the agent. Commands typed here as JSON lines, such as {\"cmd\":\"ping\"}, go to the agent"
  echo "too; screenshots land in $out as shot-N.jpg."
  LOCALAPPDATA="$home/appdata" MERO_BRENIX_DIR="$home/brenix" MERO_RUNTIME_DIR="$home/run" \
    "$agent_bin" 127.0.0.1 25900 &
  agent=$!
  socat UNIX-LISTEN:"$home/web.sock",fork TCP:127.0.0.1:8080 2>/dev/null &
  forward=$!
  "$console_bin" --port 25900 --web 127.0.0.1:8080 --token-file "$home/web-token" --out "$out" \
    --on-connect "{\"cmd\":\"shot\",\"width\":800}"
  status=$?
  kill "$agent" "$forward" 2>/dev/null
  exit $status
' demo "$home" "$out" "$MERO_AGENT" "$MERO_CONSOLE" "$web_port"
