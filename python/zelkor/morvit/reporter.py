"""The engine's reporter: sends a task and its sections to the report client,
each section with its slice of the task log."""

from __future__ import annotations

import os

from zelkor.log.handlers import ENCODING

TYPE_CHECKING = False
if TYPE_CHECKING:
    from zelkor.reporter.client import ReportClient
    from zelkor.results import TestResult


def _text_length(path, begin, end):
    """The number of characters the bytes [begin, end) of the log read as text:
    decoded from UTF-8, with each CR LF read as one line feed."""
    with open(path, "rb") as stream:
        stream.seek(begin)
        data = stream.read(end - begin)
    return len(data.decode(ENCODING, "replace").replace("\r\n", "\n"))


class MVReporter:
    def __init__(self, client: ReportClient, sabrin_dir: str | None, task_id: str) -> None:
        self.client = client
        self.sabrin_dir = sabrin_dir
        self.task_id = task_id
        self.logfile: str | None = None
        self._begins: list[int] = []

    def _log_size(self):
        try:
            return os.stat(self.logfile).st_size
        except (OSError, TypeError):
            return 0

    def start_task(self, name: str, testscript: str, logfile: str) -> None:
        self.logfile = logfile
        self.client.start_task(id=self.task_id, name=name, testscript=testscript, logfile=logfile)

    def stop_task(self, result: TestResult) -> None:
        self.client.stop_task(result=result)

    def add_detail(self, detail: str) -> None:
        self.client.add_detail(detail=detail)

    def start_section(self, id: str, type: str, name: str | None = None,
                      description: str | None = None) -> None:
        """Opens a section; its log slice starts at the task log's current end."""
        self._begins.append(self._log_size())
        fields = {key: value for key, value in (("name", name), ("description", description)) if value}
        self.client.start_section(id=id, type=type, logfile=self.logfile, **fields)

    def stop_section(self, id: str, result: TestResult, supersedes: list[str] | None = None) -> None:
        """Closes a section with its log slice: `begin` is the slice's byte offset,
        `size` its length in characters, as a text reader that seeks to `begin`
        reads it. `supersedes` names the sections (earlier attempts of a retried
        testcase) that this one replaces."""
        begin = self._begins.pop()
        end = self._log_size()
        size = _text_length(self.logfile, begin, end) if end > begin else 0
        logs = {"file": os.path.relpath(self.logfile, self.sabrin_dir) if self.logfile else None,
                "begin": begin, "size": size}
        fields = {"supersedes": supersedes} if supersedes else {}
        self.client.stop_section(id=id, result=result, logs=logs, **fields)
