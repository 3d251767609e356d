"""A raw websocket client for the tests: the RFC 6455 handshake over a plain socket, masked frames
out, unmasked frames in; pings from the server are answered while waiting for a message."""

import base64
import hashlib
import os
import socket
import struct

GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
TEXT, CLOSE, PING, PONG = 0x1, 0x8, 0x9, 0xA


def closed_by_server(sock, timeout=30.0):
    """Whether the peer ends the connection within the timeout (whatever it sends first)."""
    sock.settimeout(timeout)
    try:
        while sock.recv(65536):
            pass
    except socket.timeout:
        return False
    except OSError:
        pass
    return True


class Closed(Exception):
    """The server closed the connection."""


class Refused(Exception):
    """The server answered the handshake with something else than 101; `status` is its status
    line and `closed` whether it then closed the connection."""

    def __init__(self, status, closed):
        super().__init__(status)
        self.status = status
        self.closed = closed


class Client:
    def __init__(self, port, host="127.0.0.1", timeout=30.0, origin=None):
        """`origin`, when given, is sent as the handshake's Origin header, as a browser does."""
        self.sock = socket.create_connection((host, port), timeout=timeout)
        key = base64.b64encode(os.urandom(16))
        origin_header = b"Origin: %s\r\n" % origin.encode() if origin is not None else b""
        self.sock.sendall(b"GET / HTTP/1.1\r\nHost: %s:%d\r\nUpgrade: websocket\r\n"
                          b"Connection: Upgrade\r\nSec-WebSocket-Key: %s\r\n%s"
                          b"Sec-WebSocket-Version: 13\r\n\r\n"
                          % (host.encode(), port, key, origin_header))
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise Closed("closed during the handshake")
            data += chunk
        head, self.pending = data.split(b"\r\n\r\n", 1)
        accept = base64.b64encode(hashlib.sha1(key + GUID).digest())
        lines = head.split(b"\r\n")
        if not lines[0].startswith(b"HTTP/1.1 101"):
            closed = closed_by_server(self.sock, timeout)
            self.sock.close()
            raise Refused(lines[0].decode("latin-1"), closed)
        headers = {name.strip().lower(): value.strip()
                   for name, _, value in (line.partition(b":") for line in lines[1:])}
        assert headers[b"sec-websocket-accept"] == accept, head

    def send(self, payload, opcode=TEXT):
        mask = os.urandom(4)
        length = len(payload)
        if length < 126:
            header = struct.pack("!BB", 0x80 | opcode, 0x80 | length)
        elif length < 1 << 16:
            header = struct.pack("!BBH", 0x80 | opcode, 0x80 | 126, length)
        else:
            header = struct.pack("!BBQ", 0x80 | opcode, 0x80 | 127, length)
        repeated = (mask * (length // 4 + 1))[:length]
        masked = (int.from_bytes(payload, "big") ^ int.from_bytes(repeated, "big")).to_bytes(
            length, "big")
        self.sock.sendall(header + mask + masked)

    def _read(self, count):
        while len(self.pending) < count:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise Closed("connection closed")
            self.pending += chunk
        data, self.pending = self.pending[:count], self.pending[count:]
        return data

    def receive(self, timeout=30.0):
        """The next text message; None when none arrives in time. Raises Closed at a close."""
        self.sock.settimeout(timeout)
        try:
            while True:
                first, second = self._read(2)
                length = second & 0x7F
                if length == 126:
                    (length,) = struct.unpack("!H", self._read(2))
                elif length == 127:
                    (length,) = struct.unpack("!Q", self._read(8))
                payload = self._read(length)
                opcode = first & 0x0F
                if opcode == PING:
                    self.send(payload, PONG)
                elif opcode == CLOSE:
                    raise Closed("close frame")
                elif opcode == TEXT:
                    return payload.decode()
        except socket.timeout:
            return None

    def closed_by_server(self, timeout=30.0):
        return closed_by_server(self.sock, timeout)

    def close(self):
        self.sock.close()
