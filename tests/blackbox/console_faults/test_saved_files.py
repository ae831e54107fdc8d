"""What mero-console writes into its --out folder: only screenshots and stream data that were
asked for, under names that never overwrite, never through a link, within a byte budget."""
import base64
import json
import os

import pytest

from console_peers import ConsoleUnderTest, FakeAgent, hello

# A 1x1 JPEG, enough for the console's summary line.
JPEG = bytes.fromhex(
    "ffd8ffe000104a46494600010100000100010000ffdb004300080606070605080707070909080a0c140d0c0b0b0c1912130f141d1a1f1e1d1a1c1c"
    "20242e2720222c231c1c2837292c30313434341f27393d38323c2e333432ffc0000b080001000101011100ffc4001f00000105010101010101"
    "00000000000000000102030405060708090a0bffda0008010100003f00d2cf20ffd9")
SHOT = json.dumps({"shot": base64.b64encode(JPEG).decode(), "mime": "image/jpeg"}, separators=(",", ":"))
DELTA = b"\x00\x00\x00\x01\x41" + b"\x9a" * 1000


@pytest.fixture
def console():
    c = ConsoleUnderTest(web=False, args=("--out-budget", "1"))
    yield c
    c.close()


def binary_lines(console, count):
    for _ in range(count):
        while not console.next_line().startswith('{"binary":1,'):
            pass


def greeted(console, device_id="till-1"):
    agent = FakeAgent(console.port)
    agent.send_json(hello(device_id))
    console.wait_event("commands go to agent 1")
    return agent


def test_only_asked_for_shots_are_saved_past_existing_names_and_never_through_a_link(console):
    agent = greeted(console)
    agent.send_json(SHOT)  # nobody asked
    console.wait_event("agent 1 sent a screenshot nobody asked for; not saved")
    assert os.listdir(console.out) == []
    # Files of an earlier run, and a link another user planted where the next shot would go.
    with open(os.path.join(console.out, "shot-7.jpg"), "wb") as f:
        f.write(b"earlier")
    victim = os.path.join(console.out, "..", os.path.basename(console.out) + "-victim")
    with open(victim, "wb") as f:
        f.write(b"not the console's")
    os.symlink(victim, os.path.join(console.out, "shot-8.jpg"))
    console.send('{"cmd":"shot","width":320}')
    assert agent.next_command()["cmd"] == "shot"
    agent.send_json(SHOT)
    saved = console.wait_event("saved ")
    assert os.path.join(console.out, "shot-9.jpg") in saved
    with open(os.path.join(console.out, "shot-9.jpg"), "rb") as f:
        assert f.read() == JPEG
    # Readable by the operator alone, whatever the umask lets others have.
    assert os.stat(os.path.join(console.out, "shot-9.jpg")).st_mode & 0o077 == 0
    with open(victim, "rb") as f:
        assert f.read() == b"not the console's"
    with open(os.path.join(console.out, "shot-7.jpg"), "rb") as f:
        assert f.read() == b"earlier"
    # One answer per request: a second picture is not saved.
    agent.send_json(SHOT)
    console.wait_event("agent 1 sent a screenshot nobody asked for; not saved")


def test_stream_data_is_saved_only_while_a_started_stream_runs_and_within_the_budget(console):
    agent = greeted(console)
    agent.send_frame(1, DELTA)
    console.wait_event("agent 1 sends stream data while no stream was started; not saved")
    console.send('{"cmd":"start"}')
    assert agent.next_command()["cmd"] == "start"
    for _ in range(3):
        agent.send_frame(1, DELTA)
    console.wait_event("writing agent 1's stream data to " + os.path.join(console.out, "stream-1.h264"))
    binary_lines(console, 4)  # every frame so far has been read before the stream stops
    console.send('{"cmd":"stop"}')
    assert agent.next_command()["cmd"] == "stop"
    agent.send_frame(1, DELTA)
    binary_lines(console, 1)
    console.send('{"cmd":"start"}')
    assert agent.next_command()["cmd"] == "start"
    big = b"\x00\x00\x00\x01\x41" + b"\x9a" * (400 * 1024)
    for _ in range(4):  # 1.6 MB against a budget of 1 MiB
        agent.send_frame(1, big)
    console.wait_event("budget of 1 MiB for this run is spent; nothing more is saved")
    stream = os.stat(os.path.join(console.out, "stream-1.h264"))
    assert stream.st_size == 3 * len(DELTA) + 2 * len(big), stream.st_size
    assert stream.st_mode & 0o077 == 0
