"""The live view through the console when a page falls behind or the operator stops a stream
from the terminal: the page must not be left with a frozen picture."""
import socket
import time

import pytest

from console_peers import ConsoleUnderTest, FakeAgent, PageClient, agent_row, hello

DELTA = b"\x00\x00\x00\x01\x41" + b"\x9a" * (512 * 1024)   # an H.264 picture that needs the ones before
KEY = b"\x00\x00\x00\x01\x65" + b"\x88" * (512 * 1024)     # an IDR picture: stands alone


@pytest.fixture
def console():
    c = ConsoleUnderTest()
    yield c
    c.close()


def commands_now(agent):
    """The commands that have arrived, without waiting."""
    seen = []
    while True:
        try:
            command = agent.next_command(timeout=0.001)
        except socket.timeout:
            return seen
        if command is None:
            return seen
        seen.append(command)


def watching(console, page):
    agent = FakeAgent(console.port)
    agent.send_json(hello("streaming-till"))
    page.next_message("agents", where=lambda m: agent_row(m, 1) and agent_row(m, 1)["hello"])
    page.send({"type": "watch", "agent": 1, "codec": "h264", "width": 1280, "bitrate": 2000000})
    assert agent.next_command()["cmd"] == "start"
    return agent


def test_a_page_that_fell_behind_gets_a_picture_that_stands_alone_once_it_catches_up(console):
    page = PageClient(console, receive_buffer=65536)
    agent = watching(console, page)
    asked = 0
    for _ in range(200):  # the page reads nothing for a while
        agent.send_frame(1, DELTA)
        if any(c["cmd"] == "keyframe" for c in commands_now(agent)):
            asked += 1
            # Messages keep the page's queue full, so the key frame sent at once is lost too
            # and must be asked for again once the page has caught up.
            for _ in range(8):
                agent.send_json('{"detail":"' + "z" * (1024 * 1024) + '","update":"fail"}')
            agent.send_frame(1, KEY)
            break
    assert asked == 1, "the console never asked for a key frame"
    # The page catches up; every further request is answered with a key frame.
    deadline = time.monotonic() + 40
    while time.monotonic() < deadline:
        try:
            opcode, payload = page.next_frame(timeout=5)
        except socket.timeout:  # nothing more for the page: its queue has drained
            opcode, payload = None, b""
        if opcode == 2 and payload[4:9] == KEY[:5]:
            break
        if any(c["cmd"] == "keyframe" for c in commands_now(agent)):
            agent.send_frame(1, KEY)
    else:
        raise AssertionError("no picture that stands alone reached the page after it caught up")


def test_a_stream_stopped_from_the_terminal_starts_again_from_the_page(console):
    page = PageClient(console)
    agent = watching(console, page)
    console.send('{"cmd":"stop"}')
    assert agent.next_command() == {"cmd": "stop"}
    agents = page.next_message("agents", where=lambda m: (agent_row(m, 1) or {}).get("stream") and
                               agent_row(m, 1)["stream"]["running"] is False)
    assert agent_row(agents, 1)["stream"]["viewers"] == 1
    page.send({"type": "watch", "agent": 1, "codec": "h264", "width": 1280, "bitrate": 2000000})
    command = agent.next_command()
    assert command["cmd"] == "start", command
