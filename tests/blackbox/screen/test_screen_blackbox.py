"""The built agent on a private Xvfb, driven by mero-console: screenshots, live streams and input."""
import os
import time

import pytest

from mero_blackbox import binary_frames, require_netns, stop
from mero_xvfb import Xvfb, centre_colour, probe

WIDTH, HEIGHT = 1280, 720
BLUE = "#3366cc"


@pytest.fixture
def xvfb():
    require_netns()
    x = Xvfb("%dx%dx24" % (WIDTH, HEIGHT))
    x.run("xsetroot", "-solid", BLUE)
    yield x
    x.close()


def start_agent(home, console, xvfb):
    agent = home.start_agent("127.0.0.1", str(console.port), extra_env={"DISPLAY": xvfb.display})
    _, hello = console.next_message("hello")
    return agent, hello


def test_shot_and_h264_stream_decode(home, console, xvfb):
    agent, hello = start_agent(home, console, xvfb)
    try:
        assert (hello["w"], hello["h"]) == (WIDTH, HEIGHT)

        console.send('{"cmd":"shot","width":640}')
        line, shot = console.next_message("shot", timeout=15)
        assert line.startswith('{"shot":"') and line.endswith('","mime":"image/jpeg"}')
        saved = console.wait_event("saved ").split("saved ", 1)[1].split(" (", 1)[0]
        assert probe(saved)[:3] == ("mjpeg", 640, 360)
        r, g, b = centre_colour(saved)
        assert abs(r - 0x33) < 10 and abs(g - 0x66) < 10 and abs(b - 0xcc) < 10

        console.send('{"cmd":"start","width":640,"bitrate":1000000}')
        home.wait_log("H.264 encoder ready: 640x360 at 1000000 bps")
        for colour in ("#cc3333", "#33cc33", BLUE):
            xvfb.run("xsetroot", "-solid", colour)
            time.sleep(0.2)
        console.send('{"cmd":"keyframe"}')
        binary_frames(console, 4)
        console.send('{"cmd":"stop"}')
        home.wait_log("Screen streaming thread stopped")
        stream = os.path.join(home.root, "out", "stream-1.h264")
        time.sleep(0.3)
        codec, w, h, frames = probe(stream)
        assert (codec, w, h) == ("h264", 640, 360)
        assert frames >= 4
    finally:
        stop(agent)


def test_jpeg_stream_and_input_log_lines(home, console, xvfb):
    agent, _ = start_agent(home, console, xvfb)
    try:
        console.send('{"cmd":"start","codec":"jpeg","width":1920}')
        home.wait_log("Screen streaming thread started (JPEG)")
        xvfb.run("xsetroot", "-solid", "#cc3333")
        binary_frames(console, 2)
        console.send('{"cmd":"stop"}')
        home.wait_log("Screen streaming thread stopped")
        time.sleep(0.3)
        codec, w, h, frames = probe(os.path.join(home.root, "out", "stream-1.mjpeg"))
        assert (codec, w, h) == ("mjpeg", 1280, 720) and frames >= 2

        console.send('{"cmd":"tap","x":5,"y":6}')
        home.wait_log("Tap (5, 6) button=None: target=(5,6) cursor=(5, 6) desk=(0,0 1280x720) "
                      "sent move=(1, 0) down=(1, 0) up=(1, 0)")
        console.send('{"cmd":"drag","x1":0,"y1":0,"x2":10,"y2":0}')
        home.wait_log("Swipe: (0,0)->(10,0) down=(1, 0) up=(1, 0)")
        console.send('{"cmd":"type","text":"h\\u00e9\\ud83d\\ude00"}')
        home.wait_log("Type text: 3 chars")
        console.send('{"cmd":"key","name":"ENTER"}')
        home.wait_log("Key press: ENTER")
    finally:
        stop(agent)


def test_extreme_values_never_end_the_agent(home, console, xvfb):
    agent, _ = start_agent(home, console, xvfb)
    try:
        for command in [
            '{"cmd":"start","width":0,"bitrate":0}',
            '{"cmd":"stop"}',
            '{"cmd":"start","width":4294967295,"bitrate":4294967295,"codec":"JPEG"}',
            '{"cmd":"keyframe"}',
            '{"cmd":"stop"}',
            '{"cmd":"shot","width":0}',
            '{"cmd":"shot","width":4294967295}',
            '{"cmd":"tap","x":-2147483648,"y":2147483647,"button":"right"}',
            '{"cmd":"tap","x":2147483647,"y":-2147483648,"button":"\\u0000"}',
            '{"cmd":"swipe","x1":-2147483648,"y1":-2147483648,"x2":2147483647,"y2":2147483647}',
            '{"cmd":"type","text":"a\\u0000b\\u0001\\u001b\\t\\r\\n\\u007f"}',
            '{"cmd":"type","text":"\\ud800"}',
            '{"cmd":"key","name":"\\u0000"}',
            '{"cmd":"key","name":"Return"}',
            '{"cmd":"key","name":"' + "x" * 10000 + '"}',
            '{"cmd":"scroll","amount":-2147483648}',
            '{"cmd":"scroll","amount":2147483647}',
        ]:
            console.send(command)
        home.wait_log("Screen stream start requested (H.264, width 1920, 8000000 bps)")
        home.wait_log("Screen stream start requested (H.264, width 320, 500000 bps)")
        shots = [console.next_message("shot", timeout=20)[1] for _ in range(2)]
        assert all(s["mime"] == "image/jpeg" for s in shots)
        console.send('{"cmd":"ping"}')
        console.next_message("pong", timeout=30)
        assert agent.poll() is None
        assert "Unknown or malformed command: " in home.log_text()  # the lone surrogate
    finally:
        stop(agent)
