"""A private network for sweep tests: 192.168.77.0/24 on a bridge inside the test's own network
namespace, with test hosts in namespaces of their own joined to it by veth pairs."""
import os
import subprocess

import pytest

from mero_blackbox import require_netns, stop

# A TCP listener on the given ports of every address; says "ready" once they are bound and lives
# until its standard input closes.
LISTENER = """
import socket, sys
held = []
for port in sys.argv[1:]:
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("0.0.0.0", int(port)))
    s.listen(64)
    held.append(s)
print("ready", flush=True)
sys.stdin.read()
"""


def run(*args):
    subprocess.run(args, check=True)


def make_host(name, index, address, mac):
    """A test host: namespace `name` joined to the bridge br0 by a veth pair."""
    run("ip", "netns", "add", name)
    run("ip", "link", "add", f"veth{index}", "type", "veth", "peer", "name", "eth0", "netns", name)
    run("ip", "link", "set", f"veth{index}", "master", "br0", "up")
    run("ip", "-n", name, "link", "set", "lo", "up")
    run("ip", "-n", name, "link", "set", "eth0", "address", mac)
    run("ip", "-n", name, "addr", "add", f"{address}/24", "dev", "eth0")
    run("ip", "-n", name, "link", "set", "eth0", "up")


def listen_in(name, *ports):
    proc = subprocess.Popen(["ip", "netns", "exec", name, "/usr/bin/python3", "-c", LISTENER, *map(str, ports)],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    assert proc.stdout.readline().strip() == b"ready"
    return proc


@pytest.fixture
def private_lan():
    """192.168.77.0/24 on a bridge: this PC at .10, a gateway at .1 with a web port, a printer at .20,
    and a host at .30 that answers no port. Namespace names stay private to this test."""
    require_netns()
    os.makedirs("/run/netns", exist_ok=True)
    run("mount", "-t", "tmpfs", "mero-netns", "/run/netns")
    run("ip", "link", "add", "br0", "type", "bridge")
    run("ip", "link", "set", "br0", "up")
    run("ip", "addr", "add", "192.168.77.10/24", "dev", "br0")
    make_host("gw", 1, "192.168.77.1", "02:00:00:00:00:01")
    make_host("printer", 2, "192.168.77.20", "02:00:00:00:00:20")
    make_host("quiet", 3, "192.168.77.30", "02:00:00:00:00:30")
    run("ip", "route", "add", "default", "via", "192.168.77.1")
    listeners = [listen_in("gw", 80), listen_in("printer", 80, 9100)]
    yield
    for p in listeners:
        stop(p)
    for name in ("gw", "printer", "quiet"):
        subprocess.run(["ip", "netns", "del", name], check=False)
    subprocess.run(["ip", "link", "del", "br0"], check=False)
    subprocess.run(["umount", "/run/netns"], check=False)
