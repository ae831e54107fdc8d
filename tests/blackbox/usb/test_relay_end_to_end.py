"""mero-relay between a host and a client that send 64 MiB to each other at the same time."""
import hashlib
import threading

import pytest

from mero_blackbox import require_netns
from mero_relay import Relay, read_exactly

SIZE = 64 * 1024 * 1024


@pytest.fixture
def relay():
    require_netns()
    r = Relay()
    yield r
    r.close()


def pattern(seed):
    """Deterministic, non-repeating bytes: a SHA-256 counter stream, 1 MiB at a time."""
    block = bytearray()
    counter = 0
    while len(block) < 1024 * 1024:
        block += hashlib.sha256(f"{seed}:{counter}".encode()).digest()
        counter += 1
    return bytes(block)


def test_64_mib_both_ways(relay):
    host = relay.peer("bench-1", "host", "pairing-token-00")
    client = relay.peer("bench-1", "client", "pairing-token-00")
    assert read_exactly(host, 3) == b"OK\n"
    assert read_exactly(client, 3) == b"OK\n"

    results = {}

    def send(name, sock, seed):
        digest = hashlib.sha256()
        chunk = pattern(seed)
        sent = 0
        while sent < SIZE:
            part = chunk[: min(len(chunk), SIZE - sent)]
            sock.sendall(part)
            digest.update(part)
            sent += len(part)
        sock.shutdown(1)  # end of this direction
        results[name + " sent"] = (sent, digest.hexdigest())

    def receive(name, sock):
        digest = hashlib.sha256()
        got = 0
        while True:
            data = sock.recv(1 << 20)
            if not data:
                break
            digest.update(data)
            got += len(data)
        results[name + " received"] = (got, digest.hexdigest())

    threads = [threading.Thread(target=send, args=("host", host, "h")),
               threading.Thread(target=send, args=("client", client, "c")),
               threading.Thread(target=receive, args=("host", host)),
               threading.Thread(target=receive, args=("client", client))]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    assert results["host sent"][0] == SIZE
    assert results["host sent"] == results["client received"]
    assert results["client sent"] == results["host received"]
    host.close()
    client.close()
