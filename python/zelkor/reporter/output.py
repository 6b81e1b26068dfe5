"""The run's report files: results.json, ResultsDetails.xml and ResultsSummary.xml.

Each is written from the report as it is walked, never built whole in memory,
into a temporary file that replaces the file only once it is complete. Any text
goes in: what a format cannot carry (bytes that were not valid UTF-8, characters
XML does not allow) is written as a visible escape such as ``\\x1b``.
"""

import os
import re

from zelkor.reporter import protocol
from zelkor.reporter.store import END_GROUP, ENTER, GROUP, LEAF, LEAVE, SUMMARY_COUNTERS

RESULTS_FILE = "results.json"
DETAILS_XML = "ResultsDetails.xml"
SUMMARY_XML = "ResultsSummary.xml"
WRITE_SIZE = 1 << 20

_LONE_SURROGATE = re.compile("[\ud800-\udfff]")
_NOT_XML_CLASS = "[^\t\n\r\x20-\ud7ff\ue000-\ufffd\U00010000-\U0010ffff]"
_NOT_XML = re.compile(_NOT_XML_CLASS)
# Texts that need any work at all; most need none.
_XML_TEXT_SPECIAL = re.compile("[&<>]|" + _NOT_XML_CLASS)
_XML_ATTRIBUTE_SPECIAL = re.compile('[&<>"\n\r\t]|' + _NOT_XML_CLASS)
_XML_TEXT = str.maketrans({"&": "&amp;", "<": "&lt;", ">": "&gt;"})
_XML_ATTRIBUTE = str.maketrans({"&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;",
                                "\n": "&#10;", "\r": "&#13;", "\t": "&#9;"})


def _visible(match):
    code = ord(match.group())
    if 0xDC80 <= code <= 0xDCFF:  # a byte that was not valid UTF-8
        return f"\\x{code - 0xDC00:02x}"
    return f"\\x{code:02x}" if code < 0x100 else f"\\u{code:04x}"


def _json_visible(match):
    return "\\" + _visible(match)  # inside a JSON string, the backslash is escaped


def _file_text(text):
    return _LONE_SURROGATE.sub(_json_visible, text) if _LONE_SURROGATE.search(text) else text


def file_json(value):
    """Strict JSON of `value`, in text that any UTF-8 reader accepts."""
    return _file_text(protocol.dumps(value, ascii=False))


def _file_view(view):
    return _file_text(protocol.dumps_view(view, ascii=False))


_EMPTY_CONTEXT = ',"sections":[],"plugins":[]}'
_EMPTY_PLUGIN = ',"sections":[]}'


def json_pieces(events, encode):
    """The details mapping as JSON text, piece by piece, from the report's events."""
    first = [True]
    for event in events:
        kind = event[0]
        if kind is LEAF:
            text = encode(event[2])
            empty = _EMPTY_PLUGIN if event[1] == "plugin" else _EMPTY_CONTEXT
            if first[-1]:
                first[-1] = False
                yield text[:-1] + empty
            else:
                yield "," + text[:-1] + empty
        elif kind is ENTER:
            text = encode(event[2])
            if not first[-1]:
                yield ","
            first[-1] = False
            yield text[:-1]
        elif kind is GROUP:
            yield f',"{event[1]}":['
            first.append(True)
        elif kind is END_GROUP:
            first.pop()
            yield "]"
        else:
            yield "}"


class _AtomicFile:
    """A text file written whole or not at all: a temporary file renamed into
    place once complete, removed when the writing fails."""

    def __init__(self, path):
        self.path = path
        self.temporary = f"{path}.tmp"
        self._buffer = []
        self._size = 0

    def __enter__(self):
        self._stream = open(self.temporary, "w", encoding="utf-8")
        return self

    def write(self, text):
        self._buffer.append(text)
        self._size += len(text)
        if self._size >= WRITE_SIZE:
            self._flush()

    def _flush(self):
        self._stream.write("".join(self._buffer))
        self._buffer.clear()
        self._size = 0

    def __exit__(self, exc_type, exc, tb):
        try:
            if exc_type is None:
                self._flush()
            self._stream.close()
            if exc_type is None:
                os.replace(self.temporary, self.path)
        finally:
            if os.path.lexists(self.temporary):
                os.unlink(self.temporary)


def write_results(directory, report):
    path = os.path.join(directory, RESULTS_FILE)
    with _AtomicFile(path) as stream:
        for piece in json_pieces(report.events(), _file_view):
            stream.write(piece)
        stream.write("\n")
    return path


def read_results(path):
    with open(path, encoding="utf-8") as stream:
        return protocol.loads(stream.read())


# -- XML ------------------------------------------------------------------------

def _xml_safe(text):
    return _NOT_XML.sub(_visible, text) if _NOT_XML.search(text) else text


def _attribute(value):
    if value is None:
        return ""
    text = value if type(value) is str else str(value)
    if _XML_ATTRIBUTE_SPECIAL.search(text) is None:
        return text
    return _xml_safe(text).translate(_XML_ATTRIBUTE)


def _element_text(value):
    if value is None:
        return ""
    text = value if type(value) is str else file_json(value)
    if _XML_TEXT_SPECIAL.search(text) is None:
        return text
    return _xml_safe(text).translate(_XML_TEXT)


_ATTRIBUTES = {
    "details": ("testsuite", ("name", "id", "result", "starttime", "stoptime", "runtime")),
    "task": ("task", ("id", "name", "result", "testscript", "runtime")),
    "section": ("section", ("type", "id", "name", "result", "runtime")),
    "plugin": ("plugin", ("type", "id", "name", "result", "runtime")),
}


def _open_element(kind, view, depth):
    tag, names = _ATTRIBUTES[kind]
    indent = "  " * depth
    attributes = "".join(f' {name}="{_attribute(_attribute_value(view.get(name)))}"' for name in names)
    lines = [f"{indent}<{tag}{attributes}>"]
    inner = indent + "  "
    result = view.get("result")
    if result is not None:
        if result.reason:
            lines.append(f"{inner}<reason>{_element_text(result.reason)}</reason>")
        if result.data is not None:
            lines.append(f"{inner}<data>{_element_text(result.data)}</data>")
    for detail in view.get("details") or ():
        lines.append(f"{inner}<detail>{_element_text(detail)}</detail>")
    logs = view.get("logs") if kind == "section" else None
    if logs:
        attributes = "".join(f' {key}="{_attribute(logs.get(key))}"' for key in ("file", "begin", "size"))
        lines.append(f"{inner}<logs{attributes}/>")
    return "\n".join(lines) + "\n"


def _attribute_value(value):
    if hasattr(value, "isoformat"):
        return value.isoformat(" ")
    return value


def write_xml(directory, report):
    details_path = os.path.join(directory, DETAILS_XML)
    with _AtomicFile(details_path) as stream:
        stream.write("<?xml version='1.0' encoding='utf-8'?>\n")
        depth = 0
        tags = []
        for event in report.events():
            if event[0] is LEAF:
                stream.write(_open_element(event[1], event[2], depth))
                stream.write(f"{'  ' * depth}</{_ATTRIBUTES[event[1]][0]}>\n")
            elif event[0] is ENTER:
                stream.write(_open_element(event[1], event[2], depth))
                tags.append(_ATTRIBUTES[event[1]][0])
                depth += 1
            elif event[0] is LEAVE:
                depth -= 1
                stream.write(f"{'  ' * depth}</{tags.pop()}>\n")
    summary_path = os.path.join(directory, SUMMARY_XML)
    head = report.head()
    with _AtomicFile(summary_path) as stream:
        stream.write("<?xml version='1.0' encoding='utf-8'?>\n")
        stream.write(f'<summary result="{_attribute(head["result"])}">\n')
        for name in SUMMARY_COUNTERS:
            stream.write(f"  <{name}>{head['summary'][name]}</{name}>\n")
        stream.write("</summary>\n")
    return [details_path, summary_path]
