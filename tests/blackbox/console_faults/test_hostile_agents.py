"""mero-console against agents that misbehave on purpose. Whatever one agent sends, the console
stays up, the other agents and the pages keep working, and its memory stays bounded."""
import json
import socket
import threading
import time

import pytest

from console_peers import CPU_FACTOR, QUARANTINE_KIB, ConsoleUnderTest, FakeAgent, PageClient, agent_row, hello

MIB = 1024 * 1024


@pytest.fixture
def console():
    c = ConsoleUnderTest()
    yield c
    c.close()


def good_agent(console, device_id="good-till"):
    agent = FakeAgent(console.port)
    agent.send_json(hello(device_id))
    return agent


def still_serves(console, agent, number):
    """The console is up and relays a command to the agent and its answer back."""
    assert console.alive()
    # Lines and commands of earlier messages may still be on their way, and the agent's
    # connection may not have been taken yet: the ping is sent again until it arrives.
    wait = 30 * CPU_FACTOR
    deadline = time.monotonic() + wait
    command = {}
    while command.get("cmd") != "ping":
        console.send("!agent %d" % number)
        console.send('{"cmd":"ping"}')
        try:
            command = agent.next_command(timeout=2)
            while command.get("cmd") != "ping":
                command = agent.next_command(timeout=2)
        except socket.timeout:
            assert time.monotonic() < deadline, "the ping never reached the agent"
    agent.send_json('{"pong":"here","detail":"still here"}')
    deadline = time.monotonic() + wait
    while time.monotonic() < deadline:
        if console.next_line(timeout=wait) == '{"pong":"here","detail":"still here"}':
            return
    raise AssertionError("the answer never reached the console's output")


def test_nesting_bombs_are_refused_and_shown_as_invalid(console):
    page = PageClient(console)
    page.next_message("agents")
    good = good_agent(console)
    hostile = FakeAgent(console.port)
    hostile.send_json(hello("hostile-till"))
    bombs = [
        "[" * MIB,                                              # never closed
        "[" * 300000 + "]" * 300000,                            # balanced
        '{"hello":1,"id":"x","deep":' + '{"a":' * 200000 + "1" + "}" * 200001,  # inside a hello
    ]
    for bomb in bombs:
        hostile.send_json(bomb)
        invalid = page.next_message("invalid", where=lambda m: m["agent"] == 2)
        assert invalid["size"] == len(bomb)
        assert "nested deeper than 64 levels" in invalid["problem"]
        assert len(invalid["text"]) <= 64 * 1024
    agents = PageClient(console).next_message("agents")
    assert agent_row(agents, 2)["hello"]["id"] == "hostile-till", "a bomb in a hello changes nothing"
    # The terminal shows a bomb cut short, not a megabyte.
    still_serves(console, good, 1)


def test_a_hello_with_many_keys_costs_little(console):
    page = PageClient(console)
    good = good_agent(console)
    hostile = FakeAgent(console.port)
    members = ",".join('"k%d":%d' % (i, i) for i in range(850000))
    big_hello = '{"hello":1,"id":"many-keys",' + members + "}"
    assert len(big_hello) < 16 * MIB
    cpu_before = console.cpu_seconds()
    hostile.send_json(big_hello)
    agents = page.next_message("agents", timeout=30,
                               where=lambda m: agent_row(m, 2) is not None and agent_row(m, 2)["hello"] is not None)
    assert agent_row(agents, 2)["hello"] == {"hello": 1, "id": "many-keys"}, "only the known facts are kept"
    still_serves(console, good, 1)
    # Linear work: a few passes over 13 MB, not 850,000² steps (those took minutes).
    assert console.cpu_seconds() - cpu_before < 10 * CPU_FACTOR


def test_a_flood_of_big_frames_keeps_a_slow_page_connected_and_memory_bounded(console):
    good = good_agent(console)
    slow = PageClient(console, receive_buffer=65536)  # reads nothing while the flood comes
    hostile = FakeAgent(console.port)
    hostile.send_json(hello("flooder"))
    filler = '{"detail":"' + "x" * (MIB - 20) + '"}'
    peak = 0
    for i in range(80):
        hostile.send_json(filler)
        if i % 8 == 0:
            peak = max(peak, console.rss_kib())
    hostile.send_json('{"detail":"the last one","update":"fail"}')
    # The page catches up: it is still connected, is told what it missed, and what came after.
    notices = []
    last = None
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline and (not notices or last is None):
        opcode, payload = slow.next_frame(timeout=60)
        if opcode != 1:
            continue
        message = json.loads(payload)
        if message["type"] == "notice":
            notices.append(message["text"])
        if message["type"] == "message" and message["message"].get("detail") == "the last one":
            last = message
    assert any("messages of agent 2 went unshown while this page was behind" in n for n in notices), notices
    peak = max(peak, console.rss_kib())
    # 80 MiB went through; a page may hold 16 MiB of them, an agent frame be 16 MiB.
    assert peak < 200 * 1024 + QUARANTINE_KIB, "console memory reached %d KiB" % peak
    still_serves(console, good, 1)


def test_many_agents_with_fat_hellos_and_repeats_keep_a_page_current(console):
    page = PageClient(console)
    fat = {"usbCapabilities": ["c" * 300] * 40, "model": "m" * 400, "padding": "p" * 100000}
    agents = []
    for i in range(100):
        agent = FakeAgent(console.port, source="127.0.6.%d" % (i // 25 + 1))
        text = hello("fat-%d" % i, **fat)
        for _ in range(4):  # the hello and three repeats
            agent.send_json(text)
        agents.append(agent)

    def all_greeted(message):
        rows = message["agents"]
        return len(rows) == 100 and all(a["hello"] and a["hello"]["id"] == "fat-%d" % i for i, a in enumerate(rows))

    page.next_message("agents", timeout=60, where=all_greeted)
    # Each row went a few times (connected, then with its hello), not the whole table on every
    # hello and repeat: about 1 MB, where the whole table each time would be hundreds.
    assert page.table_bytes < 4 * MIB, "the page was sent %d bytes of table" % page.table_bytes
    console.wait_event("said hello again; repeats are ignored")


def send_all_at_once(agents, make_bytes):
    threads = [threading.Thread(target=agent.sock.sendall, args=(make_bytes(i),)) for i, agent in enumerate(agents)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


def greeted_peers(console, count, network, name):
    """count agents that have said hello, each from an address of its own in network (a /24)."""
    peers = []
    for i in range(count):
        peer = FakeAgent(console.port, source="%s.%d" % (network, i + 1))
        peer.send_json(hello("%s-%d" % (name, i)))
        peers.append(peer)
    return peers


def test_big_frames_leave_no_memory_behind_and_a_real_agent_still_connects(console):
    peers = greeted_peers(console, 16, "127.0.3", "big")
    frame = b'{"detail":"' + b"x" * (16 * MIB - 13) + b'"}'
    send_all_at_once(peers, lambda i: bytes([0]) + len(frame).to_bytes(4, "big") + frame)
    seen = 0
    while seen < 16:
        if console.next_line(timeout=60).startswith('{"detail":"xxx'):
            seen += 1
    # The peers stay connected and answer pings; what their frames took has gone back.
    time.sleep(0.5)
    rss = console.rss_kib()
    assert rss < 48 * 1024 + QUARANTINE_KIB, "console memory stays at %d KiB after the frames" % rss
    still_serves(console, good_agent(console), 17)


def test_unfinished_frames_share_one_budget_and_the_largest_goes(console):
    peers = greeted_peers(console, 20, "127.0.4", "unfinished")
    console.wait_event("agent 20 connected")
    # 20 x 15 MiB of frames that announce 16 MiB and never end: 300 MiB, above the 256 MiB budget.
    part = 15 * MIB + 1024 * (20 - 1)

    def unfinished(i):
        return bytes([0]) + (16 * MIB).to_bytes(4, "big") + b"y" * (part - 1024 * i)

    peak = [0]
    done = threading.Event()

    def sample():
        while not done.is_set():
            peak[0] = max(peak[0], console.rss_kib())
            time.sleep(0.05)

    sampler = threading.Thread(target=sample, daemon=True)
    sampler.start()
    try:
        send_all_at_once(peers, unfinished)
    except OSError:
        pass  # a peer the console dropped
    console.wait_event("bytes is the largest while agents' unfinished frames pass 256 MiB", timeout=30)
    time.sleep(0.5)
    done.set()
    sampler.join()
    # The sanitizer build keeps freed blocks (each capacity the buffers grew through) a while longer.
    assert peak[0] < 300 * 1024 + 2 * QUARANTINE_KIB, "console memory reached %d KiB" % peak[0]
    still_serves(console, good_agent(console), 21)


def test_one_address_holds_a_bounded_number_of_agent_connections(console):
    crowd = []
    for i in range(32):
        crowd.append(FakeAgent(console.port, source="127.0.5.1"))
        crowd[-1].send_json(hello("crowd-%d" % i))
    console.wait_event("agent 32 connected")
    crowd.append(FakeAgent(console.port, source="127.0.5.1"))
    console.wait_event("refusing agent connections from 127.0.5.1: 32 of its connections are open")
    assert crowd[-1].next_command(timeout=10) is None, "the 33rd connection is closed at once"
    still_serves(console, good_agent(console), 33)


def test_frames_above_the_limit_end_only_that_agent(console):
    good = good_agent(console)
    hostile = FakeAgent(console.port)
    hostile.sock.sendall(bytes([0]) + (64 * MIB).to_bytes(4, "big") + b"{")
    assert hostile.closed_by_console()
    console.wait_event("agent 2 disconnected (frame of 67108864 bytes is above the limit of 16777216)")
    still_serves(console, good, 1)


def test_terminal_shows_agent_escapes_escaped(console):
    agent = good_agent(console)
    agent.send_json('{"detail":"\x7f\u009b31m","update":"fail"}')
    agent.send_frame(0, b"\x1b]0;owned\x07\x1b[2J not JSON")
    lines = [console.next_line(), console.next_line(), console.next_line()]
    assert lines[1] == '{"detail":"\\x7f\\u009b31m","update":"fail"}'
    assert lines[2] == "\\x1b]0;owned\\x07\\x1b[2J not JSON"
    assert not any("\x1b" in line or "\x07" in line for line in lines)


def test_commands_an_agent_does_not_read_are_bounded(console):
    stuck = FakeAgent(console.port)
    stuck.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    stuck.send_json(hello("stuck-till"))
    console.wait_event("agent 1 connected")
    text = "y" * (900 * 1024)
    for _ in range(40):
        console.send('{"cmd":"type","text":"%s"}' % text)
    console.wait_event("agent 1 disconnected (it does not read its commands", timeout=30)
    assert console.alive()
