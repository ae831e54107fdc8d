"""Pseudo-terminal ends standing in for a serial port in the black-box tests, and the byte
patterns sent through them."""
import os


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
