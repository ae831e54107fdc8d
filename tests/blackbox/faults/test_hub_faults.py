"""A shop hub that answers the discovery probe, takes the WebSocket upgrade request and never
answers it: the hub link's handshake limit ends the wait, and the server session beside it never
notices."""
import socket
import threading

import pytest

from fake_server import FakeServer
from mero_blackbox import stop

HUB_PORT = 8790


class SilentHub:
    """127.0.0.1:8790: a shop hub to the probe, a wall to the WebSocket upgrade."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", HUB_PORT))
        self.sock.listen(8)
        self.upgrade = threading.Event()
        self.held = []
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            request = b""
            conn.settimeout(5)
            try:
                while b"\r\n\r\n" not in request:
                    chunk = conn.recv(4096)
                    if not chunk:
                        break
                    request += chunk
            except OSError:
                pass
            if request.startswith(b"GET /health "):
                conn.sendall(b"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nbrenix-hub ok\n")
                conn.close()
            elif request.startswith(b"GET /mero/agent ") and b"Upgrade: websocket" in request:
                self.held.append(conn)  # never answered, never closed
                self.upgrade.set()
            else:
                conn.close()

    def close(self):
        self.sock.close()
        for conn in self.held:
            conn.close()


@pytest.fixture
def server():
    s = FakeServer()
    yield s
    s.close()


def test_hub_that_never_answers_the_websocket_handshake(home, server):
    hub = SilentHub()
    agent = home.start_agent("127.0.0.1", str(server.port))
    try:
        conn = server.accept()
        conn.next_message("hello")
        assert hub.upgrade.wait(30), "the agent never asked the hub for its link"
        # While the hub link hangs in its handshake, the server session goes on untouched.
        for _ in range(3):
            conn.send('{"cmd":"ping"}')
            assert conn.next_message("pong") == {"pong": "here", "detail": ""}
        home.wait_log("Shop hub link: WebSocket handshake with 127.0.0.1:%d timed out after" % HUB_PORT, timeout=30)
        conn.send('{"cmd":"ping"}')
        assert conn.next_message("pong") == {"pong": "here", "detail": ""}
        assert not server.pending()
        assert agent.poll() is None
    finally:
        stop(agent)
        hub.close()
