"""The host bridges in the agent. The serial host end to end: a pseudo-terminal pair stands for the
COM port, one agent bridges it as serial host, a second agent offers it as a serial-tcp-client
endpoint, and mero-relay joins the two; a local program on the endpoint talks with the program
on the other end of the pty, both ways, byte for byte. (The raw host runs on the in-memory device
set in the unit tests; here only its start-up on this PC's USB devices.)"""
import json
import os
import socket
import termios
import threading

import pytest

from mero_blackbox import AgentHome, Console, stop
from mero_pty import pattern, read_master, write_all_master
from mero_relay import Relay, read_exactly


@pytest.fixture
def relay():
    r = Relay()
    yield r
    r.close()


@pytest.fixture
def pty():
    master, slave = os.openpty()
    name = os.ttyname(slave)
    yield master, name
    os.close(slave)
    os.close(master)


@pytest.fixture
def far(home):
    """The second agent (the client side), with a console of its own."""
    h = AgentHome()
    c = Console(os.path.join(h.root, "out"))
    agent = h.start_agent("127.0.0.1", str(c.port), extra_env={"PATH": "/usr/bin:/bin"})
    c.next_message("hello")
    yield c
    stop(agent)
    c.close()
    h.cleanup()


def status(console, state, timeout=20):
    while True:
        _, msg = console.next_message("usbStatus", timeout)
        if msg["usbStatus"]["state"] == state:
            return msg["usbStatus"]


def bind(console, role, relay_port, **extra):
    command = {"cmd": "usb_bind", "bridgeId": "scale", "mode": "serial", "role": role, "deviceId": "ser-9",
               "relayHost": "127.0.0.1", "relayPort": relay_port, "token": "pairing-token-scale", **extra}
    console.send(json.dumps(command))


def exchange(master, app, size):
    """size bytes from the local program to the pty's far end, then size bytes back."""
    out = pattern(size, 1)
    got = {}
    reader = threading.Thread(target=lambda: got.setdefault("pty", read_master(master, size)))
    reader.start()
    app.sendall(out)
    reader.join(timeout=60)
    assert got.get("pty") == out

    back = pattern(size, 2)
    writer = threading.Thread(target=write_all_master, args=(master, back))
    writer.start()
    assert read_exactly(app, size) == back
    writer.join(timeout=60)


def endpoint_port(endpoint):
    assert endpoint.startswith("tcp://127.0.0.1:"), endpoint
    return int(endpoint.rsplit(":", 1)[1])


@pytest.mark.parametrize("baud", [None, 9600])
def test_a_pty_talks_with_a_tcp_client_through_the_relay(home, console, far, relay, pty, baud):
    master, name = pty
    agent = home.start_agent("127.0.0.1", str(console.port), extra_env={"PATH": "/usr/bin:/bin"})
    try:
        console.next_message("hello")
        bind(far, "client", relay.port)
        listening = status(far, "active")
        port = endpoint_port(listening["localEndpoint"])
        app = socket.create_connection(("127.0.0.1", port), timeout=30)

        extra = {"serialPort": name}
        if baud is not None:
            extra["baud"] = baud
        bind(console, "host", relay.port, **extra)
        speed = baud or 115200
        active = status(console, "active")
        assert active["detail"] == f"Serial bridge active: {name} @ {speed} baud"
        assert active["localEndpoint"] == f"{name} @ {speed} baud"
        attrs = termios.tcgetattr(master)  # the slave's settings, seen through the master
        assert attrs[5] == getattr(termios, f"B{speed}")
        assert attrs[2] & termios.CSIZE == termios.CS8
        assert attrs[2] & (termios.PARENB | termios.CSTOPB | termios.CRTSCTS) == 0

        exchange(master, app, 200_000)

        # The local program goes: the relay connection ends, the host makes a new one and the
        # port, still open, carries on.
        app.close()
        app = socket.create_connection(("127.0.0.1", port), timeout=30)
        again = status(console, "active")
        assert again["detail"] == active["detail"]
        exchange(master, app, 50_000)
        app.close()

        console.send('{"cmd":"usb_unbind","bridgeId":"scale"}')
        stopped = status(console, "stopped")
        assert stopped["detail"] == "Serial host stopped"
        assert "localEndpoint" not in stopped
        assert stopped["bytesRx"] == 250_000 and stopped["bytesTx"] == 250_000
    finally:
        stop(agent)


def test_a_port_that_cannot_be_opened_is_an_error(home, console, relay):
    agent = home.start_agent("127.0.0.1", str(console.port), extra_env={"PATH": "/usr/bin:/bin"})
    try:
        console.next_message("hello")
        bind(console, "host", relay.port, serialPort="/dev/mero-no-such-port", baud=57600)
        error = status(console, "error")
        assert error["detail"] == ("Failed to open serial port /dev/mero-no-such-port (57600 baud): "
                                   "No such file or directory (os error 2)")
    finally:
        stop(agent)


def test_the_raw_host_is_built_in_and_names_a_missing_device(home, console, relay):
    agent = home.start_agent("127.0.0.1", str(console.port), extra_env={"PATH": "/usr/bin:/bin"})
    try:
        console.next_message("hello")
        console.send(json.dumps({"cmd": "usb_bind", "bridgeId": "printer", "mode": "raw", "role": "host",
                                 "deviceId": "99-99", "relayHost": "127.0.0.1", "relayPort": relay.port,
                                 "token": "pairing-token-00"}))
        error = status(console, "error")
        assert error["detail"] == "USB device 99-99 not found"
        assert error["role"] == "host" and "localEndpoint" not in error
    finally:
        stop(agent)
