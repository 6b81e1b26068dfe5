"""The run's report files: results.json, ResultsDetails.xml and ResultsSummary.xml.

Each is written from the report as it is walked, never built whole in memory,
into a temporary file that replaces the file only once it is complete. Any text
goes in: what a format cannot carry (bytes that were not valid UTF-8, characters
XML does not allow) is written as a visible escape such as ``\\x1b``.
"""

from __future__ import annotations

import errno
import os
import re

from zelkor.reporter import protocol
from zelkor.utils import _report_text, files
from zelkor.utils.visible import LONE_SURROGATE, escape
from zelkor.reporter.store import (BARE_LEAF, BARE_LEAVES, END_GROUP, ENTER, GROUP, LEAF, LEAVE,
                                   SUMMARY_COUNTERS, leaf_event)

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Callable, Iterable, Iterator
    from typing import Any

    from zelkor.reporter.store import Report

RESULTS_FILE = "results.json"
DETAILS_XML = "ResultsDetails.xml"
SUMMARY_XML = "ResultsSummary.xml"
WRITE_SIZE = 1 << 20
# Sections written in one call of the compiled writer, at most: a list of a million of
# them (one task's steps) is written a part at a time, never held as text whole.
LEAVES_AT_ONCE = 1000

# The characters XML does not allow: all but tab, line feed, carriage return, U+0020 to
# U+D7FF, U+E000 to U+FFFD and U+10000 on (named as they are, the class compiles at once).
_NOT_XML_CLASS = "[\x00-\x08\x0b\x0c\x0e-\x1f\ud800-\udfff\ufffe\uffff]"
_NOT_XML = re.compile(_NOT_XML_CLASS)
# Texts that need any work at all; most need none.
_XML_TEXT_SPECIAL = re.compile("[&<>\r]|" + _NOT_XML_CLASS)
_XML_ATTRIBUTE_SPECIAL = re.compile('[&<>"\n\r\t]|' + _NOT_XML_CLASS)
# A carriage return is written as a reference: a reader turns a plain one into a line feed.
_XML_TEXT = str.maketrans({"&": "&amp;", "<": "&lt;", ">": "&gt;", "\r": "&#13;"})
_XML_ATTRIBUTE = str.maketrans({"&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;",
                                "\n": "&#10;", "\r": "&#13;", "\t": "&#9;"})


def _visible(match):
    return escape(match.group())


def _json_visible(match):
    return "\\" + escape(match.group())  # inside a JSON string, the backslash is escaped


def _file_text(text):
    # The report holds no lone surrogate (see ReportService.handle); a file stays
    # valid UTF-8 whatever it is given all the same.
    return LONE_SURROGATE.sub(_json_visible, text) if LONE_SURROGATE.search(text) else text


def file_json(value: object) -> str:
    """Strict JSON of `value`, in text that any UTF-8 reader accepts."""
    return _file_text(protocol.dumps(value, ascii=False))


def _file_view(view):
    return _file_text(protocol.dumps_view(view, ascii=False))


_EMPTY_CONTEXT = ',"sections":[],"plugins":[]}'
_EMPTY_PLUGIN = ',"sections":[]}'


class _JsonText:
    """The details mapping as JSON text, one piece for each of the report's events."""

    def __init__(self, encode: Callable[[Any], str]) -> None:
        self._encode = encode
        self._first = [True]

    def __call__(self, event: tuple[Any, ...]) -> str:
        kind = event[0]
        if kind is LEAF or kind is ENTER:
            text = self._encode(event[2])[:-1]
            if kind is LEAF:
                text += _EMPTY_PLUGIN if event[1] == "plugin" else _EMPTY_CONTEXT
            return self.context(text)
        if kind is GROUP:
            self._first.append(True)
            return f',"{event[1]}":['
        if kind is END_GROUP:
            self._first.pop()
            return "]"
        return "}"

    def context(self, text: str) -> str:
        """The piece of a context whose JSON text (of a LEAF, or the start of an ENTER)
        is `text`."""
        if self._first[-1]:
            self._first[-1] = False
            return text
        return "," + text


def json_pieces(events: Iterable[tuple[Any, ...]],
                encode: Callable[[Any], str]) -> Iterator[str]:
    """The details mapping as JSON text, piece by piece, from the report's events."""
    return map(_JsonText(encode), events)


class _AtomicFile:
    """A text file written whole or not at all: a temporary file of its own (see
    `zelkor.utils.files`), made when this object is, renamed into place once
    complete, removed when the writing fails.

    A staged file (`staged`) is written into a file without a name, which is put in
    place only by `commit`: one never asked for is gone once its writer closes it
    or its process ends, however it ends."""

    def __init__(self, path: str, staged: bool = False) -> None:
        self.path = path
        self.temporary = None
        if staged:
            fd = os.open(os.path.dirname(path) or ".", _ANONYMOUS, files.FILE_PERMISSIONS)
        else:
            fd, self.temporary = files.create_temporary(path)
        self._stream = open(fd, "w", encoding="utf-8")
        self._buffer: list[str] = []
        self._size = 0

    def __enter__(self):
        return self

    def write(self, text: str) -> None:
        self._buffer.append(text)
        self._size += len(text)
        if self._size >= WRITE_SIZE:
            self._flush()

    def _flush(self):
        self._stream.write("".join(self._buffer))
        self._buffer.clear()
        self._size = 0

    def __exit__(self, exc_type, exc, tb):
        if exc_type is None and self.temporary is None:
            self._flush()
            self._stream.flush()
            return  # staged: complete, and put in place by commit
        try:
            if exc_type is None:
                self._flush()
                self._stream.close()
                files.commit(self.temporary, self.path)
        finally:
            self.close()

    def commit(self) -> str:
        """Puts a complete staged file in place."""
        self.temporary = files.temporary_path(self.path)
        try:
            # The file's link in /proc, followed: linkat(2) with AT_SYMLINK_FOLLOW,
            # which os.link asks for only when given a directory descriptor (one an
            # absolute path leaves unused).
            fd = self._stream.fileno()
            os.link(f"/proc/self/fd/{fd}", self.temporary, src_dir_fd=fd)
            files.commit(self.temporary, self.path)
        finally:
            self.close()
        return self.path

    def close(self) -> None:
        self._stream.close()
        if self.temporary is not None:
            files.discard(self.temporary)  # none is left once it is in place


# Opens a file without a name in a directory, for writing.
_ANONYMOUS = getattr(os, "O_TMPFILE", 0) | os.O_WRONLY | os.O_CLOEXEC


def not_written(path: str, error: BaseException) -> str:
    """The line that names a report file that could not be written, and why."""
    return f"{os.path.basename(path)} is not written: {type(error).__name__}: {error}"


class FilesNotWritten(Exception):
    """Report files that could not be written: a line for each, naming it and why."""


class StagedXml:
    """The XML files of one state of the report, written but not in place yet."""

    def __init__(self, staged: list[_AtomicFile]) -> None:
        self._files = staged

    def commit(self) -> list[str]:
        """Puts them in place, each one that can be (a file that cannot takes no other
        with it); gives their paths. Those not put in place raise FilesNotWritten."""
        written, failures = [], []
        try:
            for file in self._files:
                try:
                    written.append(file.commit())
                except OSError as error:
                    failures.append(not_written(file.path, error))
        finally:
            self.discard()
        if failures:
            raise FilesNotWritten("\n".join(failures))
        return written

    def discard(self) -> None:
        for file in self._files:
            file.close()


def write_results(directory: str, report: Report, stage_xml: bool = False
                  ) -> tuple[str, StagedXml | None]:
    """Writes results.json; with `stage_xml`, the XML files of the same state too, in
    the same walk of the report, staged (see `_AtomicFile`) where the file system
    allows it, for `StagedXml.commit` to put in place. Gives the path of results.json
    and the staged files, or None."""
    path = os.path.join(directory, RESULTS_FILE)
    xml = _staged_xml(directory) if stage_xml else None
    try:
        with _AtomicFile(path) as stream:
            if xml is None:
                for json_text, _ in _FileTexts(report):
                    stream.write(json_text)
            else:
                details, summary = xml
                texts = _FileTexts(report)
                with details:
                    for json_text, xml_text in texts:
                        stream.write(json_text)
                        details.write(xml_text)
                    with summary:
                        _write_summary(summary, texts.head)
            stream.write("\n")
    except BaseException:
        for file in xml or ():
            file.close()
        raise
    return path, None if xml is None else StagedXml(list(xml))


def _staged_xml(directory):
    """The two staged XML files, or None where the file system has no files without
    a name."""
    made = []
    try:
        for name in (DETAILS_XML, SUMMARY_XML):
            made.append(_AtomicFile(os.path.join(directory, name), staged=True))
    except OSError as error:
        for file in made:
            file.close()
        if error.errno in (errno.EOPNOTSUPP, errno.EISDIR, errno.EINVAL):
            return None
        raise
    return made


def read_results(path: str | os.PathLike[str], mapping: Callable[[dict[str, Any]], Any] = dict) -> Any:
    """The report in results.json; its mappings made `mapping` (see `protocol.loads`)."""
    with open(path, encoding="utf-8") as stream:
        return protocol.loads(stream.read(), mapping)


# -- XML ------------------------------------------------------------------------

def _xml_safe(text):
    return _NOT_XML.sub(_visible, text) if _NOT_XML.search(text) else text


def _attribute_text(value):
    if value is None:
        return ""
    if type(value) is str:
        return value
    return value.isoformat(" ") if hasattr(value, "isoformat") else str(value)


def _attributes(form, values):
    """The attributes of an element: `form` filled in with the texts of `values`,
    escaped where a text needs it (most need nothing)."""
    texts = [value if type(value) is str else _attribute_text(value) for value in values]
    if _XML_ATTRIBUTE_SPECIAL.search("".join(texts)) is not None:
        texts = [_xml_safe(text).translate(_XML_ATTRIBUTE) for text in texts]
    return form.format(*texts)


def _element_text(value):
    if value is None:
        return ""
    text = value if type(value) is str else file_json(value)
    if _XML_TEXT_SPECIAL.search(text) is None:
        return text
    return _xml_safe(text).translate(_XML_TEXT)


def _element_form(tag, names):
    """The element's tag, the view keys of its attributes, and the text of its
    attributes with a place for each value."""
    return tag, names, "".join(f' {name}="{{}}"' for name in names)


_ELEMENTS = {
    "details": _element_form("testsuite", ("name", "id", "result", "starttime", "stoptime", "runtime")),
    "task": _element_form("task", ("id", "name", "result", "testscript", "runtime")),
    "section": _element_form("section", ("type", "id", "name", "result", "runtime")),
    "plugin": _element_form("plugin", ("type", "id", "name", "result", "runtime")),
}
_LOG_KEYS = ("file", "begin", "size")
_LOGS_FORM = "".join(f' {key}="{{}}"' for key in _LOG_KEYS)
_SUMMARY_FORM = ' result="{}"'


def _open_element(kind, view, depth):
    tag, names, form = _ELEMENTS[kind]
    indent = "  " * depth
    get = view.get
    lines = [f"{indent}<{tag}{_attributes(form, [get(name) for name in names])}>"]
    inner = indent + "  "
    result = get("result")
    if result is not None:
        if result.reason:
            lines.append(f"{inner}<reason>{_element_text(result.reason)}</reason>")
        if result.data is not None:
            lines.append(f"{inner}<data>{_element_text(result.data)}</data>")
    for detail in get("details") or ():
        lines.append(f"{inner}<detail>{_element_text(detail)}</detail>")
    logs = get("logs") if kind == "section" else None
    if logs:
        lines.append(f"{inner}<logs{_attributes(_LOGS_FORM, [logs.get(key) for key in _LOG_KEYS])}/>")
    return "\n".join(lines) + "\n"


class _DetailsXml:
    """ResultsDetails.xml, one piece for each of the report's events; `head` is the
    view of the whole report, once its first event was taken."""

    def __init__(self):
        self.depth = 0  # of the next element
        self._tags = []
        self.head = None

    def __call__(self, event):
        kind = event[0]
        if kind is LEAF:
            return (_open_element(event[1], event[2], self.depth)
                    + f"{'  ' * self.depth}</{_ELEMENTS[event[1]][0]}>\n")
        if kind is ENTER:
            text = _open_element(event[1], event[2], self.depth)
            if self.head is None:
                self.head = event[2]
                text = "<?xml version='1.0' encoding='utf-8'?>\n" + text
            self._tags.append(_ELEMENTS[event[1]][0])
            self.depth += 1
            return text
        if kind is LEAVE:
            self.depth -= 1
            return f"{'  ' * self.depth}</{self._tags.pop()}>\n"
        return ""


class _FileTexts:
    """The texts of results.json and ResultsDetails.xml for each of the report's
    events, in one walk. A section that holds nothing, as nearly all of a large
    report's do, is written by the compiled writer where it takes the section's
    shape, without its view; `head` is the view of the whole report once the first
    event was taken."""

    def __init__(self, report: Report) -> None:
        self._report = report
        self._json = _JsonText(_file_view)
        self._xml = _DetailsXml()

    @property
    def head(self) -> dict[str, Any] | None:
        return self._xml.head

    def __iter__(self) -> Iterator[tuple[str, str]]:
        json_text, xml_text = self._json, self._xml
        for event in self._report.events(bare_leaves=True):
            kind = event[0]
            if kind is BARE_LEAVES:
                contexts = event[1]
                for start in range(0, len(contexts), LEAVES_AT_ONCE):
                    part = contexts[start:start + LEAVES_AT_ONCE]
                    texts = _report_text.leaf_sections(part, event[2], xml_text.depth)
                    if texts is not None:
                        yield json_text.context(texts[0]), texts[1]
                    else:
                        for context in part:
                            yield from self._leaf(context, event[2])
            elif kind is BARE_LEAF:
                yield from self._leaf(event[1], event[2])
            else:
                yield json_text(event), xml_text(event)

    def _leaf(self, context, parent_fullid):
        texts = _report_text.leaf_section(context, parent_fullid, self._xml.depth)
        if texts is not None:
            yield self._json.context(texts[0]), texts[1]
        else:
            event = leaf_event(context, parent_fullid)
            yield self._json(event), self._xml(event)


def _write_summary(stream, head):
    stream.write("<?xml version='1.0' encoding='utf-8'?>\n")
    stream.write(f"<summary{_attributes(_SUMMARY_FORM, [head['result']])}>\n")
    for name in SUMMARY_COUNTERS:
        stream.write(f"  <{name}>{head['summary'][name]}</{name}>\n")
    stream.write("</summary>\n")


def write_xml(directory: str, report: Report) -> list[str]:
    """Writes the XML files, each one that can be (a file that cannot takes no other with
    it); gives their paths. Those not written raise FilesNotWritten."""
    written, failures = [], []
    details_path = os.path.join(directory, DETAILS_XML)
    texts = _FileTexts(report)
    try:
        with _AtomicFile(details_path) as stream:
            for _, xml_text in texts:
                stream.write(xml_text)
        written.append(details_path)
    except OSError as error:
        failures.append(not_written(details_path, error))
    summary_path = os.path.join(directory, SUMMARY_XML)
    try:
        with _AtomicFile(summary_path) as stream:
            _write_summary(stream, texts.head or report.head())
        written.append(summary_path)
    except OSError as error:
        failures.append(not_written(summary_path, error))
    if failures:
        raise FilesNotWritten("\n".join(failures))
    return written
