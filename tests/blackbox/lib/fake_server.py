"""A management server played by the test: it speaks the frames itself, so it can misbehave at
any byte."""
import json
import socket
import struct
import time


class FakeServer:
    """A listener on 127.0.0.1; the agent dials it and the test takes each connection."""

    def __init__(self, receive_buffer=None):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if receive_buffer:
            # Set before listening, so accepted connections advertise a small window from the start.
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]

    def accept(self, timeout=15):
        self.sock.settimeout(timeout)
        conn, _ = self.sock.accept()
        conn.settimeout(timeout)
        return Connection(conn)

    def pending(self, wait=0.2):
        """True when the agent dialed again within `wait` seconds."""
        self.sock.settimeout(wait)
        try:
            conn, _ = self.sock.accept()
        except socket.timeout:
            return False
        conn.close()
        return True

    def close(self):
        self.sock.close()


class Connection:
    def __init__(self, sock):
        self.sock = sock

    def read_exactly(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise EOFError("connection ended after %d of %d bytes" % (len(data), n))
            data += chunk
        return data

    def read_frame(self):
        """(kind, payload) of the agent's next frame."""
        kind, length = struct.unpack(">BI", self.read_exactly(5))
        assert kind in (0, 1), kind
        return kind, self.read_exactly(length)

    def next_message(self, key, timeout=15):
        """The next JSON message that has `key`; stream frames and other messages are skipped."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            kind, payload = self.read_frame()
            if kind == 0:
                message = json.loads(payload)
                if key in message:
                    return message
        raise TimeoutError("no message with key " + key)

    def send(self, payload):
        if isinstance(payload, str):
            payload = payload.encode()
        self.sock.sendall(struct.pack(">I", len(payload)) + payload)

    def send_raw(self, data):
        self.sock.sendall(data)

    def reset(self):
        """Ends the connection with a reset instead of an orderly close."""
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.sock.close()

    def close(self):
        """An orderly end: the agent sees the end of the stream (a plain close with the agent's
        unread messages still waiting here would send a reset instead)."""
        self.sock.shutdown(socket.SHUT_WR)
        self.sock.settimeout(10)
        try:
            while self.sock.recv(65536):
                pass
        except OSError:
            pass
        self.sock.close()
