"""A USB/IP client for black-box tests that works as the kernel's does: URBs sent without waiting
for earlier ones, answers read as they come, unlinks of waiting URBs, enumeration with
SET_CONFIGURATION."""
import struct

CMD_SUBMIT, CMD_UNLINK, RET_SUBMIT, RET_UNLINK = 1, 2, 3, 4
DIR_OUT, DIR_IN = 0, 1
ECONNRESET = -104


def read_exactly(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise EOFError(f"stream ended after {len(data)} of {n} bytes")
        data += chunk
    return data


def setup_packet(request_type, request, value, index, length):
    return struct.pack("<BBHHH", request_type, request, value, index, length)


class UsbipClient:
    def __init__(self, sock):
        self.sock = sock
        self.seq = 0
        self.waiting = {}  # seqnum -> IN

    def import_device(self, busid):
        self.sock.sendall(struct.pack(">HHI", 0x0111, 0x8003, 0) + busid.encode().ljust(32, b"\0"))
        version, code, status = struct.unpack(">HHI", read_exactly(self.sock, 8))
        assert (version, code) == (0x0111, 0x0003)
        if status != 0:
            return None
        return read_exactly(self.sock, 312)

    def send_submit(self, direction, ep, length, setup_bytes=b"\0" * 8, out=b"", flags=0):
        self.seq += 1
        header = struct.pack(">IIIIIIIIII", CMD_SUBMIT, self.seq, 0x00010002, direction, ep, flags, length, 0, 0, 0)
        self.waiting[self.seq] = direction == DIR_IN
        self.sock.sendall(header + setup_bytes + out)
        return self.seq

    def send_unlink(self, victim):
        self.seq += 1
        header = struct.pack(">IIIIII", CMD_UNLINK, self.seq, 0x00010002, 0, 0, victim) + b"\0" * 24
        self.waiting[self.seq] = False
        self.sock.sendall(header)
        return self.seq

    def next_reply(self):
        """(command, seqnum, status, data) of the next answer."""
        h = read_exactly(self.sock, 48)
        command, seqnum, _, _, _, status, actual = struct.unpack(">IIIIIiI", h[:28])
        is_in = self.waiting.pop(seqnum, False)
        data = read_exactly(self.sock, actual) if command == RET_SUBMIT and is_in and actual else b""
        return command, seqnum, status, data

    def call(self, direction, ep, length, setup_bytes=b"\0" * 8, out=b"", flags=0):
        seq = self.send_submit(direction, ep, length, setup_bytes, out, flags)
        command, got, status, data = self.next_reply()
        assert (command, got) == (RET_SUBMIT, seq), (command, got, seq)
        return status, data

    def control_in(self, request_type, request, value, index, length):
        return self.call(DIR_IN, 0, length, setup_packet(request_type, request, value, index, length))

    def control_out(self, request_type, request, value, index, data=b""):
        return self.call(DIR_OUT, 0, len(data), setup_packet(request_type, request, value, index, len(data)), data)

    def enumerate(self):
        """Device and configuration descriptors, then SET_CONFIGURATION; the status of each step."""
        status, device = self.control_in(0x80, 6, 0x0100, 0, 18)
        assert status == 0 and len(device) == 18, (status, device)
        status, head = self.control_in(0x80, 6, 0x0200, 0, 9)
        assert status == 0 and len(head) == 9
        total = head[2] | head[3] << 8
        status, config = self.control_in(0x80, 6, 0x0200, 0, total)
        assert status == 0 and len(config) == total
        status, _ = self.control_out(0x00, 9, config[5], 0)
        return device, config, status
