"""The agent with its scripted fake USB devices (a test build, MERO_TEST_USB_DEVICES): its
inventory, and the usbip-host and raw-host bridges end to end through mero-relay, with the test
playing the remote USB/IP client and the remote raw client."""
import json
import os
import struct
import time

import pytest

from mero_blackbox import stop
from mero_relay import Relay
from usbip_client import DIR_IN, DIR_OUT, ECONNRESET, RET_SUBMIT, RET_UNLINK, UsbipClient, read_exactly, setup_packet

DEVICES = os.path.join(os.path.dirname(__file__), "..", "..", "fixtures", "usb", "devices.json")


@pytest.fixture
def relay():
    r = Relay()
    yield r
    r.close()


def start_agent(home, console):
    return home.start_agent("127.0.0.1", str(console.port),
                            extra_env={"PATH": "/usr/bin:/bin", "MERO_TEST_USB_DEVICES": os.path.abspath(DEVICES)})


def bind(console, bridge, mode, role, relay_port, device_id, **extra):
    console.send(json.dumps({"cmd": "usb_bind", "bridgeId": bridge, "mode": mode, "role": role,
                             "deviceId": device_id, "relayHost": "127.0.0.1", "relayPort": relay_port,
                             "token": "pairing-token-" + bridge, **extra}))


def status_with(console, state, detail, timeout=15):
    while True:
        _, msg = console.next_message("usbStatus", timeout)
        s = msg["usbStatus"]
        if s["state"] == state and s["detail"].startswith(detail):
            return s


def usbip_peer(console, relay, bridge, busid):
    """A usbip-host bridge of the device bound, and a USB/IP client paired with it through the relay."""
    bind(console, bridge, "usbip", "host", relay.port, busid)
    status_with(console, "waiting", "USB/IP host ready on relay (%s)" % busid)
    sock = relay.peer(bridge, "client", "pairing-token-" + bridge, timeout=20)
    assert read_exactly(sock, 3) == b"OK\n"
    return sock, UsbipClient(sock)


def test_the_inventory_lists_the_scripted_devices(home, console):
    agent = start_agent(home, console)
    try:
        console.next_message("hello")
        _, listed = console.next_message("usbList")
        devices = {d["busid"]: d for d in listed["usbList"]}
        assert sorted(devices) == ["1-4", "1-5", "2-3"]
        scanner, printer, scale = devices["1-4"], devices["1-5"], devices["2-3"]
        assert (scanner["vid"], scanner["pid"], scanner["product"], scanner["serial"]) == \
            ("1209", "a001", "Barcode Scanner", "SCN-0001")
        assert (scanner["className"], scanner["driver"], scanner["bcdDevice"]) == ("HID / Input", "usbhid", 0x0110)
        assert (printer["className"], printer["speed"], printer["speedCode"]) == ("Printer", "480 Mbps (High)", 3)
        assert scale["modes"] == ["usbip", "serial", "raw"] and scale["className"] == "Composite"
        assert [i["classCode"] for i in scale["interfaces"]] == [2, 10]
    finally:
        stop(agent)


def test_a_usbip_client_uses_the_scanner_through_the_relay(home, console, relay):
    agent = start_agent(home, console)
    try:
        console.next_message("hello")
        sock, client = usbip_peer(console, relay, "scanner", "1-4")
        record = client.import_device("1-4")
        assert record is not None and record[256:259] == b"1-4"
        active = status_with(console, "active", "USB/IP exporting")
        assert active["localEndpoint"] == "busid 1-4"

        device, config, set_config = client.enumerate()
        assert set_config == 0  # a kernel client binds its drivers after this
        assert struct.unpack("<HH", device[8:12]) == (0x1209, 0xa001)
        assert config[9 + 9 + 1] == 0x21  # the HID descriptor follows the interface

        # The HID poll waits while the device is silent; other requests are answered meanwhile.
        poll = client.send_submit(DIR_IN, 1, 8)
        other = client.send_submit(DIR_IN, 1, 8)
        assert client.control_out(0x21, 0x0a, 0, 0) == (0, b"")  # SET_IDLE
        status, report_descriptor = client.control_in(0x81, 6, 0x2200, 0, 45)
        assert status == 0 and len(report_descriptor) == 45
        time.sleep(1)  # longer than nothing: no cancel comes by itself

        # The peer unlinks one poll: only the unlink is answered.
        unlink = client.send_unlink(other)
        assert client.next_reply() == (RET_UNLINK, unlink, ECONNRESET, b"")

        # The test tells the scanner to send a report: the waiting poll completes with it.
        report = bytes([0, 0, 0x1e, 0, 0, 0, 0, 0])
        told = client.send_submit(DIR_OUT, 0, 8, setup_packet(0x21, 9, 0x0200, 0, 8), report)
        answers = {}
        for _ in range(2):
            command, seq, status, data = client.next_reply()
            answers[seq] = (command, status, data)
        assert answers[told] == (RET_SUBMIT, 0, b"")
        assert answers[poll] == (RET_SUBMIT, 0, report)
        sock.close()
        status_with(console, "waiting", "USB/IP peer detached")
    finally:
        stop(agent)


def test_the_printer_takes_many_urbs_in_flight_and_raw_host_prints(home, console, relay):
    agent = start_agent(home, console)
    try:
        console.next_message("hello")
        sock, client = usbip_peer(console, relay, "prn", "1-5")
        assert client.import_device("1-5") is not None
        assert client.enumerate()[2] == 0
        # 16 bulk OUT URBs in flight; the printer echoes each on its bulk IN.
        lines = [f"line {i:02d}\n".encode() for i in range(16)]
        sent = [client.send_submit(DIR_OUT, 1, len(line), out=line) for line in lines]
        reads = [client.send_submit(DIR_IN, 2, 512) for _ in lines]
        answers = {}
        for _ in range(32):
            command, seq, status, data = client.next_reply()
            assert command == RET_SUBMIT and status == 0, (command, seq, status)
            answers[seq] = data
        assert b"".join(answers[s] for s in reads) == b"".join(lines)
        assert all(answers[s] == b"" for s in sent)
        sock.close()
        status_with(console, "waiting", "USB/IP peer detached")
        console.send(json.dumps({"cmd": "usb_unbind", "bridgeId": "prn"}))
        status_with(console, "stopped", "USB/IP host stopped")

        # The same printer as a raw bulk device: bytes in, the echo back.
        bind(console, "raw", "raw", "host", relay.port, "1-5")
        active = status_with(console, "active", "Raw Bulk bridge active (iface 0, EP OUT 0x01)")
        assert active["localEndpoint"] == "USB iface 0"
        peer = relay.peer("raw", "client", "pairing-token-raw", timeout=20)
        assert read_exactly(peer, 3) == b"OK\n"
        peer.sendall(b"\x1b@receipt\n")
        assert read_exactly(peer, 10) == b"\x1b@receipt\n"
        peer.close()
    finally:
        stop(agent)

