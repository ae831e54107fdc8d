"""Peers of mero-console for fault tests: the console itself (with its web page), fake agents
that speak the agent's framing by hand, and a bare WebSocket page client."""
import base64
import json
import os
import re
import socket
import struct
import tempfile
import time

from mero_blackbox import PumpedProcess, require_netns

# The sanitizer build runs several times slower and keeps freed blocks in a quarantine (256 MiB
# by default) before reusing them; bounds on CPU and memory allow for that there.
SANITIZED = os.environ.get("MERO_SANITIZED") == "1"
CPU_FACTOR = 5 if SANITIZED else 1
QUARANTINE_KIB = 256 * 1024 if SANITIZED else 0


class ConsoleUnderTest(PumpedProcess):
    """mero-console on free loopback ports, with its web page unless web is false; extra_env for
    test settings, args for more options."""

    def __init__(self, extra_env=None, wrap=(), args=(), web=True):
        require_netns()
        self.out = tempfile.mkdtemp(prefix="mero-console-faults-")
        self.token = base64.b16encode(os.urandom(16)).decode().lower()
        token_file = os.path.join(tempfile.mkdtemp(prefix="mero-console-token-"), "token")
        with open(token_file, "w") as f:
            f.write(self.token + "\n")
        args = [*wrap, os.environ["MERO_CONSOLE"], "--port", "0", "--out", self.out, *args] + (
            ["--web", "127.0.0.1:0", "--token-file", token_file] if web else [])
        if extra_env:
            os.environ.update(extra_env)
        try:
            super().__init__(args, "listening on 127.0.0.1:", "console")
        finally:
            for key in extra_env or {}:
                os.environ.pop(key, None)
        self.port = int(self.first_event.rsplit(":", 1)[1])
        if web:
            page = self.wait_event("web page at http://127.0.0.1:")
            self.web_port = int(re.search(r":(\d+)/", page).group(1))

    def rss_kib(self):
        with open("/proc/%d/status" % self.proc.pid) as f:
            return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))

    def cpu_seconds(self):
        with open("/proc/%d/stat" % self.proc.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def alive(self):
        return self.proc.poll() is None


def hello(device_id, **extra):
    message = {"hello": 1, "os": "windows", "model": "Fake till", "id": device_id, "android": "", "version": "10.0",
               "lan": "127.0.0.1", "w": 800, "h": 600, "canTouch": True, "canInstall": True, "canStream": True,
               "canScan": True, "agentVersion": "0.4.2", "canUsb": True, "usbCapabilities": []}
    message.update(extra)
    return json.dumps(message, separators=(",", ":"))


class FakeAgent:
    """One agent connection spoken by hand: kind-tagged frames out, length-prefixed commands in."""

    def __init__(self, port, source="127.0.0.1"):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10, source_address=(source, 0))
        self.buffer = b""

    def send_frame(self, kind, payload):
        if isinstance(payload, str):
            payload = payload.encode()
        self.sock.settimeout(30)
        self.sock.sendall(struct.pack(">BI", kind, len(payload)) + payload)

    def send_json(self, text):
        self.send_frame(0, text)

    def next_command(self, timeout=10):
        """The next command's JSON, or None when the console closed the connection."""
        self.sock.settimeout(timeout)
        while True:
            if len(self.buffer) >= 4:
                (n,) = struct.unpack(">I", self.buffer[:4])
                if len(self.buffer) >= 4 + n:
                    payload, self.buffer = self.buffer[4:4 + n], self.buffer[4 + n:]
                    return json.loads(payload)
            data = self.sock.recv(65536)
            if not data:
                return None
            self.buffer += data

    def answer_pings(self, timeout):
        """Answers every ping until the time is up; returns the other commands seen."""
        seen = []
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                command = self.next_command(timeout=max(0.01, deadline - time.monotonic()))
            except socket.timeout:
                break
            if command is None:
                raise AssertionError("the console closed a live agent's connection")
            if command.get("cmd") == "ping":
                self.send_json('{"pong":"here","detail":""}')
            else:
                seen.append(command)
        return seen

    def closed_by_console(self, timeout=10):
        """Reads (and ignores) commands until the console closes the connection."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                if self.next_command(timeout=max(0.01, deadline - time.monotonic())) is None:
                    return True
            except socket.timeout:
                return False
            except ConnectionResetError:
                return True
        return False

    def close(self):
        self.sock.close()


class PageClient:
    """The console's WebSocket as its page opens it, spoken by hand (server frames are never
    masked, so reading them needs no library)."""

    def __init__(self, console, receive_buffer=None):
        web_port = console.web_port
        self.sock = socket.socket()
        if receive_buffer:  # set before connecting, so that the window stays that small
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        self.sock.settimeout(10)
        self.sock.connect(("127.0.0.1", web_port))
        host = "127.0.0.1:%d" % web_port
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall(("GET /ws HTTP/1.1\r\nHost: %s\r\nOrigin: http://%s\r\nUpgrade: websocket\r\n"
                           "Connection: Upgrade\r\nSec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n"
                           "Cookie: mero_console_token_%d=%s\r\n\r\n"
                           % (host, host, key, web_port, console.token)).encode())
        self.buffer = b""
        while b"\r\n\r\n" not in self.buffer:
            self.buffer += self.sock.recv(4096)
        head, self.buffer = self.buffer.split(b"\r\n\r\n", 1)
        self.table = {}
        self.table_bytes = 0  # what the console sent of its agents table
        assert head.startswith(b"HTTP/1.1 101"), head

    def _read(self, n):
        while len(self.buffer) < n:
            data = self.sock.recv(1 << 20)
            if not data:
                raise EOFError
            self.buffer += data
        out, self.buffer = self.buffer[:n], self.buffer[n:]
        return out

    def next_frame(self, timeout=10):
        """(opcode, payload) of the next whole message (fragments joined); EOFError when the
        console closed."""
        self.sock.settimeout(timeout)
        opcode = None
        payload = b""
        while True:
            b0, b1 = self._read(2)
            n = b1 & 0x7F
            if n == 126:
                (n,) = struct.unpack(">H", self._read(2))
            elif n == 127:
                (n,) = struct.unpack(">Q", self._read(8))
            if opcode is None or (b0 & 0x0F) != 0:
                opcode = b0 & 0x0F
            payload += self._read(n)
            if b0 & 0x80:
                return opcode, payload

    def next_message(self, type_, timeout=10, where=lambda m: True):
        """The next message of the type that matches. For "agents", the page's whole table as it
        stands after the next message that changes it ("agents" itself, or "rows")."""
        deadline = time.monotonic() + timeout
        while True:
            opcode, payload = self.next_frame(timeout=max(0.01, deadline - time.monotonic()))
            if opcode == 1:
                message = json.loads(payload)
                if message.get("type") in ("agents", "rows"):
                    self.table_bytes += len(payload)
                if message.get("type") == "agents":
                    self.table = {a["agent"]: a for a in message["agents"]}
                elif message.get("type") == "rows":
                    for number in message["gone"]:
                        self.table.pop(number, None)
                    self.table.update({a["agent"]: a for a in message["rows"]})
                    if type_ == "agents":
                        message = {"type": "agents", "agents": [self.table[n] for n in sorted(self.table)]}
                if message.get("type") == type_ and where(message):
                    return message

    def send(self, message):
        payload = json.dumps(message).encode()
        mask = os.urandom(4)
        header = bytes([0x81]) + (bytes([0x80 | len(payload)]) if len(payload) < 126
                                  else bytes([0x80 | 126]) + struct.pack(">H", len(payload)))
        self.sock.sendall(header + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))

    def close(self):
        self.sock.close()


def agent_row(agents_message, number):
    return next((a for a in agents_message["agents"] if a["agent"] == number), None)
