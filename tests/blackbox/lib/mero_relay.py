"""mero-relay as a subprocess, and relay peers made of plain sockets."""
import os
import socket
import subprocess


class Relay:
    def __init__(self, *args):
        self.proc = subprocess.Popen([os.environ["MERO_RELAY"], "--port", "0", *args],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        first = self.proc.stdout.readline().decode()
        assert first.startswith("mero-relay listening on 127.0.0.1:"), first
        self.port = int(first.rsplit(":", 1)[1])

    def peer(self, bridge, side, token, timeout=10, source="127.0.0.1"):
        """A connection that has sent its handshake line (a host hears OK at once, a client once
        paired), made from the given loopback address."""
        s = socket.create_connection(("127.0.0.1", self.port), timeout=timeout, source_address=(source, 0))
        s.sendall(f"MERO-USB-V1 {bridge} {side} {token}\n".encode())
        return s

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
        self.proc.wait(timeout=10)


def read_exactly(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            break
        data += chunk
    return data
