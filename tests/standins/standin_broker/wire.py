"""Broker packets: a 17-byte big-endian header and an optional payload."""
import struct

VERSION = 1
MAGIC = 0xBAADF00D
HEADER = struct.Struct(">IIiiB")
HEADER_SIZE = HEADER.size  # 17
MAX_PAYLOAD = 1024 * 1024


class WireError(Exception):
    """A client packet that breaks the layout."""


def encode(ptype, payload=b"", version=VERSION, magic=MAGIC, size=None, unicode=0):
    if size is None:
        size = len(payload)
    return HEADER.pack(version, magic, ptype, size, unicode) + payload


def read_exact(sock, count):
    """Exactly count bytes, or fewer when the peer closed."""
    chunks = []
    left = count
    while left > 0:
        data = sock.recv(left)
        if not data:
            break
        chunks.append(data)
        left -= len(data)
    return b"".join(chunks)


def read_packet(sock):
    """(header bytes, type, size, unicode, payload); None at a clean end."""
    header = read_exact(sock, HEADER_SIZE)
    if not header:
        return None
    if len(header) < HEADER_SIZE:
        raise WireError("short header (%d bytes)" % len(header))
    version, magic, ptype, size, unicode = HEADER.unpack(header)
    if version != VERSION:
        raise WireError("version %d" % version)
    if magic != MAGIC:
        raise WireError("magic %#x" % magic)
    if size < 0 or size > MAX_PAYLOAD:
        raise WireError("size %d" % size)
    payload = read_exact(sock, size) if size > 0 else b""
    if len(payload) < size:
        raise WireError("short payload (%d of %d)" % (len(payload), size))
    return header, ptype, size, unicode, payload
