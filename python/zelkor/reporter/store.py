"""The report: a tree of contexts kept by the report server.

Top level: plugin contexts of the job's pre stage, the job's testsuite, plugin
contexts of its post stage. Inside the testsuite: tasks; inside a task: its
sections (nested to any depth) and the plugin contexts of its task stages.
Every context gets a number, its reference, by which clients stop it or add to it.

The testsuite's result, as every report file stores it, is the sum (worst wins)
of everything that can fail a run:
- every task's result; a task in the report without one counts as errored;
- every plugin context's result, at the top level and inside tasks, and that of
  every section opened outside a plugin context and a task; a plugin
  context closed only because its parent was (its process died in it) is errored,
  and so is one stopped with an empty result;
- the testsuite's own results: ``stop_testsuite(result=...)`` and each
  ``add_testsuite_detail(detail=..., result=...)`` that gives one.

Client calls for the job's verdict:
- ``finalize_task(id=..., result=..., detail=..., testscript=..., key=...)``: closes
  task `id` with the worse of its result and `result`; a task the report never saw
  (its process died, or its engine failed, before its test script started) is
  created in the testsuite with them, named after its test script.
- ``add_testsuite_detail(detail=..., result=None)``: a job-level error text, and
  the result it gives the testsuite.
- ``stop_testsuite(result=..., **fields)``: a result of the job itself.
- ``stop_section(..., supersedes=[id, ...])``: a retry that passed; the earlier
  attempts of its testcase, the sections beside it with those ids, are marked
  ``superseded_by`` it and leave the summary's counts.

A task started, or finalized, with a ``key`` (the job's own number for the task) is
told apart by it from other tasks of the same id: a request with a key reaches only
the task of that key.

The summary counts the results of the tasks' sections, and once more, with its own
result, whatever failed beside them: a task whose result (with that of its plugin
contexts) is a failure worse than its sections show (it was killed in one, or a
plugin failed), and the job, when its own results are worse than everything
counted before.

Every report file, the mail and the console show what the report holds, so the secrets
in a testsuite's metadata (``meta``) and in any context's extra fields (addresses with
user-info, values under names like ``password`` or ``token``) are masked when they are
added.
"""

from __future__ import annotations

import datetime
import os
import sys
import time

from zelkor.results import FAILURES, RESULT_NAMES, Errored, TestResult
from zelkor.utils.masking import hide_secrets

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Iterator, Mapping, Sequence
    from typing import Any

    # A context's reference: a number the store gives, or a text the client made.
    Ref = int | str

KINDS = ("testsuite", "plugin", "task", "section")
# The entries the report gives a context's view beside its fields.
RESERVED_NAMES = frozenset(("starttime", "stoptime", "runtime", "extra", "details", "sections",
                            "plugins", "tasks", "summary", "fullid"))
# Contexts nest this deep at most, the testsuite counted: whoever reads the report
# (a JSON reader, a plugin's walk) does so within the interpreter's stack.
MAX_DEPTH = 100
# Result counters of the summary, in the order the summary file lists them.
SUMMARY_COUNTERS = ("passed", "aborted", "passx", "failed", "blocked", "skipped",
                    "errored", "unknown", "never_ran")


UNFINISHED_PLUGIN = Errored.clone(reason="The plugin did not finish: its process ended inside it")
EMPTY_RESULT = Errored.clone(reason="An empty result was reported")
NO_TASK_RESULT = Errored.clone(reason="The task has no result")


_LOG_KEYS = {"file", "begin", "size"}


class _LogSlice(tuple):
    """A section's log slice (file, begin, size), read back as its mapping."""

    __slots__ = ()

    def __new__(cls, file, begin, size):
        return tuple.__new__(cls, (sys.intern(file) if type(file) is str else file, begin, size))

    def mapping(self):
        return {"file": self[0], "begin": self[1], "size": self[2]}


# Field values that many contexts share, kept once: the steps of one test script have the
# same ids and names in each of a run's many tasks.
_SHARED_VALUES = ("type", "logfile", "id", "name")
# The key of the tasks whose ids cannot be keys themselves.
_UNHASHABLE = object()
# The events of Report.events().
ENTER, LEAVE, GROUP, END_GROUP, LEAF = "enter", "leave", "group", "end_group", "leaf"
BARE_LEAF, BARE_LEAVES = "bare_leaf", "bare_leaves"


class ReportError(Exception):
    """A request the report cannot honour."""


def _time(seconds):
    return None if seconds is None else datetime.datetime.fromtimestamp(seconds)


def _checked(fields):
    """The fields of a context, refused when the report could not read them back:
    a ``result`` must be a result object, ``logs`` a mapping, and no field may take
    a name the report gives its own entries. An empty result (``""``) says that
    something failed without saying how: it is errored."""
    if not isinstance(fields, dict):
        raise ReportError("the fields of a context must be a JSON object")
    reserved = RESERVED_NAMES.intersection(fields)
    if reserved:
        raise ReportError(f"the field names {sorted(reserved)} are the report's own")
    if fields.get("result") == "":
        fields["result"] = EMPTY_RESULT
    _check_result(fields.get("result"))
    logs = fields.get("logs")
    if logs is not None:
        if not isinstance(logs, dict):
            raise ReportError(f"the logs of a section must be a mapping, not {logs!r}")
        if logs.keys() == _LOG_KEYS:  # the usual log slice, kept small
            fields["logs"] = _LogSlice(logs["file"], logs["begin"], logs["size"])
    return fields


def _masked_metadata(kind, fields):
    if kind == "testsuite" and "meta" in fields:
        return dict(fields, meta=hide_secrets(fields["meta"]))
    return fields


def masked_fields(op: str, kind: str | None, fields: dict[str, Any]) -> dict[str, Any]:
    """The fields of request `op` (on a context of `kind`) as the report keeps them:
    what it masks, masked; `fields` itself when nothing is."""
    if op in ("add_extra", "add_testsuite_extra"):
        return hide_secrets(fields)
    if op in ("start", "stop"):
        return _masked_metadata(kind, fields)
    return fields


def _check_result(result):
    if result is not None and not isinstance(result, TestResult):
        raise ReportError(f"a result must be a result object, not {result!r}")


def _kept(fields):
    """Fields as a context keeps them: their names, and the values many contexts share,
    kept once."""
    kept = {sys.intern(key): value for key, value in fields.items()}
    for key in _SHARED_VALUES:
        if type(kept.get(key)) is str:
            kept[key] = sys.intern(kept[key])
    return kept


class Context:
    """One context of the report. A run may hold a million of them, so a context
    keeps what most of them lack (children, extra fields, details) as None until
    it has some, and its times as numbers."""

    __slots__ = ("ref", "kind", "parent", "fields", "children", "starttime", "stoptime",
                 "extra", "details", "started")

    def __init__(self, ref: Ref, kind: str, parent: Context | None, fields: Mapping[str, Any],
                 starttime: float | None) -> None:
        self.ref: Ref | None = ref
        self.kind = kind
        self.parent = parent
        self.fields = _kept(fields)
        self.children: list[Context] | None = None
        self.starttime = starttime
        self.stoptime: float | None = None
        self.extra: dict[str, Any] | None = None
        self.details: list[str] | None = None
        self.started = starttime is not None

    @property
    def is_open(self) -> bool:
        return self.stoptime is None

    @property
    def fullid(self) -> str:
        own = str(self.fields.get("id"))
        if self.parent is None or self.parent.kind == "testsuite":
            return own
        return f"{self.parent.fullid}.{own}"

    def runtime(self) -> float | None:
        if self.starttime is None or self.stoptime is None:
            return None
        return round(self.stoptime - self.starttime, 3)

    def contents(self) -> Sequence[Context]:
        return self.children or ()

    def add_child(self, context: Context) -> None:
        if self.children is None:
            self.children = []
        self.children.append(context)

    def add_extra(self, fields: Mapping[str, Any]) -> None:
        if self.extra is None:
            self.extra = {}
        self.extra.update(hide_secrets(fields))

    def add_detail(self, detail: str) -> None:
        if self.details is None:
            self.details = []
        self.details.append(detail)


class Report:
    def __init__(self) -> None:
        # The time of a change, in seconds since the epoch; a report taken up again
        # from a journal gives the times the journal recorded.
        self.clock = time.time
        self.top: list[Context] = []
        self._contexts: dict[Ref, Context] = {}
        # The reference of the next context the report numbers itself; a report taken
        # up again from a journal is given the number each change found.
        self.next_ref = 1
        self._pending_extra: dict[str, Any] = {}
        self._pending_details: list[tuple[str, TestResult | None]] = []
        # The tasks by id, so that a request naming a task finds it without walking
        # the run's tasks: id (see _index_key) -> [task].
        self._tasks_by_id: dict[Any, list[Context]] = {}
        # The key of each task started or finalized with one: reference -> key.
        self._task_keys: dict[Ref, Any] = {}

    # -- building -------------------------------------------------------------

    def _new(self, kind, parent, fields, started=True, ref=None, key=None):
        if parent is not None and _depth(parent) >= MAX_DEPTH:
            raise ReportError(nesting_refusal(kind, fields.get("id")))
        if ref is None:
            ref = self.next_ref
            self.next_ref += 1
        elif not isinstance(ref, str) or ref in self._contexts:
            raise ReportError(f"a client's reference must be a new text, not {ref!r}")
        context = Context(ref, kind, parent, _masked_metadata(kind, fields),
                          self.clock() if started else None)
        self._contexts[context.ref] = context
        if parent is None:
            self.top.append(context)
        else:
            parent.add_child(context)
        if kind == "task":
            self._index_task(context)
            if key is not None:
                self._task_keys[context.ref] = key
        return context

    def _index_task(self, task):
        self._tasks_by_id.setdefault(_index_key(task.fields.get("id")), []).append(task)

    def _unindex_task(self, task):
        key = _index_key(task.fields.get("id"))
        same = self._tasks_by_id[key]
        same.remove(task)
        if not same:
            del self._tasks_by_id[key]

    def _update_fields(self, context, fields):
        """Updates a context's fields; a task whose id changes is found by its new one."""
        fields = _kept(_masked_metadata(context.kind, fields))
        if context.kind == "task" and "id" in fields:
            self._unindex_task(context)
            context.fields.update(fields)
            self._index_task(context)
        else:
            context.fields.update(fields)

    def get(self, ref: Ref) -> Context:
        try:
            return self._contexts[ref]
        except (KeyError, TypeError):
            raise ReportError(f"no report context with reference {ref!r}") from None

    def _parent(self, ref):
        return None if ref is None else self.get(ref)

    def testsuite(self) -> Context | None:
        """The latest testsuite, or None."""
        for context in reversed(self.top):
            if context.kind == "testsuite":
                return context
        return None

    def _open_testsuite(self):
        suite = self.testsuite()
        return suite if suite is not None and suite.is_open else None

    def tasks(self) -> list[Context]:
        found = []

        def walk(contexts):
            for context in contexts:
                if context.kind == "task":
                    found.append(context)
                elif context.kind == "testsuite":
                    walk(context.contents())

        walk(self.top)
        return found

    def _find_task(self, task_id, key=None):
        """The task of id `task_id` (and of `key`, when given) that comes last in
        `tasks()`, or None."""
        same = [task for task in self._tasks_by_id.get(_index_key(task_id), ())
                if task.fields.get("id") == task_id
                and (key is None or self._task_keys.get(task.ref) == key)]
        # Tasks lie in testsuites or at the top, in the order they were made: the
        # references of the server, numbers that grow.
        return max(same, key=_task_order, default=None)

    def start(self, kind: str, parent: Ref | None, fields: Mapping[str, Any], ref: Ref | None = None,
              key: Any = None) -> Ref:
        """Opens a context; its reference is `ref` when the client made one. `key`
        is that of the task the context is, or belongs to."""
        if kind not in KINDS:
            raise ReportError(f"unknown context kind {kind!r}")
        _checked(fields)
        if "id" not in fields and kind != "testsuite":
            raise ReportError(f"a {kind} context needs an id")
        parent_context = self._parent(parent)
        if kind == "testsuite":
            suite = self._new(kind, None, fields)
            suite.add_extra(self._pending_extra)
            self._pending_extra.clear()
            pending, self._pending_details = self._pending_details, []
            for detail, result in pending:
                self.add_testsuite_detail(detail, result)
            return suite.ref
        if kind == "task":
            return self._start_task(parent_context, fields, key).ref
        if kind == "plugin" and fields.get("task_id") and (
                parent_context is None or parent_context.kind == "testsuite"):
            # A task's plugin context belongs to that task, which its plugins may
            # open before the test-script engine does.
            task = self._find_task(fields["task_id"], key)
            if task is None:
                task = self._new("task", parent_context or self._open_testsuite(),
                                 {"id": fields["task_id"]}, started=False, key=key)
            return self._new(kind, task, fields).ref
        return self._new(kind, parent_context, fields, ref=ref).ref

    def _start_task(self, parent, fields, key):
        placeholder = self._find_task(fields["id"], key)
        if placeholder is not None and not placeholder.started:
            self._update_fields(placeholder, fields)
            placeholder.started = True
            placeholder.starttime = self.clock()
            return placeholder
        # Tasks do not nest: each belongs to the testsuite.
        suite = parent if parent is not None and parent.kind == "testsuite" else self._open_testsuite()
        return self._new("task", suite, fields, key=key)

    def stop(self, ref: Ref, fields: Mapping[str, Any]) -> None:
        context = self.get(ref)
        _checked(fields)
        supersedes = fields.get("supersedes")
        if supersedes is not None and not (
                isinstance(supersedes, list) and all(isinstance(id, str) for id in supersedes)):
            raise ReportError(f"the sections a section supersedes must be a list of ids, "
                              f"not {supersedes!r}")
        self._close(context)
        if context.kind == "testsuite" and fields.get("result") is not None:
            fields = dict(fields, result=_sum([context.fields.get("result"), fields["result"]]))
        self._update_fields(context, fields)
        if supersedes and context.parent is not None:
            self._supersede(context, supersedes)

    @staticmethod
    def _supersede(section, ids):
        """Marks the sections `ids` beside `section` (the earlier attempts of a retried
        testcase, which it replaces) as superseded by it: they count no more."""
        own_id = section.fields.get("id")
        result = section.fields.get("result")
        for earlier in section.parent.contents():
            if (earlier is not section and earlier.kind == "section"
                    and earlier.fields.get("id") in ids):
                earlier.fields["superseded_by"] = own_id
                earlier.add_detail(f"Superseded by its retry {own_id}, which {result}")

    def _close(self, context):
        """Closes `context` and whatever is still open inside it; a plugin context
        closed this way never ended its work."""
        for child in context.contents():
            if child.is_open:
                self._close(child)
                if child.kind == "plugin" and child.fields.get("result") is None:
                    child.fields["result"] = UNFINISHED_PLUGIN
        if context.stoptime is None:
            context.stoptime = self.clock()
            if context.starttime is None:
                context.starttime = context.stoptime
        if context.kind == "section":
            # Nothing reaches a closed section by its reference: a run's many
            # sections do not keep their references. Those a task's client made
            # (texts) go with it; the server's numbers order the job's own sections.
            self._contexts.pop(context.ref, None)
            if type(context.ref) is str:
                context.ref = None

    def add_extra(self, ref: Ref, fields: Mapping[str, Any]) -> None:
        self.get(ref).add_extra(fields)

    def add_testsuite_extra(self, fields: Mapping[str, Any]) -> None:
        """Extra fields of the latest testsuite; given before any testsuite (by a
        plugin that runs before the job's), they wait for the next one."""
        suite = self.testsuite()
        if suite is None:
            self._pending_extra.update(fields)
        else:
            suite.add_extra(fields)

    def add_detail(self, ref: Ref | None, detail: str) -> None:
        context = self._parent(ref) or self._open_testsuite()
        if context is None:
            raise ReportError("no report context to add a detail to")
        context.add_detail(detail)

    def finalize_task(self, task_id: str, result: TestResult, detail: str | None,
                      testscript: str | None = None, key: Any = None,
                      lost: TestResult | None = None) -> None:
        """Closes task `task_id` (of `key`, when given) with the worse of its result
        and `result`; a task not in the report yet is created in the testsuite, named
        after `testscript`. `lost`: the result, with its reason as a detail, of a task
        whose end never reached the report (its records were lost)."""
        _check_result(result)
        _check_result(lost)
        task = self._find_task(task_id, key)
        if lost is not None and (task is None or task.is_open or task.fields.get("result") is None):
            result = _sum([result, lost])
            detail = "\n".join(text for text in (detail, lost.reason) if text)
        if task is None:
            suite = self._open_testsuite() or self.testsuite()
            if suite is None:
                raise ReportError(f"no testsuite to add task {task_id!r} to")
            fields = {"id": task_id}
            if testscript is not None:
                fields.update(name=os.path.basename(testscript), testscript=testscript)
            task = self._new("task", suite, fields, key=key)
        if detail:
            task.add_detail(detail)
        self.stop(task.ref, {"result": _sum([task.fields.get("result"), result])})

    def add_testsuite_detail(self, detail: str, result: TestResult | None) -> None:
        """A job-level error: its text, and the result it gives the testsuite.
        Given before any testsuite, both wait for the next one."""
        _check_result(result)
        suite = self.testsuite()
        if suite is None:
            self._pending_details.append((detail, result))
            return
        suite.add_detail(detail)
        if result is not None:
            suite.fields["result"] = _sum([suite.fields.get("result"), result])

    def stop_open_contexts(self) -> None:
        for context in self.top:
            if context.is_open and context.ref is not None:  # an open context keeps it
                self.stop(context.ref, {})

    # -- reading --------------------------------------------------------------

    def current_view(self, ref: Ref) -> dict[str, Any]:
        """A context's own fields and times, without what it holds."""
        context = self.get(ref)
        view = _common_view(context)
        if context.kind == "section":
            view.update(type=context.fields.get("type"), fullid=context.fullid)
        return view

    def _job_level(self, kind):
        """The contexts of `kind` outside any task (at the top, or right in the
        testsuite), in the order they started."""
        found = []
        for context in self.top:
            if context.kind == kind:
                found.append(context)
            elif context.kind == "testsuite":
                found.extend(c for c in context.contents() if c.kind == kind)
        return sorted(found, key=lambda context: context.ref)

    def job_plugins(self) -> list[Context]:
        """The plugin contexts of the job process, in the order they started."""
        return self._job_level("plugin")

    def job_sections(self) -> list[Context]:
        """The sections opened outside any plugin context or task."""
        return self._job_level("section")

    def suite_result(self) -> TestResult | None:
        """The run's result: the worst of the testsuite's own results, every task's
        and every plugin context's; None when nothing gave one."""
        suite = self.testsuite()
        results = [suite.fields.get("result")] if suite is not None else []
        for task in self.tasks():
            result = task_result(task)
            results.append(NO_TASK_RESULT if result is None else result)
            results.extend(c.fields.get("result") for c in task.contents() if c.kind == "plugin")
        results.extend(c.fields.get("result") for c in self.job_plugins())
        results.extend(c.fields.get("result") for c in self.job_sections())
        return _sum(results)

    def summary(self) -> dict[str, int | float]:
        """Counts by result over the tasks' sections (an attempt that a retry
        superseded counts no more); a task without sections counts once with its own
        result, or as never run when it has none. A failure that the counts would not
        show yet counts once more: a task's beside its sections, then the job's beside
        everything counted."""
        counts: dict[str, int | float] = dict.fromkeys(SUMMARY_COUNTERS, 0)
        counted = None
        for task in self.tasks():
            sections = [c for c in task.contents()
                        if c.kind == "section" and "superseded_by" not in c.fields]
            result = _sum([task_result(task)] + [c.fields.get("result") for c in task.contents()
                                                 if c.kind == "plugin"])
            if sections:
                shown = None
                for section in sections:
                    section_result = section.fields.get("result")
                    if section_result is None:
                        counts["unknown"] += 1
                    else:
                        counts[section_result.name] += 1
                        shown = section_result if shown is None else shown + section_result
                if not _shows(shown, result):
                    counts[result.name] += 1
                    shown = result
            else:
                counts[result.name if result is not None else "never_ran"] += 1
                shown = result
            counted = _sum([counted, shown])
        suite = self.testsuite()
        job_result = _sum([suite.fields.get("result") if suite is not None else None]
                          + [c.fields.get("result") for c in self.job_plugins()]
                          + [c.fields.get("result") for c in self.job_sections()])
        if not _shows(counted, job_result):
            counts[job_result.name] += 1
        total = sum(counts[name] for name in RESULT_NAMES)
        counts["total"] = total
        passing = counts["passed"] + counts["passx"]
        counts["success_rate"] = round(passing * 100 / total, 2) if total else 0
        return counts

    def head(self) -> dict[str, Any]:
        """The testsuite's fields with the run's result and summary."""
        suite = self.testsuite()
        view = _common_view(suite) if suite is not None else {
            "id": None, "name": None, "result": None, "starttime": None, "stoptime": None,
            "runtime": None, "extra": {}, "details": []}
        view.update(result=self.suite_result(), summary=self.summary())
        return view

    def events(self, bare_leaves: bool = False) -> Iterator[tuple[Any, ...]]:
        """The report, depth first, in the order of the details mapping, as events:
        ``(ENTER, kind, view)`` for each context (kind ``details`` for the whole
        report), ``(LEAVE, kind)`` after what it holds, and ``(GROUP, name)`` and
        ``(END_GROUP, name)`` around each list of tasks, sections or plugins;
        ``(LEAF, kind, view)`` alone for a context that holds nothing. Views are built
        as the events are taken, so the whole report is never held twice. With
        `bare_leaves`, contexts that hold nothing come without their views, for a
        reader that may write them so: a list of them only is ``(BARE_LEAVES,
        contexts, parent_fullid)``, any other such context ``(BARE_LEAF, context,
        parent_fullid)`` (`leaf_event` gives its LEAF event)."""
        yield ENTER, "details", self.head()
        # Walked with a stack of its own: a run's report is deep and large.
        todo: list[Any] = [(LEAVE, "details"), *reversed(self.groups(None).items())]
        fullids: dict[int, str] = {}  # id() of each context entered -> its fullid, for those it holds
        while todo:
            item = todo.pop()
            if type(item) is Context:
                kind = item.kind
                parent_fullid = fullids.get(id(item.parent))
                if bare_leaves and not item.children:
                    yield BARE_LEAF, item, parent_fullid
                    continue
                view = context_view(item, parent_fullid)
                if not item.children:
                    yield LEAF, kind, view
                    continue
                yield ENTER, kind, view
                fullids[id(item)] = view["fullid"] if kind == "section" else item.fullid
                todo.append((LEAVE, kind, item))
                todo.extend(reversed(self.groups(item).items()))
            elif item[0] is LEAVE:
                if len(item) == 3:
                    del fullids[id(item[2])]
                yield item[:2]
            elif item[0] is END_GROUP or item[0] is BARE_LEAVES:
                yield item
            else:
                name, contexts = item
                yield GROUP, name
                todo.append((END_GROUP, name))
                if bare_leaves and contexts and not any(context.children for context in contexts):
                    todo.append((BARE_LEAVES, contexts, fullids.get(id(contexts[0].parent))))
                else:
                    todo.extend(reversed(contexts))

    def groups(self, context: Context | None) -> dict[str, list[Context]]:
        """The lists a context's view holds, by name, in the order of its mapping;
        those of the whole report for None."""
        if context is None:
            return {"tasks": self.tasks(), "plugins": self.job_plugins(),
                    "sections": self.job_sections()}
        children = context.contents()
        if context.kind == "plugin":
            return {"sections": list(children)}
        return {"sections": [c for c in children if c.kind == "section"],
                "plugins": [c for c in children if c.kind == "plugin"]}

    def outline(self, context: Context | None) -> dict[str, Any]:
        """A context's view (the whole report's head for None) with the length of
        each list it holds in place of the list."""
        view = self.head() if context is None else context_view(context)
        if context is None or context.children:
            view.update((name, len(contexts)) for name, contexts in self.groups(context).items())
        else:
            view.update(_NO_GROUPS[context.kind == "plugin"])
        return view


# The lengths of the lists of a context that holds nothing (a plugin's, another's).
_NO_GROUPS = {False: {"sections": 0, "plugins": 0}, True: {"sections": 0}}


def leaf_event(context: Context, parent_fullid: str | None) -> tuple[str, str, dict[str, Any]]:
    """The LEAF event of a context that `Report.events` gave as a BARE_LEAF."""
    return LEAF, context.kind, context_view(context, parent_fullid)


def context_view(context: Context, parent_fullid: str | None = None) -> dict[str, Any]:
    """A context's fields and times, as the report's details show it;
    `parent_fullid`, when given, is the fullid of the context it lies in."""
    view = _common_view(context)
    if context.kind == "task":
        view["result"] = task_result(context)
    elif context.kind == "section":
        parent = context.parent
        if parent_fullid is None or parent is None or parent.kind == "testsuite":
            fullid = context.fullid
        else:
            fullid = f"{parent_fullid}.{context.fields.get('id')}"
        view.update(type=context.fields.get("type"), fullid=fullid)
    return view


def _common_view(context):
    # Made for each of a million sections as the report files are written: spelled out.
    view = dict(context.fields)
    logs = view.get("logs")
    if type(logs) is _LogSlice:
        view["logs"] = logs.mapping()
    start, stop = context.starttime, context.stoptime
    view["starttime"] = None if start is None else _from_timestamp(start)
    view["stoptime"] = None if stop is None else _from_timestamp(stop)
    view["runtime"] = context.runtime()
    view["extra"] = dict(context.extra) if context.extra else {}
    view["details"] = list(context.details) if context.details else []
    if "name" not in view:
        view["name"] = None
    if "result" not in view:
        view["result"] = None
    return view


_from_timestamp = datetime.datetime.fromtimestamp


def _depth(context):
    """How many contexts `context` lies in, itself counted."""
    depth = 0
    while context is not None:
        depth += 1
        context = context.parent
    return depth


def nesting_refusal(kind: str, context_id: object) -> str:
    return (f"the {kind} {context_id!r} was refused: report contexts nest "
            f"{MAX_DEPTH} deep at most")


def _index_key(task_id):
    """A task id as the key of the tasks index: an id that cannot be a key (a list
    or a mapping from JSON) is kept under one key of its own."""
    try:
        hash(task_id)
    except TypeError:
        return _UNHASHABLE
    return task_id


def _task_order(task):
    """Where a task comes in `Report.tasks()`: after those of an earlier testsuite
    (or at the top, before it) and after the earlier ones of its own."""
    return (task.ref if task.parent is None else task.parent.ref, task.ref)


# The results that fail a run.


def _shows(counted, result):
    """Whether counts that add up to `counted` show `result`: it is no failure, or
    no worse than what they hold."""
    return (result is None or result.name not in FAILURES
            or (counted is not None and counted.code >= result.code))


def _sum(results):
    total = None
    for result in results:
        if result is not None:
            total = result if total is None else total + result
    return total


def task_result(task: Context) -> TestResult | None:
    """The task's own result, else that of its failed plugins (a task blocked by
    its plugins never reaches the engine), else None."""
    if task.fields.get("result") is not None:
        return task.fields["result"]
    return _sum(c.fields.get("result") for c in task.contents() if c.kind == "plugin")
