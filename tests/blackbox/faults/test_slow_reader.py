"""A server that stops reading while the agent streams: the stream worker waits inside a frame
with the writer lock held, and the pongs wait for it. Once the server reads again every frame
arrives whole and every pong comes; when the server goes, the session ends cleanly and the old
stream does not follow the agent to its next connection."""
import os
import random
import socket
import struct
import threading
import time

import pytest

from fake_server import FakeServer
from mero_blackbox import require_netns, stop
from mero_xvfb import Xvfb

PINGS = 5


@pytest.fixture
def noisy_display(home):
    """A screen of random pixels that changes every 100 ms, so each stream picture is large."""
    require_netns()
    x = Xvfb("1280x720x24")
    bitmaps = []
    for i in range(2):
        path = os.path.join(home.root, "noise-%d.xbm" % i)
        rng = random.Random(i)
        values = ["0x%02x" % rng.randrange(256) for _ in range(128 * 128 // 8)]
        rows = ",\n".join(", ".join(values[i:i + 12]) for i in range(0, len(values), 12))
        with open(path, "w") as f:
            f.write("#define n_width 128\n#define n_height 128\nstatic unsigned char n_bits[] = {\n%s};\n" % rows)
        bitmaps.append(path)
    done = threading.Event()

    def paint():
        i = 0
        while not done.wait(0.1):
            x.run("xsetroot", "-bitmap", bitmaps[i % 2], "-fg", "white", "-bg", "black")
            i += 1

    painter = threading.Thread(target=paint, daemon=True)
    painter.start()
    yield x
    done.set()
    painter.join()
    x.close()


def slow_frames(conn, chunk=4096, pause=0.002):
    """Yields (kind, payload) while reading at about 2 MB/s."""
    buffer = b""
    while True:
        while True:
            if len(buffer) >= 5:
                kind, length = struct.unpack(">BI", buffer[:5])
                if len(buffer) >= 5 + length:
                    break
            data = conn.sock.recv(chunk)
            assert data, "the agent closed the connection"
            buffer += data
            time.sleep(pause)
        assert kind in (0, 1), kind
        yield kind, buffer[5:5 + length]
        buffer = buffer[5 + length:]


def test_slow_reader_holds_the_writer_lock_without_deadlock(home, noisy_display):
    server = FakeServer(receive_buffer=8192)
    agent = home.start_agent("127.0.0.1", str(server.port), extra_env={"DISPLAY": noisy_display.display})
    try:
        conn = server.accept()
        conn.next_message("hello")
        conn.send('{"cmd":"start","codec":"jpeg","width":1280}')
        home.wait_log("Screen streaming thread started (JPEG)")
        frames = slow_frames(conn)
        while next(frames)[0] != 1:  # the stream is producing pictures
            pass
        time.sleep(1.5)  # not reading: the agent's socket fills up inside a stream frame
        for _ in range(PINGS):
            conn.send('{"cmd":"ping"}')
        time.sleep(1)

        pongs = pictures = 0
        for kind, payload in frames:
            if kind == 1:
                pictures += 1
            elif b'"pong"' in payload:
                assert pictures >= 1  # the pongs waited behind the stream picture in progress
                assert payload == b'{"pong":"here","detail":""}'
                pongs += 1
                if pongs == PINGS:
                    break

        # The server goes while the stream worker is blocked again.
        time.sleep(1)
        conn.reset()
        # Whichever side meets the reset first ends the session: the reader reports the error, or the
        # blocked writer gives the connection up and the reader then sees it closed.
        home.wait_log_any(["Connection error: ", "Server closed connection"])

        again = server.accept()
        again.next_message("hello")
        again.send('{"cmd":"ping"}')
        assert again.next_message("pong") == {"pong": "here", "detail": ""}
        # The old stream ended with its connection: no stream picture arrives here unasked.
        again.sock.settimeout(1.0)
        with pytest.raises(socket.timeout):
            while True:
                kind, _ = again.read_frame()
                assert kind == 0
        assert agent.poll() is None
    finally:
        stop(agent)
        server.close()
