"""Agents that go silent, come back, or claim another's device id, and floods of connections.
Time-outs are shortened through MERO_CONSOLE_SILENCE_MS: 1.5 s of silence stands for a minute
(pings after 0.5 s, the hello within 0.75 s, the check of an old connection 0.25 s)."""
import os
import time

import pytest

from console_peers import ConsoleUnderTest, FakeAgent, PageClient, agent_row, hello

SHORT = {"MERO_CONSOLE_SILENCE_MS": "1500"}


@pytest.fixture
def console():
    c = ConsoleUnderTest(SHORT)
    yield c
    c.close()


def commands_until_closed(agent, timeout=5):
    seen = []
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        command = agent.next_command(timeout=max(0.01, deadline - time.monotonic()))
        if command is None:
            return seen
        seen.append(command)
    raise AssertionError("the console kept the connection; commands: %s" % seen)


def test_a_silent_agent_is_pinged_then_dropped_while_one_that_answers_stays(console):
    lively = FakeAgent(console.port)
    lively.send_json(hello("lively"))
    silent = FakeAgent(console.port)
    silent.send_json(hello("silent"))
    lively.answer_pings(3.0)  # twice the silence limit: answering keeps it connected
    assert {"cmd": "ping"} in commands_until_closed(silent, timeout=1)
    console.wait_event("agent 2 disconnected (silent for 1500 ms)")
    assert console.alive()
    # The answers to the console's own pings are not shown as agent messages.
    lines = []
    while not console.lines.empty():
        lines.append(console.lines.get())
    assert not any('"pong"' in line for line in lines), lines


def test_a_connection_without_hello_is_dropped(console):
    mute = FakeAgent(console.port)
    mute.send_json('{"usbList":[]}')  # frames, but never a hello
    assert commands_until_closed(mute, timeout=3) == [], "no pings for a connection without hello"
    console.wait_event("agent 1 disconnected (no hello within 750 ms)")


def test_an_impostor_does_not_take_over_a_connected_agent(console):
    page = PageClient(console)
    real = FakeAgent(console.port)
    real.send_json(hello("till-7"))
    page.next_message("agents", where=lambda m: agent_row(m, 1) and agent_row(m, 1)["hello"])
    impostor = FakeAgent(console.port)
    impostor.send_json(hello("till-7", model="Impostor"))
    real.answer_pings(0.6)  # the console asks the real one whether it is still there
    console.wait_event("agent 2 says it is device till-7, like agent 1, which is still connected")
    agents = page.next_message("agents", where=lambda m: agent_row(m, 2) and agent_row(m, 2)["hello"])
    assert agent_row(agents, 1)["state"] == "connected"
    assert agent_row(agents, 1)["duplicateOf"] is None
    assert agent_row(agents, 2)["duplicateOf"] == 1


def test_a_claim_from_another_address_never_takes_an_offline_tills_place(console):
    page = PageClient(console)
    real = FakeAgent(console.port)
    real.send_json(hello("till-9"))
    console.wait_event("commands go to agent 1 (device till-9)")
    real.close()
    console.wait_event("agent 1 disconnected")
    impostor = FakeAgent(console.port, source="127.0.0.2")
    impostor.send_json(hello("till-9", model="Impostor"))
    console.wait_event("agent 2 from 127.0.0.2 says it is device till-9, known from another address (agent 1)")
    agents = page.next_message("agents", where=lambda m: agent_row(m, 2) and agent_row(m, 2)["hello"])
    assert agent_row(agents, 1)["state"] == "disconnected", "the till's row stays"
    assert agent_row(agents, 2)["duplicateOf"] == 1
    # What the operator types still goes to the till, not to the newcomer.
    console.send('{"cmd":"diag"}')
    console.wait_event("agent 1 is not connected; dropped the command")
    assert impostor.answer_pings(0.6) == [], "the newcomer got the operator's command"
    # The till itself, back from its own address, takes its row back and the commands with it.
    back = FakeAgent(console.port)
    back.send_json(hello("till-9"))
    console.wait_event("commands go to agent 3 (device till-9, connected again)")
    agents = page.next_message("agents", where=lambda m: agent_row(m, 3) and agent_row(m, 1) is None)
    assert agent_row(agents, 3)["duplicateOf"] is None
    assert agent_row(agents, 2)["duplicateOf"] == 1


def test_a_device_that_reconnects_replaces_its_lingering_row(console):
    page = PageClient(console)
    old = FakeAgent(console.port)
    old.send_json(hello("till-8"))
    page.next_message("agents", where=lambda m: agent_row(m, 1) and agent_row(m, 1)["hello"])
    new = FakeAgent(console.port)  # the machine is back; its old connection lingers, silent
    new.send_json(hello("till-8"))
    assert {"cmd": "ping"} in commands_until_closed(old, timeout=1)
    console.wait_event("agent 1 disconnected (replaced by agent 2, the same device connected again)")
    agents = page.next_message("agents", where=lambda m: agent_row(m, 1) is None)
    assert agent_row(agents, 2)["duplicateOf"] is None
    assert agent_row(agents, 2)["state"] == "connected"


def test_connections_without_hello_make_room_for_new_ones():
    console = ConsoleUnderTest()
    try:
        waiting = [FakeAgent(console.port) for _ in range(20)]
        for i in range(1, 5):  # the four oldest go
            console.wait_event("agent %d disconnected (no hello yet, and 16 connections wait for theirs)" % i)
        real = FakeAgent(console.port)
        real.send_json(hello("real"))
        page = PageClient(console)
        agents = page.next_message("agents", where=lambda m: agent_row(m, 21) and agent_row(m, 21)["hello"])
        # The real agent, too, was a connection without hello when it came: it made room as well.
        assert [a["agent"] for a in agents["agents"]] == list(range(6, 22))
        for agent in waiting:
            agent.close()
    finally:
        console.close()


def test_agent_connections_are_bounded():
    console = ConsoleUnderTest()
    try:
        agents = []
        for i in range(256):  # from several addresses: one address may hold only 32
            agent = FakeAgent(console.port, source="127.0.1.%d" % (i // 32 + 1))
            agent.send_json(hello("till-%d" % i))
            agents.append(agent)
        console.wait_event("agent 256 connected", timeout=20)
        extra = FakeAgent(console.port, source="127.0.2.1")
        assert extra.next_command(timeout=10) is None, "the 257th connection is closed at once"
        console.wait_event("refusing agent connections: 256 are open")
        for agent in agents[:10]:
            agent.close()
        console.wait_event("agent 10 disconnected")
        again = FakeAgent(console.port)
        again.send_json(hello("late"))
        console.wait_event("taking agent connections again")
        console.wait_event("agent 257 connected")
    finally:
        console.close()


# UBSan's vptr check probes memory through a pipe; in a process with no free descriptor it cannot
# make one, takes the first virtual call for a fault and ends the program (the sanitizer build
# makes every report fatal). So only the plain build can run out of descriptors.
@pytest.mark.skipif(os.environ.get("MERO_SANITIZED") == "1",
                    reason="UBSan's vptr check needs a free descriptor and aborts a process that has none")
def test_running_out_of_descriptors_backs_off_instead_of_spinning():
    console = ConsoleUnderTest(wrap=("prlimit", "--nofile=40:40"))
    try:
        agents = []
        for i in range(60):  # more than the console can hold; the kernel queues the rest
            agent = FakeAgent(console.port, source="127.0.1.%d" % (i % 2 + 1))
            agent.send_json(hello("till-%d" % i))
            agents.append(agent)
        console.wait_event("the agent listener cannot accept a connection (Too many open files); trying again every second")
        before = console.cpu_seconds()
        time.sleep(2)
        assert console.cpu_seconds() - before < 0.5, "the console spins on a failing accept"
        for agent in agents[:40]:
            agent.close()
        console.wait_event("the agent listener accepts connections again", timeout=10)
        assert console.alive()
    finally:
        console.close()
