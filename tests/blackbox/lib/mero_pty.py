"""Pseudo-terminal ends standing in for a serial port in the black-box tests, and the byte
patterns sent through them."""
import os
import threading


def pattern(size, seed):
    """size bytes that do not repeat in short cycles, different for each seed."""
    return bytes((i * 7 + seed + (i >> 8)) & 0xFF for i in range(size))


def read_master(master, n):
    """n bytes from a pty's master end (fewer if it closes first)."""
    data = b""
    while len(data) < n:
        chunk = os.read(master, n - len(data))
        if not chunk:
            break
        data += chunk
    return data


def write_all_master(master, data):
    view = memoryview(data)
    while view:
        n = os.write(master, view)
        view = view[n:]


def exchange_both_ways(master, peer, size, seeds=(1, 2)):
    """size bytes from the socket peer to the pty's master end and size bytes back, both ways at
    once (the bridge's reads and writes share the port); returns the two patterns sent."""
    from mero_relay import read_exactly
    to_port, from_port = pattern(size, seeds[0]), pattern(size, seeds[1])
    got = {}
    reader = threading.Thread(target=lambda: got.setdefault("port", read_master(master, size)))
    writer = threading.Thread(target=write_all_master, args=(master, from_port))
    reader.start()
    writer.start()
    peer.sendall(to_port)
    assert read_exactly(peer, size) == from_port
    reader.join(timeout=60)
    writer.join(timeout=60)
    assert got.get("port") == to_port
    return to_port, from_port
