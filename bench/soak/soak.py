#!/usr/bin/env python3
"""Soak run of the built agent: it streams H.264 from a private Xvfb whose picture keeps
changing, answers a ping every second and "usb_list" every 5 seconds, is cut off and dialed back
every minute, and has a raw client bridge bound, used and unbound every 10 seconds. Once a
minute it prints the agent's resident memory, thread count and open descriptors, with what the
server saw. Figures only: it asserts nothing but that the agent keeps answering.

Run it inside a network namespace of its own, for example:

  tests/harness/netns-run --timeout 2000 nice -n 19 python3 bench/soak/soak.py \\
      --agent build-test/src/main/mero-agent --relay build-test/tools/relay/mero-relay --minutes 30
"""
import argparse
import json
import os
import queue
import socket
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "blackbox", "lib"))

from fake_server import FakeServer  # noqa: E402
from mero_blackbox import AgentHome, require_netns, stop  # noqa: E402
from mero_xvfb import Xvfb  # noqa: E402


def proc_figures(pid):
    status = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key, _, value = line.partition(":")
            status[key] = value.strip()
    rss_kib = int(status["VmRSS"].split()[0])
    return rss_kib, int(status["Threads"]), len(os.listdir("/proc/%d/fd" % pid))


class Session:
    """One server connection: a reader thread counts what arrives and queues the messages."""

    def __init__(self, conn, totals):
        self.conn = conn
        self.totals = totals
        self.messages = queue.Queue()
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        try:
            while True:
                kind, payload = self.conn.read_frame()
                if kind == 1:
                    self.totals["pictures"] += 1
                    self.totals["stream_bytes"] += len(payload)
                    continue
                message = json.loads(payload)
                for key in ("pong", "usbList", "usbStatus", "hello"):
                    if key in message:
                        self.totals[key] += 1
                self.messages.put(message)
        except (EOFError, OSError, ValueError) as e:
            if not isinstance(e, (EOFError, OSError)):
                print("unreadable message: %r" % (e,), flush=True)

    def wait(self, key, predicate=lambda m: True, timeout=15):
        deadline = time.monotonic() + timeout
        while True:
            message = self.messages.get(timeout=max(0.01, deadline - time.monotonic()))
            if key in message and predicate(message[key]):
                return message[key]

    def send(self, command):
        self.conn.send(json.dumps(command))

    def end(self):
        """Hangs up in order; the reader thread takes what is still coming until the agent's end."""
        self.conn.sock.shutdown(socket.SHUT_WR)
        self.thread.join(timeout=10)
        self.conn.sock.close()


def exercise_bridge(session, relay_port, relay_peer, round_number):
    """Binds a raw client bridge, moves 64 KiB each way through it and the relay, unbinds it."""
    bridge = "soak-%d" % round_number
    session.send({"cmd": "usb_bind", "bridgeId": bridge, "mode": "raw", "role": "client", "deviceId": "1-1",
                  "relayHost": "127.0.0.1", "relayPort": relay_port, "token": "soak-pairing-token", "localPort": 0})
    active = session.wait("usbStatus", lambda s: s["bridgeId"] == bridge and s["state"] == "active")
    port = int(active["localEndpoint"].rsplit(":", 1)[1])
    host = relay_peer(bridge)
    app = socket.create_connection(("127.0.0.1", port), timeout=15)
    block = os.urandom(65536)
    assert host.recv(3) == b"OK\n"
    app.sendall(block)
    got = b""
    while len(got) < len(block):
        got += host.recv(65536)
    host.sendall(got)
    back = b""
    while len(back) < len(block):
        back += app.recv(65536)
    assert back == block
    app.close()
    host.close()
    session.send({"cmd": "usb_unbind", "bridgeId": bridge})
    session.wait("usbStatus", lambda s: s["bridgeId"] == bridge and s["state"] == "stopped")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--agent", required=True)
    parser.add_argument("--relay", required=True)
    parser.add_argument("--minutes", type=float, default=30)
    parser.add_argument("--reconnect-seconds", type=float, default=60)
    parser.add_argument("--bridge-seconds", type=float, default=10)
    parser.add_argument("--report-seconds", type=float, default=60)
    args = parser.parse_args()
    require_netns()

    import subprocess
    relay_proc = subprocess.Popen([args.relay, "--port", "0"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    relay_port = int(relay_proc.stdout.readline().decode().rsplit(":", 1)[1])

    def relay_peer(bridge):
        s = socket.create_connection(("127.0.0.1", relay_port), timeout=15)
        s.sendall(("MERO-USB-V1 %s host soak-pairing-token\n" % bridge).encode())
        return s

    xvfb = Xvfb("1024x768x24")
    painting = threading.Event()

    def paint():  # a picture that changes twice a second, so the stream never idles
        colours = ["#3366cc", "#cc6633", "#33cc66", "#cccc33"]
        i = 0
        while not painting.wait(0.5):
            xvfb.run("xsetroot", "-solid", colours[i % len(colours)])
            i += 1

    painter = threading.Thread(target=paint, daemon=True)
    painter.start()

    home = AgentHome()
    server = FakeServer()
    agent = home.start_agent("127.0.0.1", str(server.port), executable=args.agent,
                             extra_env={"DISPLAY": xvfb.display})
    totals = {"pictures": 0, "stream_bytes": 0, "pong": 0, "usbList": 0, "usbStatus": 0, "hello": 0}
    start = time.monotonic()
    end = start + args.minutes * 60
    print("minute  rss_MiB  threads  fds  sessions  pictures  stream_MiB  pongs  usb_lists  bridges", flush=True)

    def report(bridges):
        rss_kib, threads, fds = proc_figures(agent.pid)
        print("%6.1f  %7.1f  %7d  %3d  %8d  %8d  %10.1f  %5d  %9d  %7d" % (
            (time.monotonic() - start) / 60, rss_kib / 1024, threads, fds, totals["hello"], totals["pictures"],
            totals["stream_bytes"] / 1048576, totals["pong"], totals["usbList"], bridges), flush=True)

    bridges = 0
    failures = 0
    try:
        while time.monotonic() < end:
            session = Session(server.accept(timeout=30), totals)
            session.wait("hello")
            session.send({"cmd": "start", "width": 1024, "bitrate": 2000000})
            session_end = min(end, time.monotonic() + args.reconnect_seconds)
            next_ping = next_list = time.monotonic()
            next_bridge = time.monotonic() + args.bridge_seconds
            next_report = start + args.report_seconds * (1 + int((time.monotonic() - start) // args.report_seconds))
            while time.monotonic() < session_end:
                now = time.monotonic()
                if now >= next_ping:
                    session.send({"cmd": "ping"})
                    next_ping += 1
                if now >= next_list:
                    session.send({"cmd": "usb_list"})
                    next_list += 5
                if now >= next_bridge:
                    try:
                        exercise_bridge(session, relay_port, relay_peer, bridges)
                        bridges += 1
                    except (AssertionError, OSError, queue.Empty) as e:
                        failures += 1
                        print("bridge round failed: %r" % (e,), flush=True)
                    next_bridge += args.bridge_seconds
                if now >= next_report:
                    report(bridges)
                    next_report += args.report_seconds
                time.sleep(0.05)
            session.end()
        report(bridges)
        if agent.poll() is not None:
            print("the agent exited with status %d" % agent.returncode, flush=True)
            return 1
        print("bridge rounds failed: %d" % failures, flush=True)
        return 0 if failures == 0 else 1
    finally:
        stop(agent)
        server.close()
        painting.set()
        painter.join()
        xvfb.close()
        relay_proc.terminate()
        relay_proc.wait()
        home.cleanup()


if __name__ == "__main__":
    sys.exit(main())
