"""The built agent and mero-hub on 127.0.0.1: discovery, the hub hello, watching-only commands and
a stream beside the server's, inside a network namespace of its own."""
import json
import os
import time

import pytest

from mero_blackbox import require_netns, stop
from mero_hub import Hub
from mero_fixtures import ordered_pairs
from mero_xvfb import Xvfb, probe

WIDTH, HEIGHT = 1280, 720
HELLO_KEYS = ["hello", "os", "model", "id", "android", "version", "lan", "w", "h", "canTouch", "canInstall",
              "canStream", "canScan", "agentVersion", "canUsb", "usbCapabilities"]


@pytest.fixture
def xvfb():
    require_netns()
    x = Xvfb("%dx%dx24" % (WIDTH, HEIGHT))
    x.run("xsetroot", "-solid", "#3366cc")
    yield x
    x.close()


@pytest.fixture
def hub(home):
    h = Hub(os.path.join(home.root, "hub-out"))
    yield h
    h.close()


def test_local_hub_watches_beside_the_server(home, console, xvfb, hub):
    agent = home.start_agent("127.0.0.1", str(console.port), extra_env={"DISPLAY": xvfb.display})
    try:
        _, server_hello = console.next_message("hello")
        connected = hub.wait_event("agent connected")
        assert connected.endswith("request headers: Host, Upgrade, Connection, Sec-WebSocket-Key, "
                                  "Sec-WebSocket-Version")
        line = hub.next_line()
        assert [k for k, _ in ordered_pairs(line)] == HELLO_KEYS
        hello = json.loads(line)
        assert {k: hello[k] for k in ("canTouch", "canInstall", "canStream", "canScan", "canUsb",
                                      "usbCapabilities")} == {
            "canTouch": False, "canInstall": False, "canStream": True, "canScan": False, "canUsb": False,
            "usbCapabilities": []}
        assert (hello["w"], hello["h"], hello["lan"]) == (WIDTH, HEIGHT, "127.0.0.1")
        assert {k: hello[k] for k in ("id", "model", "agentVersion", "os", "version")} == {
            k: server_hello[k] for k in ("id", "model", "agentVersion", "os", "version")}
        home.wait_log("Shop hub found at 127.0.0.1, offering this screen to the room")
        # Found on this PC without a sweep: the address file is not written.
        assert not os.path.exists(os.path.join(home.brenix, "mero-hub.txt"))

        hub.send('{"cmd":"ping"}')
        assert hub.next_line() == '{"detail":"hub link","pong":"here"}'

        # Watching only: input is refused and injects nothing; text that is no command is ignored
        # without a word.
        for text in ['not json', '{"cmd":"Ping"}', '{"cmd":"tap","x":1,"y":2}', '{"cmd":"shot"}']:
            hub.send(text)
        hub.send('{"cmd":"ping"}')
        assert hub.next_line() == '{"detail":"hub link","pong":"here"}'
        log = home.log_text()
        assert "Hub link is for watching only; ignored tap (x 1, y 2, button none)" in log
        assert "Hub link is for watching only; ignored shot (width none)" in log
        assert "Tap (" not in log and "Unknown or malformed command" not in log

        # The server and the hub watch at the same time, each with its own stream thread.
        console.send('{"cmd":"start","codec":"jpeg","width":320}')
        hub.send('{"cmd":"start","width":640}')
        home.wait_log("Hub viewer watching: stream at width 640 (2000000 bps)")
        home.wait_log("H.264 encoder ready: 640x360 at 2000000 bps")
        for colour in ("#cc3333", "#33cc33"):
            xvfb.run("xsetroot", "-solid", colour)
            time.sleep(0.2)
        hub.send('{"cmd":"start","width":1920}')  # only a key frame for the running stream
        home.wait_log("Hub viewer watching: stream at width 1920 (2000000 bps)")
        xvfb.run("xsetroot", "-solid", "#3366cc")
        time.sleep(0.5)
        assert home.log_text().count("Screen streaming thread started") == 2
        assert "H.264 encoder ready: 1920x1080" not in home.log_text()

        # The hub closes the link: a normal end, and the hub's stream thread stops at once while
        # the server's goes on.
        hub.send("!close")
        home.wait_log("Shop hub link closed", timeout=5)
        home.wait_log("Screen streaming thread stopped", timeout=2)
        assert home.log_text().count("Screen streaming thread stopped") == 1
        console.send('{"cmd":"ping"}')
        assert console.next_message("pong")[0] == '{"pong":"here","detail":""}'

        codec, w, h, frames = probe(os.path.join(hub.out_dir, "stream-1.h264"))
        assert (codec, w, h) == ("h264", 640, 360) and frames >= 3
    finally:
        stop(agent)
