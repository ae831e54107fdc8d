"""The agent's USB/IP bridges through mero-console and mero-relay: the Linux usbip tool lists the
proxy's device, and a host bridge answers an import for a device that is not there."""
import os
import struct
import subprocess

import pytest

from mero_blackbox import stop
from mero_relay import Relay, read_exactly
from test_usb_agent import bind, start_agent

USBIP = "/usr/sbin/usbip"


@pytest.fixture
def relay():
    r = Relay()
    yield r
    r.close()


def status_with(console, state, detail, timeout=15):
    while True:
        _, msg = console.next_message("usbStatus", timeout)
        s = msg["usbStatus"]
        if s["state"] == state and s["detail"].startswith(detail):
            return s


def test_usbip_tool_lists_the_proxy_device_and_a_missing_device_is_refused(home, console, relay):
    agent = start_agent(home, console)
    try:
        console.next_message("hello")
        # The proxy answers a device list by itself: the relay is not involved.
        bind(console, "till", "usbip", "client", relay.port, localPort=0, vidPid="1a86:7523")
        active = status_with(console, "active", "USB/IP proxy listening on 127.0.0.1:")
        port = int(active["localEndpoint"].split(":")[1].split(" ")[0])
        assert active["localEndpoint"] == f"127.0.0.1:{port} (busid 1-1)"
        if os.access(USBIP, os.X_OK):
            listed = subprocess.run([USBIP, "--tcp-port", str(port), "list", "-r", "127.0.0.1"],
                                    capture_output=True, text=True, timeout=20)
            assert listed.returncode == 0, listed.stderr
            assert "1-1" in listed.stdout and "1a86:7523" in listed.stdout, listed.stdout

        # A host bridge is ready as soon as the relay has taken it, with no client there yet.
        bind(console, "scale", "usbip", "host", relay.port, deviceId="9-9")
        status_with(console, "waiting", "USB/IP host ready on relay (9-9)")
        client = relay.peer("scale", "client", "pairing-token-scale")
        assert read_exactly(client, 3) == b"OK\n"
        client.sendall(struct.pack(">HHI", 0x0111, 0x8003, 0) + b"9-9".ljust(32, b"\0"))
        assert read_exactly(client, 8) == struct.pack(">HHI", 0x0111, 0x0003, 1)
        status_with(console, "error", "USB device 9-9 not found")
        client.close()
    finally:
        stop(agent)
