"""Framing and encoding of the report protocol.

Every message is a 4-byte big-endian length followed by that many bytes of UTF-8
JSON; no message is larger than ``MAX_MESSAGE_SIZE``: one that would be has its
longest texts cut, each marked where it was cut. Result objects and
date-times travel as tagged objects and come back as themselves. A mapping of the
user's that holds one of the tag keys travels escaped, so it comes back as the
same mapping and never as a result or a time. Any other value JSON cannot carry
(a key that is not text, a number that is not finite, an object) travels as its
text; the encoded text is strict JSON in ASCII, so any text, also one with undecodable
bytes kept as lone surrogates, travels unchanged.
"""

from __future__ import annotations

import datetime
import json
import logging
import math
import struct

from zelkor.results import RESULT_NAMES, TestResult

TYPE_CHECKING = False
if TYPE_CHECKING:
    import socket
    from collections.abc import Callable, Iterator, Mapping
    from typing import Any

log = logging.getLogger(__name__)

HEADER = struct.Struct("!I")
MAX_MESSAGE_SIZE = 16 * 1024 * 1024

RESULT_TAG = "__result__"
DATETIME_TAG = "__datetime__"
MAPPING_TAG = "__mapping__"
_TAGS = frozenset((RESULT_TAG, DATETIME_TAG, MAPPING_TAG))
_RESULT_KEYS = frozenset((RESULT_TAG, "reason", "data"))
_SCALARS = (str, int, bool, type(None))
# A result without reason or data comes back as one shared object per result.
_PLAIN_RESULTS = {name: TestResult(name) for name in RESULT_NAMES}


class ProtocolError(Exception):
    """A message that breaks the framing, is too large or is not a JSON object."""


def _key(key):
    if isinstance(key, str):
        return key
    if isinstance(key, float) and not math.isfinite(key):
        return str(key)
    if isinstance(key, (int, float, bool)) or key is None:
        return json.dumps(key)
    return str(key)


def wire(value: Any) -> Any:
    """`value` as plain JSON data: tagged, escaped and converted as described above."""
    kind = type(value)
    if kind in _SCALARS:
        return value
    if kind is dict:
        if _TAGS.isdisjoint(value) and all(type(key) is str for key in value):
            return {key: item if type(item) in _SCALARS else wire(item)
                    for key, item in value.items()}
        if _TAGS.isdisjoint(_key(key) for key in value):
            return {_key(key): wire(item) for key, item in value.items()}
        return {MAPPING_TAG: [[_key(key), wire(item)] for key, item in value.items()]}
    if kind is list or kind is tuple or kind is set or kind is frozenset:
        return [item if type(item) in _SCALARS else wire(item) for item in value]
    if kind is float:
        return value if math.isfinite(value) else str(value)
    if isinstance(value, TestResult):
        return {RESULT_TAG: value.name, "reason": wire(value.reason), "data": wire(value.data)}
    if isinstance(value, datetime.datetime):
        return {DATETIME_TAG: value.isoformat()}
    if isinstance(value, dict):
        return wire(dict(value))
    if isinstance(value, (list, tuple, set, frozenset)):
        return wire(list(value))
    for plain in (str, bool, int, float):
        if isinstance(value, plain):  # an enum or another subclass: its plain value
            return wire(plain(value))
    return str(value)


def _hook(obj):
    if RESULT_TAG in obj and obj.keys() <= _RESULT_KEYS:
        reason, data = obj.get("reason"), obj.get("data")
        if reason is None and data is None and obj[RESULT_TAG] in _PLAIN_RESULTS:
            return _PLAIN_RESULTS[obj[RESULT_TAG]]
        return TestResult(obj[RESULT_TAG], reason=reason, data=data)
    if DATETIME_TAG in obj and len(obj) == 1:
        return datetime.datetime.fromisoformat(obj[DATETIME_TAG])
    if MAPPING_TAG in obj and len(obj) == 1:
        return dict(obj[MAPPING_TAG])
    return obj


_ENCODERS = {ascii: json.JSONEncoder(ensure_ascii=ascii, allow_nan=False, separators=(",", ":"))
             for ascii in (True, False)}
_decoder = json.JSONDecoder(object_hook=_hook)
_escape = json.encoder.encode_basestring_ascii  # a text's JSON form, quotes included


class _Tagger:
    """The JSON encoder's fallback for results and date-times; counts the tags it makes."""

    def __init__(self):
        self.tags = 0

    def __call__(self, value):
        if isinstance(value, (TestResult, datetime.datetime)):
            self.tags += 1
            return wire(value)
        raise TypeError


def dumps_view(view: Mapping[str, Any], ascii: bool = True) -> str:
    """JSON text of a report context's view: its times and result are tagged
    here, which is quicker than through `dumps` alone."""
    plain = dict(view)
    tags = 0
    for key in ("starttime", "stoptime"):
        value = plain.get(key)
        if type(value) is datetime.datetime:
            plain[key] = {DATETIME_TAG: value.isoformat()}
            tags += 1
    result = plain.get("result")
    if type(result) is TestResult:
        plain["result"] = {RESULT_TAG: result.name, "reason": result.reason, "data": result.data}
        tags += 1
    text = _fast_dumps(plain, ascii, tags, _VIEW_ENCODERS[ascii])
    return _ENCODERS[ascii].encode(wire(view)) if text is None else text


_TAGGERS = {ascii: _Tagger() for ascii in (True, False)}
_TAGGING_ENCODERS = {ascii: json.JSONEncoder(ensure_ascii=ascii, allow_nan=False, separators=(",", ":"),
                                             default=_TAGGERS[ascii]) for ascii in (True, False)}


# A report context's view comes from JSON, so it holds no cycles: the encoder of the
# many views need not look for any, and is made once (where the interpreter has it).
_c_make_encoder = getattr(json.encoder, "c_make_encoder", None)
_VIEW_ENCODERS = {ascii: None if _c_make_encoder is None else _c_make_encoder(
    None, _TAGGERS[ascii], _escape if ascii else json.encoder.encode_basestring, None, ":", ",",
    False, False, False) for ascii in (True, False)}


def _fast_dumps(obj, ascii, tags, encoder=None):
    """JSON text of `obj` straight from the JSON encoder (`encoder`, one made for
    views, when given), or None when `obj` must be made plain first; `tags`: the
    tagged values `obj` holds already."""
    tagger = _TAGGERS[ascii]
    tagger.tags = 0
    try:
        text = (_TAGGING_ENCODERS[ascii].encode(obj) if encoder is None
                else "".join(encoder(obj, 0)))
    except (TypeError, ValueError):
        return None
    tags += tagger.tags
    # Every tag key begins so; most texts hold no other such text, and need one count.
    if text.count('"__') != tags and tags != sum(text.count(f'"{tag}":') for tag in _TAGS):
        return None  # a mapping of the user's holds a tag key
    return text


def dumps(obj: object, ascii: bool = True) -> str:
    """JSON text of `obj` (all in ASCII unless `ascii` is false). Most values hold
    only plain data, results and times, and go straight through the JSON encoder;
    one that holds anything else (a key that is not text, a number that is not
    finite, a mapping with a tag key, an object) is made plain by `wire` first."""
    text = _fast_dumps(obj, ascii, 0)
    return _ENCODERS[ascii].encode(wire(obj)) if text is None else text


def loads(text: str, mapping: Callable[[dict[str, Any]], Any] = dict) -> Any:
    """The value of JSON text `text`; each of its plain mappings is made `mapping`
    of itself as it is read (a reader that wants its own kind of mapping never
    holds the value twice)."""
    if mapping is dict:
        return _decoder.decode(text)

    def hook(obj):
        value = _hook(obj)
        return mapping(value) if type(value) is dict else value

    return json.JSONDecoder(object_hook=hook).decode(text)


def encode(obj: object) -> bytes:
    """One frame. A message over the bound has its longest texts cut, each with a
    visible marker, until it fits (see `CUT_MARK`); one that holds too many texts
    for that is refused (ProtocolError)."""
    text = dumps(obj)
    if len(text) > MAX_MESSAGE_SIZE:
        text = _fitted(obj, MAX_MESSAGE_SIZE)
        log.warning("A report message was over %d bytes: its longest texts were cut", MAX_MESSAGE_SIZE)
    data = text.encode("ascii")
    return HEADER.pack(len(data)) + data


def encode_text_reply(text: str) -> bytes:
    """The frame of a granted request whose value is `text` (a context reference):
    the bytes of ``encode({"ok": True, "value": text})``, made directly, since a
    task's every section gets one."""
    data = b'{"ok":true,"value":' + _escape(text).encode("ascii") + b"}"
    if len(data) > MAX_MESSAGE_SIZE:
        return encode({"ok": True, "value": text})  # cut there
    return HEADER.pack(len(data)) + data


def decode(payload: bytes) -> dict[str, Any]:
    """The JSON object of one frame's payload."""
    try:
        obj = loads(payload.decode("utf-8"))
    except (UnicodeDecodeError, ValueError, TypeError) as error:
        raise ProtocolError(f"not a JSON message: {error}") from None
    if not isinstance(obj, dict):
        raise ProtocolError("a message must be a JSON object")
    return obj


# -- texts cut to fit a message -------------------------------------------------

# A text is cut only down to this many bytes of its JSON form, and never one shorter.
MIN_CUT_TEXT = 1024
CUT_MARK = " [... {} characters cut to fit a report message]"
# Room kept for the marker of each cut text.
_MARK_ROOM = len(CUT_MARK) + 20


def _long_texts(plain):
    """Where the texts of `plain` (JSON data) that may be cut lie: [(size, container,
    key)], size being that of the text's JSON form; the values of tags stay whole."""
    found = []
    stack = [plain]
    while stack:
        node = stack.pop()
        for key, item in (node.items() if type(node) is dict else enumerate(node)):
            if type(item) is str:
                if len(item) > MIN_CUT_TEXT // 6 and key not in _TAGS:
                    size = len(_escape(item))
                    if size > MIN_CUT_TEXT:
                        found.append((size, node, key))
            elif type(item) is dict or type(item) is list:
                stack.append(item)
    return found


def _cut(text, budget):
    """`text` with its end cut and marked, so that its JSON form takes at most `budget` bytes."""
    low, high = max(0, budget // 12 - _MARK_ROOM), min(len(text), budget)
    while low < high:  # the longest start that fits
        middle = (low + high + 1) // 2
        if len(_escape(text[:middle])) + _MARK_ROOM <= budget:
            low = middle
        else:
            high = middle - 1
    return text[:low] + CUT_MARK.format(len(text) - low)


def _cap(sizes, need):
    """The size the longest texts are cut down to so that together they lose `need`
    bytes or more; None when that would cut one below MIN_CUT_TEXT."""
    sizes = sorted(sizes, reverse=True)
    total = 0
    for count, size in enumerate(sizes, 1):
        total += size
        cap = (total - need) // count
        following = sizes[count] if count < len(sizes) else 0
        if cap >= following:
            return cap if cap >= MIN_CUT_TEXT else None
    return None


def _fitted(obj, limit):
    """The JSON text of `obj` within `limit` bytes, its longest texts cut (each with a
    visible marker) as far as needed; ProtocolError when cutting cannot make it fit."""
    plain = wire(obj)  # a copy: its containers are new
    text = _ENCODERS[True].encode(plain)
    while len(text) > limit:
        texts = _long_texts(plain)
        cap = _cap([size for size, _, _ in texts], len(text) - limit)
        if cap is None:
            raise ProtocolError(f"a message of {len(text)} bytes is over the limit of "
                                f"{limit} bytes")
        for size, container, key in texts:
            if size > cap:
                container[key] = _cut(container[key], cap)
        text = _ENCODERS[True].encode(plain)
    return text


def _recv_exactly(sock, size):
    chunks = []
    while size:
        chunk = sock.recv(min(size, 1 << 20))
        if not chunk:
            return None
        chunks.append(chunk)
        size -= len(chunk)
    return b"".join(chunks)


def recv(sock: socket.socket) -> dict[str, Any] | None:
    """The next message on a blocking socket, or None when the peer closed it."""
    header = _recv_exactly(sock, HEADER.size)
    if header is None:
        return None
    (size,) = HEADER.unpack(header)
    if size > MAX_MESSAGE_SIZE:
        raise ProtocolError(f"a message of {size} bytes is over the limit")
    payload = _recv_exactly(sock, size)
    if payload is None:
        return None
    return decode(payload)


class Skipped:
    """A frame that a FrameBuffer passed over unread, and why (the text of its refusal)."""

    __slots__ = ("reason",)

    def __init__(self, reason: str) -> None:
        self.reason = reason


class FrameBuffer:
    """Splits a byte stream into frame payloads as it arrives. A frame over the bound,
    or one that `admit` refuses as its head comes (given the frame's size, it gives
    the refusal's text, or None and takes the frame), is skipped as it arrives and
    given as a `Skipped`, so the stream stays in step. `admitted` is the size of the
    frame being taken in, once admitted."""

    def __init__(self, admit: Callable[[int], str | None] | None = None) -> None:
        self._data = bytearray()
        self._skip = 0
        self._admit = admit
        self.admitted: int | None = None

    def feed(self, data: bytes) -> None:
        if self._skip:
            skipped = min(self._skip, len(data))
            self._skip -= skipped
            data = data[skipped:]
        self._data += data

    def frames(self) -> Iterator[bytes | Skipped]:
        while len(self._data) >= HEADER.size:
            (size,) = HEADER.unpack_from(self._data)
            refusal = None
            if size > MAX_MESSAGE_SIZE:
                refusal = f"a request over the limit of {MAX_MESSAGE_SIZE} bytes was refused"
            elif self.admitted is None and self._admit is not None:
                refusal = self._admit(size)
            if refusal is not None:
                available = len(self._data) - HEADER.size
                skipped = min(size, available)
                del self._data[:HEADER.size + skipped]
                self._skip = size - skipped
                yield Skipped(refusal)
                if self._skip:
                    return
                continue
            self.admitted = size
            end = HEADER.size + size
            if len(self._data) < end:
                return
            payload = bytes(self._data[HEADER.size:end])
            del self._data[:end]
            self.admitted = None
            yield payload
