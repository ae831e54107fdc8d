#!/usr/bin/env python3
"""Memory of mero-console with many agents streaming JPEG to one page: 50 fake agents (by
default) each stream a 1280x720 JPEG picture 10 times a second once the page watches them; one
page watches all of them and reads as fast as it can. Every 30 seconds it prints the console's
resident memory (and its peak), its CPU time, and what the page received. Figures only.

Run it inside a network namespace of its own, for example:

  tests/harness/netns-run --timeout 900 python3 bench/console/console_memory.py \\
      --console build-test/tools/console/mero-console --agents 50 --minutes 5
"""
import argparse
import os
import re
import select
import struct
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "blackbox", "lib"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "blackbox", "console_faults"))

from console_peers import ConsoleUnderTest, FakeAgent, PageClient, hello  # noqa: E402


def test_picture(folder):
    path = os.path.join(folder, "picture.jpg")
    subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=1280x720:rate=1",
                    "-frames:v", "1", "-q:v", "5", path], check=True)
    with open(path, "rb") as f:
        return f.read()


def status(pid):
    with open("/proc/%d/status" % pid) as f:
        text = f.read()
    return {key: int(re.search(key + r":\s+(\d+)", text).group(1)) for key in ("VmRSS", "VmHWM")}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--console", required=True)
    parser.add_argument("--agents", type=int, default=50)
    parser.add_argument("--minutes", type=float, default=5)
    parser.add_argument("--fps", type=float, default=10)
    args = parser.parse_args()
    os.environ["MERO_CONSOLE"] = os.path.abspath(args.console)

    picture = test_picture(tempfile.mkdtemp(prefix="mero-bench-console-"))
    console = ConsoleUnderTest()
    threading.Thread(target=lambda: [console.next_line(timeout=1e9) for _ in iter(int, 1)], daemon=True).start()
    agents = []
    for i in range(args.agents):
        agent = FakeAgent(console.port)
        agent.send_json(hello("bench-till-%d" % i))
        agent.streaming = False
        agents.append(agent)
    page = PageClient(console)
    for number in range(1, args.agents + 1):
        page.send({"type": "watch", "agent": number, "codec": "jpeg", "width": 1280, "bitrate": 2000000})

    received = {"pictures": 0, "bytes": 0, "notices": 0}

    def read_page():
        while True:
            try:
                opcode, payload = page.next_frame(timeout=60)
            except (EOFError, OSError):  # the console has ended
                return
            if opcode == 2:
                received["pictures"] += 1
                received["bytes"] += len(payload)
            elif opcode == 1 and b'"type":"notice"' in payload:
                received["notices"] += 1

    def read_commands():
        by_socket = {agent.sock: agent for agent in agents}
        while True:
            ready, _, _ = select.select(list(by_socket), [], [], 1)
            for sock in ready:
                agent = by_socket[sock]
                data = sock.recv(65536)
                agent.buffer += data
                while len(agent.buffer) >= 4:
                    (n,) = struct.unpack(">I", agent.buffer[:4])
                    if len(agent.buffer) < 4 + n:
                        break
                    command, agent.buffer = agent.buffer[4:4 + n], agent.buffer[4 + n:]
                    if b'"cmd":"start"' in command:
                        agent.streaming = True
                    elif b'"cmd":"stop"' in command:
                        agent.streaming = False
                    elif b'"cmd":"ping"' in command:
                        agent.send_json('{"pong":"here","detail":""}')

    threading.Thread(target=read_page, daemon=True).start()
    threading.Thread(target=read_commands, daemon=True).start()

    frame = struct.pack(">BI", 1, len(picture)) + picture
    start = time.monotonic()
    next_report = start + 30
    sent = 0
    period = 1.0 / args.fps
    print("%d agents, JPEG of %d bytes at %.0f pictures/s each; console pid %d" %
          (args.agents, len(picture), args.fps, console.proc.pid), flush=True)
    print("minute  RSS MiB  peak MiB  CPU s  sent/s  page pictures/s  page MiB/s  dropped notices", flush=True)
    last = (start, 0, 0, 0)

    def report(now):
        figures = status(console.proc.pid)
        t0, sent0, pictures0, bytes0 = last
        span = max(0.001, now - t0)
        print("%6.1f  %7.1f  %8.1f  %5.1f  %6.0f  %15.0f  %10.1f  %15d" % (
            (now - start) / 60, figures["VmRSS"] / 1024, figures["VmHWM"] / 1024, console.cpu_seconds(),
            (sent - sent0) / span, (received["pictures"] - pictures0) / span,
            (received["bytes"] - bytes0) / span / 1048576, received["notices"]), flush=True)
        return (now, sent, received["pictures"], received["bytes"])

    while time.monotonic() - start < args.minutes * 60:
        cycle = time.monotonic()
        for agent in agents:
            if agent.streaming:
                agent.sock.sendall(frame)
                sent += 1
        now = time.monotonic()
        if now >= next_report:
            last = report(now)
            next_report += 30
        time.sleep(max(0.0, period - (time.monotonic() - cycle)))
    if time.monotonic() - last[0] > 1:
        report(time.monotonic())
    console.close()


if __name__ == "__main__":
    main()
