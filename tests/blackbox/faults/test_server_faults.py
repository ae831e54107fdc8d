"""The built agent against a management server that misbehaves: resets and closes at awkward
bytes, silence, a slow reader, instant hang-ups and floods of malformed frames. Each time the
agent must end at most the one session, log why, and come back."""
import json
import struct
import time

import pytest

from fake_server import FakeServer
from mero_blackbox import stop

PONG = {"pong": "here", "detail": ""}


@pytest.fixture
def server():
    s = FakeServer()
    yield s
    s.close()


def start(home, server, **env):
    return home.start_agent("127.0.0.1", str(server.port), extra_env=env)


def ping(conn):
    conn.send('{"cmd":"ping"}')
    assert conn.next_message("pong") == PONG


PING_FRAME = struct.pack(">I", 14) + b'{"cmd":"ping"}'


@pytest.mark.parametrize("cut, end, log_line", [
    # Inside the payload: the reset or the early end is a connection error.
    (PING_FRAME[:9], "reset", "Connection error: "),
    (PING_FRAME[:9], "close", "Connection error: failed to fill whole buffer"),
    # Inside the length: an early end is an ordinary close.
    (PING_FRAME[:2], "close", "Server closed connection"),
    (PING_FRAME[:2], "reset", "Connection error: "),
])
def test_connection_ending_inside_a_frame(home, server, cut, end, log_line):
    agent = start(home, server)
    try:
        conn = server.accept()
        conn.next_message("hello")
        conn.send_raw(cut)
        time.sleep(0.1)
        conn.reset() if end == "reset" else conn.close()
        home.wait_log(log_line)
        # The next session starts clean: the bytes of the cut frame are gone.
        again = server.accept()
        again.next_message("hello")
        ping(again)
        assert agent.poll() is None
    finally:
        stop(agent)


def test_silent_server_keeps_the_session(home, server):
    # A read time-out of 50 ms stands in for 15 s: two seconds of silence are 40 quiet periods.
    agent = start(home, server, MERO_SERVER_READ_TIMEOUT_MS="50")
    try:
        conn = server.accept()
        conn.next_message("hello")
        time.sleep(2)
        ping(conn)
        # Silence in the middle of a frame: the bytes already read are kept.
        conn.send_raw(PING_FRAME[:3])
        time.sleep(1)
        conn.send_raw(PING_FRAME[3:10])
        time.sleep(1)
        conn.send_raw(PING_FRAME[10:])
        assert conn.next_message("pong") == PONG
        assert not server.pending()
        log = home.log_text()
        assert "Connection error" not in log and "Server closed connection" not in log
    finally:
        stop(agent)


def test_server_that_hangs_up_at_once(home, server):
    agent = start(home, server)
    try:
        for _ in range(3):
            server.accept().close()
        conn = server.accept()
        conn.next_message("hello")
        ping(conn)
        log = home.log_text()
        assert log.count("Dialing out to 127.0.0.1:%d" % server.port) == 4
    finally:
        stop(agent)


MALFORMED = [
    b"not json",
    b"\xff\xfe\x00\x01",
    b'{"cmd":"Ping"}',
    b'{"cmd":"tap","x":1.5,"y":2}',
    b"[" * 200,
    b'{"cmd":"ping","cmd":"ping"}',
    b'{"cmd":"usb_bind","bridgeId":"b","relayPort":99999}',
    b'{"cmd":"netscan","ports":[1,2,"x"]}',
    b'{"cmd":"type","text":"\\ud800"}',
    b'{"cmd":"start","width":-1}',
    b"{}",
    b"null",
    b" ",
]


def test_a_thousand_malformed_frames_in_a_row(home, server):
    agent = start(home, server)
    try:
        conn = server.accept()
        conn.next_message("hello")
        frames = [MALFORMED[i % len(MALFORMED)] for i in range(1000)]
        conn.send_raw(b"".join(struct.pack(">I", len(f)) + f for f in frames))
        ping(conn)
        assert home.log_text().count("Unknown or malformed command: ") == 1000
        assert not server.pending()
        assert "Connection error" not in home.log_text()
    finally:
        stop(agent)
