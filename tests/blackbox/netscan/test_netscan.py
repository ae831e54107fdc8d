"""Sweeps and diagnostics reports of the built agent, driven through mero-console.

Everything runs inside tests/harness/netns-run: the agent sees only loopback and the veth test
hosts these tests create in namespaces of their own.
"""
import json
import os
import socket

from mero_blackbox import stop
from mero_fixtures import ordered_pairs
from mero_lan import private_lan  # noqa: F401  (fixture)

RESULT_KEYS = ["netscan", "detail", "range", "self", "hosts", "arp", "ports", "ms", "cut"]
COOLDOWN = "the last sweep ended moments ago \u2014 wait a few seconds"

def without_rtt(hosts):
    out = []
    for h in hosts:
        assert ("rtt" in h) == (h["via"] == "tcp"), h
        if "rtt" in h:
            assert isinstance(h["rtt"], int) and 0 <= h["rtt"] <= 350
        out.append({k: v for k, v in h.items() if k != "rtt"})
    return out


def sweep(console, command, timeout=60):
    console.send(json.dumps(command))
    started_line, _ = console.next_message("netscan", timeout=10)
    done_line, done = console.next_message("netscan", timeout=timeout)
    return started_line, done_line, done


def test_loopback_sweep_finds_exactly_the_listening_addresses(home, console):
    listeners = []
    for address, ports in [("127.0.0.5", [80]), ("127.0.0.7", [80, 8080]), ("127.0.0.9", [80, 22, 9100]),
                           ("127.0.0.11", [8080])]:  # no port 80: never discovered
        for port in ports:
            s = socket.socket()
            s.bind((address, port))
            s.listen(64)
            listeners.append(s)
    agent = home.start_agent("127.0.0.1", str(console.port))
    try:
        _, hello = console.next_message("hello")
        assert hello["lan"] == "127.0.0.1"

        started, done_line, done = sweep(console, {"cmd": "netscan", "ports": [22, 80, 8080, 9100]})
        assert started == '{"detail":"127.0.0.0/24, 253 addresses","netscan":"started"}'
        assert [k for k, _ in ordered_pairs(done_line)] == RESULT_KEYS
        assert done["netscan"] == "done" and done["range"] == "127.0.0.0/24"
        assert done["detail"].startswith("3 found on 127.0.0.0/24 in ") and done["detail"].endswith(" s")
        assert done["self"] == {"ip": "127.0.0.1", "prefix": 8, "iface": "lo", "type": "ethernet"}
        assert [k for k, _ in dict(ordered_pairs(done_line))["self"]] == ["ip", "prefix", "iface", "type"]
        assert without_rtt(done["hosts"]) == [
            {"ip": "127.0.0.5", "open": [80], "via": "tcp"},
            {"ip": "127.0.0.7", "open": [80, 8080], "via": "tcp"},
            {"ip": "127.0.0.9", "open": [22, 80, 9100], "via": "tcp"},
        ]
        assert [k for k, _ in dict(ordered_pairs(done_line))["hosts"][0]] == ["ip", "open", "rtt", "via"]
        assert done["arp"] is False and done["ports"] == [22, 80, 8080, 9100] and done["cut"] is False
        assert isinstance(done["ms"], int)

        # Right after the end, the next sweep is turned away; so are bad ranges, by the sweep.
        console.send('{"cmd":"netscan"}')
        line, _ = console.next_message("netscan")
        assert line == json.dumps({"detail": COOLDOWN, "netscan": "busy"}, ensure_ascii=False,
                                  separators=(",", ":"))
        assert "Network sweep requested: None" in home.log_text()
    finally:
        stop(agent)
        for s in listeners:
            s.close()


def test_private_network_sweep_reports_gateway_prefix_and_neighbours(private_lan, home, console):
    agent = home.start_agent("127.0.0.1", str(console.port))
    try:
        _, hello = console.next_message("hello")
        assert hello["lan"] == "192.168.77.10"

        started, done_line, done = sweep(console, {"cmd": "netscan", "range": None})
        assert started == '{"detail":"192.168.77.0/24, 253 addresses","netscan":"started"}'
        assert [k for k, _ in ordered_pairs(done_line)] == RESULT_KEYS
        assert done["range"] == "192.168.77.0/24"
        assert done["self"] == {"ip": "192.168.77.10", "prefix": 24, "gw": "192.168.77.1", "iface": "br0",
                                "type": "ethernet"}
        assert without_rtt(done["hosts"]) == [
            {"ip": "192.168.77.1", "mac": "02:00:00:00:00:01", "open": [80], "via": "tcp"},
            {"ip": "192.168.77.20", "mac": "02:00:00:00:00:20", "open": [80, 9100], "via": "tcp"},
            {"ip": "192.168.77.30", "mac": "02:00:00:00:00:30", "open": [], "via": "arp"},
        ]
        assert done["arp"] is True
        assert done["ports"] == [22, 53, 80, 443, 445, 515, 554, 631, 3389, 5555, 8080, 8787, 8790, 9100]
        assert done["cut"] is False
        # Nobody answers at the other 250 addresses: they cost the 350 ms connect limit in waves of 24.
        assert 3000 <= done["ms"] <= 30000
    finally:
        stop(agent)


def test_diagnostics_reports_with_the_application_log(home, console):
    profile = os.path.join(home.root, "profile")
    os.makedirs(os.path.join(profile, "Documents"))
    with open(os.path.join(profile, "Documents", "brenix-devlog.txt"), "wb") as f:
        f.write(b"".join(b"line %d\r\n" % i for i in range(100)) + b"bad \xff byte")
    agent = home.start_agent("127.0.0.1", str(console.port), extra_env={"USERPROFILE": profile})
    try:
        console.next_message("hello")
        console.send('{"cmd":"diag","app":"anything"}')
        console.send('{"cmd":"diag"}')
        for _ in range(2):  # one report per command
            line, msg = console.next_message("diag", timeout=40)
            keys = [k for k, _ in dict(ordered_pairs(line))["diag"]]
            assert keys[:5] == ["uptime", "ramFreePct", "ramFreeMB", "diskFreeGB", "topRam"]
            assert keys[-1] == "appLog" and set(keys[5:]) <= {"errors", "appLog"}
            report = msg["diag"]
            assert report["appLog"] == ["line %d" % i for i in range(61, 100)] + ["bad \ufffd byte"]
            assert 0 <= report["ramFreePct"] <= 100 and report["ramFreeMB"] > 0
            assert isinstance(report["diskFreeGB"], float)
            assert 1 <= len(report["topRam"]) <= 6
            assert all(entry.endswith("MB") for entry in report["topRam"])
        assert home.log_text().count("Diagnostics requested") == 2
    finally:
        stop(agent)
