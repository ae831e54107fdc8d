"""Which agent the operator's commands reach: the terminal's target stays until the operator
changes it, and --on-connect goes only to agents that have said hello."""
import pytest

from console_peers import ConsoleUnderTest, FakeAgent, hello


def test_a_newcomer_does_not_take_the_typed_commands():
    console = ConsoleUnderTest()
    try:
        first = FakeAgent(console.port)
        first.send_json(hello("till-1"))
        console.wait_event("commands go to agent 1 (device till-1)")
        newcomer = FakeAgent(console.port, source="127.0.0.2")
        newcomer.send_json(hello("till-2"))
        console.wait_event("agent 2 connected")
        console.send('{"cmd":"diag"}')
        assert first.next_command() == {"cmd": "diag"}
        console.send("!agent 2")
        console.wait_event("commands go to agent 2 (device till-2)")
        console.send('{"cmd":"usb_list"}')
        assert newcomer.next_command() == {"cmd": "usb_list"}
    finally:
        console.close()


def test_on_connect_commands_wait_for_the_hello_and_name_the_agent():
    bind = '{"cmd":"usb_bind","bridgeId":"b1","role":"host","deviceId":"d","mode":"raw","relayHost":"127.0.0.1",' \
           '"relayPort":7600,"token":"secret-pairing-token"}'
    console = ConsoleUnderTest(args=("--on-connect", bind))
    try:
        silent = FakeAgent(console.port)
        console.wait_event("agent 1 connected")
        greeted = FakeAgent(console.port)
        greeted.send_json(hello("till-3"))
        assert greeted.next_command()["token"] == "secret-pairing-token"
        console.wait_event("sent the --on-connect commands to agent 2 (device till-3)")
        silent.sock.settimeout(0.3)
        with pytest.raises(OSError):  # a time-out: nothing was sent to the connection without hello
            silent.sock.recv(1)
    finally:
        console.close()
