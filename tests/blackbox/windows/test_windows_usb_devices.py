"""USB devices and COM ports of the Windows agent under Wine. Wine has no USB bus: libusb lists no
device, so "usbList" holds only what the COM-port listing finds, and host bridges for a device
find none. A COM port of Wine's SERIALCOMM key (a pseudo-terminal) is given a USB parent by device
nodes written into the prefix's registry the way SetupAPI keeps them (Enum\\USB), since Wine's
SetupAPI reads its device tree from there; CfgMgr32's tree (CM_Get_Parent) is empty under Wine, so
the port's parent is found through its parent property."""
import json
import os
import struct

import pytest

from mero_blackbox import stop
from mero_pty import exchange_both_ways
from mero_relay import Relay, read_exactly
from test_windows_agent import read_log, start_agent, usb_status
from wine_session import MAPPED_PORT, windows_path

ENUM = "HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Enum\\USB"
PORTS_CLASS = "{4d36e978-e325-11ce-bfc1-08002be10318}"
USB_CLASS = "{36fc9e60-c465-11cf-8056-444553540000}"
DEVICE_PARENT = "{4340a6c5-93fa-4706-972c-7b648008a5a7}\\0008"
BUS_REPORTED_DESC = "{540b947e-8b40-45bc-a8a2-6a0b894cbda2}\\0004"
# A composite CDC device: its port is the interface node, the USB device that node's parent.
INTERFACE_ID = "VID_2341&PID_0043&MI_00\\6&3A5E2B1&0&0000"
DEVICE_ID = "VID_2341&PID_0043\\75833353934351E0E1C1"


def string_property(text):
    """A .reg line value of a device property of type DEVPROP_TYPE_STRING, as SetupAPI stores it."""
    data = (text + "\0").encode("utf-16-le")
    return "hex(ffff0012):" + ",".join("%02x" % b for b in data)


def device_nodes_reg():
    return "\r\n".join([
        "Windows Registry Editor Version 5.00", "",
        f"[{ENUM}\\{INTERFACE_ID}]",
        f'"ClassGUID"="{PORTS_CLASS}"', '"Mfg"="Microsoft"', '"Service"="usbser"', "",
        f"[{ENUM}\\{INTERFACE_ID}\\Device Parameters]",
        f'"PortName"="{MAPPED_PORT}"', "",
        f"[{ENUM}\\{INTERFACE_ID}\\Properties\\{DEVICE_PARENT}]",
        "@=" + string_property("USB\\" + DEVICE_ID), "",
        f"[{ENUM}\\{DEVICE_ID}]",
        f'"ClassGUID"="{USB_CLASS}"', '"Mfg"="(Standard USB Host Controller)"', '"Service"="usbccgp"', "",
        f"[{ENUM}\\{DEVICE_ID}\\Properties\\{BUS_REPORTED_DESC}]",
        "@=" + string_property("Arduino Uno"), "", ""])


@pytest.fixture
def usb_com_port(wine, home):
    """The mapped COM port on a fresh pseudo-terminal, with device nodes that make it the port of
    a USB device; the test holds the master end."""
    master, slave = os.openpty()
    if os.path.lexists(wine.port_link):
        os.unlink(wine.port_link)
    os.symlink(os.ttyname(slave), wine.port_link)
    reg_file = os.path.join(home.root, "usb-com-port.reg")
    with open(reg_file, "w", encoding="utf-16") as f:
        f.write(device_nodes_reg())
    assert wine.reg("import", windows_path(reg_file)) == 0
    yield master
    for key in (INTERFACE_ID, DEVICE_ID):
        wine.reg("delete", "HKLM\\System\\CurrentControlSet\\Enum\\USB\\" + key.split("\\")[0], "/f")
    os.unlink(wine.port_link)
    os.close(slave)
    os.close(master)


def log_errors(wine):
    return [line for line in read_log(wine).splitlines() if " ERROR " in line]


def test_usb_com_port_is_listed_and_bridged_by_its_id(wine, home, console, usb_com_port):
    master = usb_com_port
    relay = Relay()
    agent = None
    far = None
    try:
        agent, _, _ = start_agent(wine, home, console)
        _, listed = console.next_message("usbList", timeout=30)
        assert len(listed["usbList"]) == 1, listed
        entry = listed["usbList"][0]
        # The port's USB parent gives IDs, serial number and product; Windows' own driver
        # packages name no maker, so the vendor is the serial-only default.
        assert {k: entry[k] for k in ("id", "busid", "bus", "addr", "vid", "pid", "vidU16", "pidU16", "serial",
                                      "vendor", "product", "serialPort", "modes", "className", "speed",
                                      "driver")} == {
            "id": "ser-1", "busid": "ser-1", "bus": 9, "addr": 1, "vid": "2341", "pid": "0043",
            "vidU16": 0x2341, "pidU16": 0x0043, "serial": "75833353934351E0E1C1", "vendor": "USB Serial",
            "product": "Arduino Uno", "serialPort": MAPPED_PORT, "modes": ["serial"], "className": "CDC Serial",
            "speed": "Serial", "driver": None}

        # Bound by the entry's id alone: the inventory names the port.
        console.send(json.dumps({"cmd": "usb_bind", "bridgeId": "uno", "mode": "serial", "role": "host",
                                 "deviceId": "ser-1", "relayHost": "127.0.0.1", "relayPort": relay.port,
                                 "token": "pairing-token-uno"}))
        active = usb_status(console, "uno", "active")
        assert active["detail"] == "Serial bridge active: %s @ 115200 baud" % MAPPED_PORT
        assert active["localEndpoint"] == "%s @ 115200 baud" % MAPPED_PORT

        far = relay.peer("uno", "client", "pairing-token-uno")
        assert read_exactly(far, 3) == b"OK\n"
        size = 20_000
        exchange_both_ways(master, far, size)

        console.send('{"cmd":"usb_unbind","bridgeId":"uno"}')
        stopped = usb_status(console, "uno", "stopped")
        assert (stopped["bytesRx"], stopped["bytesTx"]) == (size, size)
        assert log_errors(wine) == []
    finally:
        if far is not None:
            far.close()
        if agent is not None:
            stop(agent)
        relay.close()


def test_host_bridges_find_no_usb_device(wine, home, console):
    relay = Relay()
    agent = None
    peers = []
    try:
        agent, _, _ = start_agent(wine, home, console)
        _, listed = console.next_message("usbList", timeout=30)
        assert listed["usbList"] == []

        console.send(json.dumps({"cmd": "usb_bind", "bridgeId": "printer", "mode": "raw", "role": "host",
                                 "deviceId": "1-4", "vidPid": "04b8:0202", "relayHost": "127.0.0.1",
                                 "relayPort": relay.port, "token": "pairing-token-printer"}))
        assert usb_status(console, "printer", "error")["detail"] == "USB device 1-4 not found"

        console.send(json.dumps({"cmd": "usb_bind", "bridgeId": "export", "mode": "usbip", "role": "host",
                                 "deviceId": "1-2", "relayHost": "127.0.0.1", "relayPort": relay.port,
                                 "token": "pairing-token-export"}))
        ready = usb_status(console, "export", "waiting")
        while ready["detail"] != "USB/IP host ready on relay (1-2)":
            ready = usb_status(console, "export", "waiting")
        # The host is the relay's waiting end; a client pairs with it and asks to import.
        peer = relay.peer("export", "client", "pairing-token-export")
        peers.append(peer)
        assert read_exactly(peer, 3) == b"OK\n"
        peer.sendall(struct.pack(">HHI", 0x0111, 0x8003, 0) + b"1-2".ljust(32, b"\0"))
        assert read_exactly(peer, 8) == struct.pack(">HHI", 0x0111, 0x0003, 1)
        assert usb_status(console, "export", "error")["detail"] == "USB device 1-2 not found"

        console.send('{"cmd":"usb_unbind","bridgeId":"export"}')
        usb_status(console, "export", "stopped")
        assert log_errors(wine) == []
    finally:
        for p in peers:
            p.close()
        if agent is not None:
            stop(agent)
        relay.close()
