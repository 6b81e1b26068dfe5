"""The engine's reporter: sends a task and its sections to the report client,
each section with its slice of the task log."""

import os


class MVReporter:
    def __init__(self, client, sabrin_dir, task_id):
        self.client = client
        self.sabrin_dir = sabrin_dir
        self.task_id = task_id
        self.logfile = None
        self._begins = []

    def _log_size(self):
        try:
            return os.stat(self.logfile).st_size
        except (OSError, TypeError):
            return 0

    def start_task(self, name, testscript, logfile):
        self.logfile = logfile
        self.client.start_task(id=self.task_id, name=name, testscript=testscript, logfile=logfile)

    def stop_task(self, result):
        self.client.stop_task(result=result)

    def add_detail(self, detail):
        self.client.add_detail(detail=detail)

    def start_section(self, id, type, name=None, description=None):
        """Opens a section; its log slice starts at the task log's current end."""
        self._begins.append(self._log_size())
        fields = {key: value for key, value in (("name", name), ("description", description)) if value}
        self.client.start_section(id=id, type=type, logfile=self.logfile, **fields)

    def stop_section(self, id, result):
        begin = self._begins.pop()
        logs = {"file": os.path.relpath(self.logfile, self.sabrin_dir) if self.logfile else None,
                "begin": begin, "size": self._log_size() - begin}
        self.client.stop_section(id=id, result=result, logs=logs)
