"""A relay that drops the bridge in the middle of a 64 MiB transfer: the agent's raw client
bridge ends that local connection, stays up, joins the next local connection through a new relay
connection, and its counters agree with what both ends really moved."""
import json
import socket
import struct
import threading

from fake_server import FakeServer
from mero_blackbox import stop

MIB = 1024 * 1024


class DroppingRelay:
    """Takes the agent's client handshake and answers OK; the first connection is reset after
    `drop_after` bytes, later ones are served to their end. Counts what it read and wrote."""

    def __init__(self, drop_after):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4)
        self.port = self.sock.getsockname()[1]
        self.drop_after = drop_after
        self.received = 0
        self.sent = 0
        self.lines = []

    def _handshake(self, conn):
        line = b""
        while not line.endswith(b"\n"):
            chunk = conn.recv(1)
            assert chunk, "no handshake"
            line += chunk
        self.lines.append(line.decode())
        conn.sendall(b"OK\n")

    def serve_dropping(self, answer):
        conn, _ = self.sock.accept()
        self._handshake(conn)
        while self.received < self.drop_after:
            data = conn.recv(65536)
            assert data
            self.received += len(data)
        conn.sendall(answer)
        self.sent += len(answer)
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        conn.close()

    def serve_whole(self, answer):
        conn, _ = self.sock.accept()
        self._handshake(conn)
        while True:
            data = conn.recv(65536)
            if not data:
                break
            self.received += len(data)
        conn.sendall(answer)
        self.sent += len(answer)
        conn.close()

    def close(self):
        self.sock.close()


def status(conn, state):
    while True:
        message = conn.next_message("usbStatus", timeout=30)["usbStatus"]
        if message["state"] == state:
            return message


def send_all_until_refused(sock, total):
    sent = 0
    block = bytes(range(256)) * 256
    try:
        while sent < total:
            sent += sock.send(block[:min(len(block), total - sent)])
    except OSError:
        pass
    return sent


def read_to_end(sock):
    data = b""
    try:
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                break
            data += chunk
    except OSError:
        pass
    return data


def test_relay_drop_in_the_middle_of_a_64_mib_transfer(home):
    server = FakeServer()
    relay = DroppingRelay(drop_after=20 * MIB)
    agent = home.start_agent("127.0.0.1", str(server.port))
    try:
        conn = server.accept()
        conn.next_message("hello")
        conn.send(json.dumps({"cmd": "usb_bind", "bridgeId": "big", "mode": "raw", "role": "client",
                              "deviceId": "1-1", "relayHost": "127.0.0.1", "relayPort": relay.port,
                              "token": "t", "localPort": 0}))
        endpoint = status(conn, "active")["localEndpoint"]
        port = int(endpoint.rsplit(":", 1)[1])

        # First transfer: 64 MiB towards the relay, which drops the bridge after 20 MiB.
        dropper = threading.Thread(target=relay.serve_dropping, args=(b"r" * 1000,))
        dropper.start()
        app = socket.create_connection(("127.0.0.1", port), timeout=30)
        app_sent = send_all_until_refused(app, 64 * MIB)
        dropper.join(timeout=30)
        got_back = read_to_end(app)
        app.close()
        assert 20 * MIB <= app_sent < 64 * MIB
        assert got_back in (b"", b"r" * 1000)  # the reset may overtake the answer

        # The bridge is still there: the next local connection gets a new relay connection.
        whole = threading.Thread(target=relay.serve_whole, args=(b"s" * 10,))
        whole.start()
        app = socket.create_connection(("127.0.0.1", port), timeout=30)
        app.sendall(b"x" * MIB)
        app.shutdown(socket.SHUT_WR)
        assert read_to_end(app) == b"s" * 10
        app.close()
        whole.join(timeout=30)
        app_sent += MIB
        assert relay.lines == ["MERO-USB-V1 big client t\n"] * 2

        conn.send('{"cmd":"usb_unbind","bridgeId":"big"}')
        stopped = status(conn, "stopped")
        # Counted as moved by the bridge: no more than the application sent, no less than the
        # relay read; everything the relay wrote that reached the application.
        assert relay.received <= stopped["bytesTx"] <= app_sent
        assert 10 + len(got_back) <= stopped["bytesRx"] <= relay.sent
        assert agent.poll() is None
    finally:
        stop(agent)
        relay.close()
        server.close()
