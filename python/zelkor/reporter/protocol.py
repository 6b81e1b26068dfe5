"""Framing of the report protocol.

Every message is a 4-byte big-endian length followed by that many bytes of UTF-8
JSON. Result objects and date-times travel as tagged objects and come back as
themselves; any other value JSON cannot carry travels as its text.
"""

import datetime
import json
import struct

from zelkor.results import TestResult

HEADER = struct.Struct("!I")
MAX_MESSAGE_SIZE = 64 * 1024 * 1024


class ProtocolError(Exception):
    """A message that breaks the framing or is not a JSON object."""


def _default(value):
    if isinstance(value, TestResult):
        return {"__result__": value.name, "reason": value.reason, "data": value.data}
    if isinstance(value, datetime.datetime):
        return {"__datetime__": value.isoformat()}
    if isinstance(value, (set, frozenset, tuple)):
        return list(value)
    return str(value)


def _hook(obj):
    if "__result__" in obj:
        return TestResult(obj["__result__"], reason=obj.get("reason"), data=obj.get("data"))
    if "__datetime__" in obj:
        return datetime.datetime.fromisoformat(obj["__datetime__"])
    return obj


def dumps(obj, **kwargs):
    return json.dumps(obj, default=_default, **kwargs)


def loads(text):
    return json.loads(text, object_hook=_hook)


def encode(obj):
    data = dumps(obj).encode("utf-8")
    return HEADER.pack(len(data)) + data


def decode(payload):
    """The JSON object of one frame's payload."""
    try:
        obj = loads(payload.decode("utf-8"))
    except (UnicodeDecodeError, ValueError) as error:
        raise ProtocolError(f"not a JSON message: {error}") from None
    if not isinstance(obj, dict):
        raise ProtocolError("a message must be a JSON object")
    return obj


def _recv_exactly(sock, size):
    chunks = []
    while size:
        chunk = sock.recv(min(size, 1 << 20))
        if not chunk:
            return None
        chunks.append(chunk)
        size -= len(chunk)
    return b"".join(chunks)


def send(sock, obj):
    sock.sendall(encode(obj))


def recv(sock):
    """The next message on a blocking socket, or None when the peer closed it."""
    header = _recv_exactly(sock, HEADER.size)
    if header is None:
        return None
    (size,) = HEADER.unpack(header)
    if size > MAX_MESSAGE_SIZE:
        raise ProtocolError(f"message of {size} bytes is too large")
    payload = _recv_exactly(sock, size)
    if payload is None:
        return None
    return decode(payload)


class FrameBuffer:
    """Splits a byte stream into frame payloads as it arrives."""

    def __init__(self):
        self._data = bytearray()

    def feed(self, data):
        self._data += data

    def frames(self):
        while len(self._data) >= HEADER.size:
            (size,) = HEADER.unpack_from(self._data)
            if size > MAX_MESSAGE_SIZE:
                raise ProtocolError(f"message of {size} bytes is too large")
            end = HEADER.size + size
            if len(self._data) < end:
                return
            payload = bytes(self._data[HEADER.size:end])
            del self._data[:end]
            yield payload
