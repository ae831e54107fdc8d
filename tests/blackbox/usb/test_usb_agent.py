"""The agent's USB messages and its raw and serial client bridges, driven through mero-console,
with mero-relay joining the bridge to a host end played by the test."""
import json
import os
import socket
import time

import pytest

from mero_blackbox import stop
from mero_relay import Relay, read_exactly

SIX = ["usbip-host", "serial-host", "raw-host", "raw-client", "serial-tcp-client", "usbip-proxy-client"]
STATUS_KEYS = ["bridgeId", "bytesRx", "bytesTx", "detail", "localEndpoint", "role", "state", "vhciAvailable"]


@pytest.fixture
def relay():
    r = Relay()
    yield r
    r.close()


def keys(line):
    return [k for k, _ in json.loads(line, object_pairs_hook=lambda p: p)]


def status(console, state, timeout=10):
    while True:
        line, msg = console.next_message("usbStatus", timeout)
        if msg["usbStatus"]["state"] == state:
            return line, msg["usbStatus"]


def bind(console, bridge, mode, role, relay_port, **extra):
    command = {"cmd": "usb_bind", "bridgeId": bridge, "mode": mode, "role": role, "deviceId": "1-1",
               "relayHost": "127.0.0.1", "relayPort": relay_port, "token": "pairing-token-" + bridge, **extra}
    console.send(json.dumps(command))


def endpoint_port(endpoint):
    assert endpoint.startswith("tcp://127.0.0.1:"), endpoint
    return int(endpoint.rsplit(":", 1)[1])


def start_agent(home, console):
    # A search path without the USB/IP tool: no "windows-vhci", "vhciAvailable" false.
    for folder in ("/usr/bin", "/bin"):
        if os.path.exists(os.path.join(folder, "usbip")):
            pytest.skip("usbip is installed in " + folder)
    return home.start_agent("127.0.0.1", str(console.port), extra_env={"PATH": "/usr/bin:/bin"})


def test_lists_and_raw_client_bridge(home, console, relay):
    agent = start_agent(home, console)
    try:
        _, hello = console.next_message("hello")
        assert hello["usbCapabilities"] == SIX
        line, first = console.next_message("usbList")  # sent right after the hello
        assert isinstance(first["usbList"], list)
        for device in first["usbList"]:
            assert not device["isHub"]
        console.send('{"cmd":"usb_list"}')
        again, _ = console.next_message("usbList")
        assert again == line  # asked for: sent again although nothing changed

        bind(console, "printer", "RAW", "Client", relay.port, localPort=0)
        line, active = status(console, "active")
        assert keys(line) == ["usbStatus"] and keys(json.dumps(active, sort_keys=True)) == STATUS_KEYS
        assert active["role"] == "Client" and active["bridgeId"] == "printer"
        assert active["detail"] == "Raw USB TCP endpoint listening at " + active["localEndpoint"]
        assert active["vhciAvailable"] is False
        port = endpoint_port(active["localEndpoint"])

        # The remote end of the bridge, then a local program printing to the endpoint.
        host = relay.peer("printer", "host", "pairing-token-printer")
        app = socket.create_connection(("127.0.0.1", port), timeout=10)
        assert read_exactly(host, 3) == b"OK\n"
        app.sendall(b"\x1b@receipt line\n")
        assert read_exactly(host, 15) == b"\x1b@receipt line\n"
        host.sendall(b"\x12status")
        assert read_exactly(app, 7) == b"\x12status"

        # An unknown pair only leaves a warning in the log.
        bind(console, "odd", "usb", "host", relay.port)
        home.wait_log("Unknown usb_bind mode/role: usb/host")

        console.send('{"cmd":"usb_unbind","bridgeId":"printer"}')
        line, stopped = status(console, "stopped")
        assert "localEndpoint" not in stopped
        assert stopped["detail"] == "Raw TCP client stopped"
        assert stopped["bytesTx"] == 15 and stopped["bytesRx"] == 7
        assert app.recv(10) == b""  # the pump ended with the bridge
        app.close()
        host.close()
        assert "odd" not in console_statuses_seen(console)
    finally:
        stop(agent)


def console_statuses_seen(console):
    seen = []
    while True:
        try:
            line = console.lines.get_nowait()
        except Exception:
            return seen
        if '"usbStatus"' in line:
            seen.append(json.loads(line)["usbStatus"]["bridgeId"])


def test_serial_client_and_bridges_end_with_the_connection(home, console, relay):
    agent = start_agent(home, console)
    try:
        console.next_message("hello")
        bind(console, "scale", "serial", "client", relay.port)
        _, active = status(console, "active")
        assert active["detail"] == "Serial TCP endpoint listening at " + active["localEndpoint"]
        port = endpoint_port(active["localEndpoint"])
        app = socket.create_connection(("127.0.0.1", port), timeout=10)
        host = relay.peer("scale", "host", "pairing-token-scale")
        assert read_exactly(host, 3) == b"OK\n"
        host.sendall(b"ST,GS,+0001.25kg\r\n")
        assert read_exactly(app, 18) == b"ST,GS,+0001.25kg\r\n"

        # The server connection ends: every bridge is stopped before the agent dials again.
        console.send("!drop")
        home.wait_log("Server closed connection")
        deadline = time.monotonic() + 5
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
            except ConnectionRefusedError:
                break
            assert time.monotonic() < deadline, "the endpoint outlived its server connection"
            time.sleep(0.05)
        assert app.recv(100) == b""
        console.next_message("hello", timeout=15)  # the next session starts with no bridges
        app.close()
        host.close()
    finally:
        stop(agent)
