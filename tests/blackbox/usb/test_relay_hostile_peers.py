"""mero-relay against peers that hold its slots with made-up pairing keys, send short tokens or
put control bytes into its log."""
import os
import socket
import struct
import time

import pytest

from mero_blackbox import require_netns
from mero_relay import Relay, read_exactly

TOKEN = "pairing-token-0123456789"


def read_line(sock, timeout=10):
    sock.settimeout(timeout)
    data = b""
    while not data.endswith(b"\n"):
        chunk = sock.recv(1)
        if not chunk:
            break
        data += chunk
    return data


def real_pair_meets(relay):
    """A host and a client from addresses of their own meet and carry data; gives both ends."""
    host = relay.peer("real-bridge", "host", TOKEN)
    assert read_line(host) == b"OK\n"
    client = relay.peer("real-bridge", "client", TOKEN, source="127.0.0.3")
    assert read_line(client) == b"OK\n"
    client.sendall(b"weight 1.250 kg\n")
    assert read_exactly(host, 16) == b"weight 1.250 kg\n"
    return host, client


def test_made_up_keys_from_one_address_cannot_keep_a_real_pair_apart():
    require_netns()
    relay = Relay("--max-connections", "20", "--max-waiting-per-address", "8")
    try:
        # One address dials 20 times, each with a key of its own making: 8 of them wait (a host
        # hears OK at once), the rest are refused.
        flood = [relay.peer("made-up-%d" % i, "host", TOKEN, source="127.0.0.2") for i in range(20)]
        answers = [read_line(s) for s in flood]
        assert answers.count(b"OK\n") == 8, answers
        assert answers.count(b"ERR too many connections waiting from this address\n") == 12, answers
        host, client = real_pair_meets(relay)
        for s in flood + [host, client]:
            s.close()
    finally:
        relay.close()


def test_one_address_cannot_hold_the_slots_with_silent_connections_or_pairs_of_its_own():
    require_netns()
    relay = Relay("--max-connections", "20", "--max-per-address", "8")
    try:
        # Pairs one peer makes with itself wait for nothing and have no deadline; connections that
        # never send their handshake line are held until its time-out and then dialled again.
        flood = []
        for i in range(3):
            host = relay.peer("own-%d" % i, "host", TOKEN, source="127.0.0.2")
            assert read_line(host) == b"OK\n"
            client = relay.peer("own-%d" % i, "client", TOKEN, source="127.0.0.2")
            assert read_line(client) == b"OK\n"
            flood += [host, client]
        def dial():
            return socket.create_connection(("127.0.0.1", relay.port), timeout=10, source_address=("127.0.0.2", 0))

        held = [dial() for _ in range(2)]  # the address's 7th and 8th: half a line, then nothing
        for s in held:
            s.sendall(b"MERO-USB-V1 ")
        refused = [dial() for _ in range(12)]
        assert [read_line(s) for s in refused] == [b"ERR too many connections from this address\n"] * 12
        host, client = real_pair_meets(relay)
        for s in flood + held + refused + [host, client]:
            s.close()
    finally:
        relay.close()


def resident_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


@pytest.mark.skipif(os.environ.get("MERO_SANITIZED") == "1", reason="the sanitizer's quarantine holds freed memory")
def test_hosts_gone_before_their_ok_leave_nothing_behind():
    require_netns()
    relay = Relay()
    try:
        before = resident_kib(relay.proc.pid)
        # Each dials with a key of its own making and resets the connection at once, so the
        # relay's "OK" finds it gone: ~2.5 KiB apiece stayed for good when the key's entry did.
        for i in range(4000):
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            s.bind(("127.0.0.4", 0))  # an address of its own: the real pair is not held by its bound
            s.connect(("127.0.0.1", relay.port))
            s.sendall(f"MERO-USB-V1 {'b' * 900}{i} host {TOKEN}\n".encode())
            s.close()
        # The relay has handled them all once a real pair meets after them.
        host, client = real_pair_meets(relay)
        grown = resident_kib(relay.proc.pid) - before
        assert grown < 3 * 1024, f"{grown} KiB more resident memory"
        host.close()
        client.close()
    finally:
        relay.close()


def test_waiting_sides_time_out_and_free_their_slots():
    require_netns()
    relay = Relay("--max-connections", "4", "--wait-timeout-ms", "300")
    try:
        held = [relay.peer("held-%d" % i, "host", TOKEN) for i in range(4)]
        assert [read_line(s) for s in held] == [b"OK\n"] * 4
        refused = relay.peer("real", "host", TOKEN)
        assert read_line(refused) == b"ERR relay busy\n"
        for s in held:  # past the wait time-out each waiting host is closed
            s.settimeout(10)
            assert s.recv(1) == b""
        deadline = time.monotonic() + 10
        while True:
            host = relay.peer("real", "host", TOKEN)
            answer = read_line(host)
            if answer == b"OK\n" or time.monotonic() > deadline:
                break
            host.close()  # a refused connection may still linger for a moment
            time.sleep(0.05)
        assert answer == b"OK\n"
        client = relay.peer("real", "client", TOKEN)
        assert read_line(client) == b"OK\n"
    finally:
        relay.close()


def test_short_tokens_are_refused_and_the_log_escapes_what_peers_send():
    require_netns()
    relay = Relay("--verbose")
    try:
        short = relay.peer("bridge", "host", "0123456789abcde")
        assert read_line(short) == b"ERR token too short (at least 16 characters)\n"
        sneaky = socket.create_connection(("127.0.0.1", relay.port), timeout=10)
        sneaky.sendall(b"MERO-USB-V1 br\x9b" + b"2J\xc2\x9b" + b"31m host " + TOKEN.encode() + b"\n")
        assert read_line(sneaky) == b"OK\n"
        sneaky.close()
        relay.close()
        log = relay.proc.stderr.read()
        assert b"waiting host, bridge br\\x9b2J\\xc2\\x9b31m" in log, log
        assert b"\x9b" not in log
    finally:
        relay.close()
