"""The PyYAML side of the framework's YAML reader (`zelkor.utils.yaml`), imported when
a text is more than the compiled reader takes.

`Loader` is PyYAML's safe loader, so a file never builds arbitrary objects, with a
bound on aliases: an alias repeats what its anchor holds, and all the aliases of one
document together may stand for at most `zelkor.utils.yaml.MAX_ALIAS_NODES` nodes. A
few hundred bytes of nested aliases could otherwise stand for billions of nodes, which
every print, walk or copy of the loaded value would expand. An alias to a node that
holds it (a recursive document) is refused as well.

Where PyYAML's compiled parser is installed, `load` hands it the texts that it reads
exactly as the pure parser does: ASCII text without tabs, carriage returns or control
characters, and without the characters that begin an alias, an anchor, a tag, a
directive, a block scalar or a complex key (`* & ! % | > ? @` and the backquote). The
compiled parser builds the same nodes, and the same safe constructor makes the value.
Every other text, and every text that the compiled parser refuses, goes to the pure
loader, whose errors are the ones reported.
"""

from __future__ import annotations

import io
import re

import yaml
from yaml.composer import ComposerError
from yaml.events import AliasEvent
from yaml.nodes import MappingNode, SequenceNode

from zelkor.utils import yaml as reader

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import IO, Any

    from yaml.nodes import Node


class Loader(yaml.SafeLoader):
    """The safe loader with aliases bounded (see the module's description)."""

    def __init__(self, stream: str | bytes | IO[str] | IO[bytes]) -> None:
        super().__init__(stream)
        self._node_counts = {}  # id of a complete node -> nodes it stands for
        self._open_anchors = set()  # anchors whose nodes are being composed
        self._alias_nodes = 0

    def compose_node(self, parent: Node | None, index: object) -> Node:
        event = self.peek_event()
        if isinstance(event, AliasEvent):
            return self._compose_alias(event, parent, index)
        if event.anchor is None:
            return super().compose_node(parent, index)
        self._open_anchors.add(event.anchor)
        try:
            return super().compose_node(parent, index)
        finally:
            self._open_anchors.discard(event.anchor)

    def _compose_alias(self, event, parent, index):
        if event.anchor in self._open_anchors:
            raise ComposerError(None, None, f"the alias *{event.anchor} is inside its own anchor",
                                event.start_mark)
        node = super().compose_node(parent, index)  # an unknown anchor fails here
        self._alias_nodes += self._node_count(node)
        limit = reader.MAX_ALIAS_NODES
        if self._alias_nodes > limit:
            raise ComposerError(
                None, None, f"the aliases of this document stand for more than {limit} nodes",
                event.start_mark)
        return node

    def _node_count(self, node):
        """Nodes that `node` stands for with every alias in it expanded; each node
        shared through aliases is counted once in this walk and remembered."""
        count = self._node_counts.get(id(node))
        if count is None:
            if isinstance(node, SequenceNode):
                count = 1 + sum(self._node_count(item) for item in node.value)
            elif isinstance(node, MappingNode):
                count = 1 + sum(self._node_count(key) + self._node_count(value)
                                for key, value in node.value)
            else:
                count = 1
            self._node_counts[id(node)] = count
        return count


# A character that the fast path does not take: outside printable ASCII and the line
# feed, or one that can begin an alias, anchor, tag, directive, block scalar, complex
# key or reserved indicator.
_NOT_FOR_THE_FAST_PATH = re.compile(r"[^\n -~]|[*&!%|>?@`]")
_FastLoader = getattr(yaml, "CSafeLoader", None)


def load(source: str | bytes, name: str | None) -> Any:
    """The value of the one YAML document in `source`, a text or bytes read from the
    file `name` (None: not from a file), as `zelkor.utils.yaml.load` gives it."""
    if _FastLoader is not None and _fast_path_reads(source):
        try:
            return yaml.load(source, Loader=_FastLoader)
        except yaml.YAMLError:
            pass  # reported as the pure loader words it
    if name is not None:  # its errors name the file
        source = (io.BytesIO if isinstance(source, bytes) else io.StringIO)(source)
        source.name = name
    return yaml.load(source, Loader=Loader)


def _fast_path_reads(source):
    if isinstance(source, bytes):
        return source.isascii() and _NOT_FOR_THE_FAST_PATH.search(source.decode("ascii")) is None
    return isinstance(source, str) and source.isascii() and \
        _NOT_FOR_THE_FAST_PATH.search(source) is None
