"""Read views of the report.

`Explorer`, what the job's `details()` gives, is the report as plain data: a mapping of
lists and mappings that user code serialises, copies and changes like any other. Each
list in it is read from the server the first time it is read, so what a reader never
looks at is never read.

A run's report may hold a million sections: the runner's own readers walk it through
`paged(details)`, which never asks the server for all of them at once. It reads the head
of the report (its fields, times, result and summary) when it is made, and each list in
it (the tasks, a context's sections or plugins) a page of contexts at a time, when that
list is read.

A list keeps the length it had when its context was read: contexts are only ever added
at the end of a list, so it shows the report as it was then. A view kept past the end of
the run, when the client is closed, reads the results file instead.
"""

from __future__ import annotations

from collections.abc import Sequence

from zelkor.datastructures import NestedAttrDict

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Iterator
    from typing import Any

    from zelkor.reporter.client import ReportClient

# Contexts read from the server in one request, at most.
PAGE_SIZE = 1000
# Contexts a listing keeps of the pages it read (those inside them counted), for readers
# that walk a list more than once: the oldest pages go first, the last read always stays.
KEPT_CONTEXTS = 50_000
# The levels of lists below each context of a page that come whole with it, as far as
# they fit: the runner's readers walk each task two levels down (its sections and
# theirs), and ask for a page of tasks where they asked for each task's lists.
PAGE_DEPTH = 2
# The names of the lists a context's view holds.
_GROUPS = ("tasks", "plugins", "sections")


class _Plain(NestedAttrDict):
    """A mapping of the report as plain data. It holds each of its lists as a listing
    until the list is first read, and then as the list of its contexts, each a mapping
    of the same kind. Every way of reading the mapping reads its lists first, so that a
    copy, a pickle or a JSON text of it holds them whole; a copy is a plain
    NestedAttrDict."""

    def __getitem__(self, key):
        value = dict.__getitem__(self, key)
        if type(value) is Listing:
            value = list(value)
            dict.__setitem__(self, key, value)
        return value

    def get(self, key, default=None):
        return self[key] if key in self else default

    def __iter__(self):
        return iter(dict.keys(self))

    def _read_lists(self) -> _Plain:
        for key in [key for key, value in dict.items(self) if type(value) is Listing]:
            self[key]
        return self

    def __reduce_ex__(self, protocol):
        return NestedAttrDict, (), None, None, iter(self.items())

    @classmethod
    def _wrap(cls, value):
        return NestedAttrDict._wrap(value)


def _reading_lists_first(name):
    method = getattr(NestedAttrDict, name)

    def with_lists_read(self, *args, **kwargs):
        return method(self._read_lists(), *args, **kwargs)

    with_lists_read.__name__ = name
    return with_lists_read


for _name in ("__eq__", "__ne__", "__repr__", "__or__", "__ror__", "items", "values",
              "copy", "pop", "popitem", "setdefault"):
    setattr(_Plain, _name, _reading_lists_first(_name))


class Explorer(_Plain):
    """The report details, read by key or by attribute: ``name``, ``summary``,
    ``starttime``, ``stoptime``, ``runtime``, ``tasks`` with their ``sections``.
    Once the client is closed, they are read whole from the results file."""

    def __init__(self, client: ReportClient) -> None:
        if client.reads_files:
            super().__init__(client.details(mapping=_read_mapping))
            object.__setattr__(self, "_source", None)
            return
        source = _Source(client)
        object.__setattr__(self, "_source", source)
        super().__init__()
        dict.update(self, source.part([]))
        _add_listings(self, source, [], _Plain)


def paged(details: Any) -> Any:
    """`details` as the runner's own readers walk it: where it is a view of the report
    server's, a new view of the same report whose lists are read a page at a time as
    they are read, and never kept whole; any other details (read from the results file,
    or those a job of its own gives) as they are."""
    source = details.__dict__.get("_source") if isinstance(details, Explorer) else None
    if source is None:
        return details
    return _add_listings(source.part([]), source, [], _Context)


def _read_mapping(value):
    """NestedAttrDict(value) for a mapping of JSON text being read: the reader makes
    the mappings inside it first, so they are NestedAttrDicts already and are taken
    over as they are."""
    made = NestedAttrDict.__new__(NestedAttrDict)
    dict.update(made, value)
    return made


class _Source:
    """Where a view reads the report: the server, or once the client is closed (the
    view was kept past the end of the run) the results file, read whole then."""

    def __init__(self, client):
        self._client = client
        self._whole = None

    def part(self, path, group=None, start=0, stop=None):
        """The outline of the context at `path`, or with a `group` the outlines of
        the contexts ``start:stop`` of that list of it (the first of them at least),
        with lists below them given whole (see PAGE_DEPTH)."""
        if not self._client.reads_files:
            return self._client.details_part(path=path, group=group, start=start, stop=stop,
                                             depth=PAGE_DEPTH, mapping=_read_mapping)
        if self._whole is None:
            self._whole = self._client.details(mapping=_read_mapping)
        context = self._whole
        for name, index in path:
            context = context[name][index]
        if group is None:
            return _outline(context)
        return [_outline(item) for item in context[group][start:stop]]


def _outline(view):
    outline = NestedAttrDict(view)
    for name in _GROUPS:
        if name in outline:
            dict.__setitem__(outline, name, len(outline[name]))
    return outline


def _add_listings(context, source, path, context_type, made=None):
    """`context`, an outline (see _Source.part) at `path`, with a listing in place of
    the length of each list it holds, and each list it holds whole a list of contexts
    of `context_type` made the same way; the listings give contexts of `context_type`
    too. `made`, a one-item list, counts the contexts made."""
    for name in _GROUPS:
        value = dict.get(context, name)
        if type(value) is int:
            dict.__setitem__(context, name, Listing(source, path, name, value, context_type))
        elif type(value) is list:
            dict.__setitem__(context, name, [
                _made(context_type, item, source, [*path, [name, index]], made)
                for index, item in enumerate(value)])
    return context


def _made(context_type, view, source, path, made=None):
    """A context of `context_type` of `view`, an outline whose mappings are read as
    NestedAttrDicts already (so taken over as they are), with its listings."""
    context = context_type.__new__(context_type)
    dict.update(context, view)
    if made is not None:
        made[0] += 1
    return _add_listings(context, source, path, context_type, made)


class Listing(Sequence):
    """One list of the report (the tasks, a context's sections or plugins), read
    from the server a page at a time as it is read. The pages read are kept as far
    as KEPT_CONTEXTS allows, so that a reader that walks a list of many small
    contexts more than once reads it once. A context that its reader changed (a
    plugin sets a field of a section) is kept as changed; the others are read anew
    once their page is no longer kept."""

    def __init__(self, source: _Source, path: list[list[Any]], name: str, length: int,
                 context_type: type[NestedAttrDict]) -> None:
        self._source = source
        self._path = path
        self._name = name
        self._length = length
        self._context_type = context_type
        # The page last read: (its first index, its contexts), replaced as a whole so
        # that readers in other threads never see one page's start with another's contexts.
        self._page: tuple[int, list[Any]] | None = None
        self._kept: dict[int, tuple[list[Any], int]] = {}  # start -> (contexts, contexts made)
        self._changed: dict[int, _Context] = {}  # index -> the context as its reader changed it

    def __len__(self) -> int:
        return self._length

    def __getitem__(self, index):
        if isinstance(index, slice):
            return [self[number] for number in range(*index.indices(self._length))]
        index = index.__index__()
        if index < 0:
            index += self._length
        if not 0 <= index < self._length:
            raise IndexError("report list index out of range")
        changed = self._changed.get(index)
        if changed is not None:
            return changed
        page = self._page
        if page is None or not 0 <= index - page[0] < len(page[1]):
            page = self._page = self._kept_page(index) or self._new_page(index, page)
        return page[1][index - page[0]]

    def _kept_page(self, index):
        for start, (contexts, _) in list(self._kept.items()):
            if 0 <= index - start < len(contexts):
                return start, contexts
        return None

    def _new_page(self, index, last):
        # A part may end early (see _Source.part): a reader going on from the end of
        # the last page reads on from there, any other from the start of the index's page.
        follows = last is not None and index == last[0] + len(last[1])
        start = index if follows else index - index % PAGE_SIZE
        contexts, made = self._read(start)
        if index - start >= len(contexts):
            start = index
            contexts, made = self._read(start)
        kept = self._kept
        kept[start] = (contexts, made)
        while len(kept) > 1 and sum(count for _, count in kept.values()) > KEPT_CONTEXTS:
            del kept[next(iter(kept))]
        return start, contexts

    def __iter__(self) -> Iterator[Any]:
        for index in range(self._length):
            yield self[index]

    def _read(self, start):
        """The contexts of the part from `start` on, and the number of contexts made."""
        views = self._source.part(self._path, self._name, start, min(start + PAGE_SIZE, self._length))
        page = []
        made = [0]
        for offset, view in enumerate(views):
            path = [*self._path, [self._name, start + offset]]
            context = _made(self._context_type, view, self._source, path, made)
            if isinstance(context, _Context):
                context._keep_changes(self, start + offset)
            page.append(context)
        return page, made[0]

    def _keep(self, index, context):
        self._changed[index] = context

    def __eq__(self, other):
        if isinstance(other, Sequence) and not isinstance(other, (str, bytes)):
            return len(self) == len(other) and all(a == b for a, b in zip(self, other, strict=True))
        return NotImplemented

    def __repr__(self) -> str:
        return f"<report {self._name}: {self._length}>"


class _Context(NestedAttrDict):
    """A task or another context of the report, as its listing gave it out."""

    @classmethod
    def _wrap(cls, value):
        return NestedAttrDict._wrap(value)

    def _keep_changes(self, listing, index):
        object.__setattr__(self, "_listing", (listing, index))

    def __setitem__(self, key, value):
        super().__setitem__(key, value)
        self._changed()

    def __delitem__(self, key):
        super().__delitem__(key)
        self._changed()

    def _changed(self):
        kept = self.__dict__.get("_listing")
        if kept is not None:
            kept[0]._keep(kept[1], self)
