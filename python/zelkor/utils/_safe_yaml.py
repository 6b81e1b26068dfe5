"""The PyYAML side of the framework's YAML reader (`zelkor.utils.yaml`), imported when
a text is more than the compiled reader takes.

`Loader` is PyYAML's safe loader, so a file never builds arbitrary objects, with a
bound on aliases: an alias repeats what its anchor holds, and all the aliases of one
document together, up to any point of it, may stand for at most the larger of
`MAX_ALIAS_NODES` and `ALIAS_NODES_PER_NODE` times the nodes the document holds up to
there. Ordinary files that share records through aliases stay well within that; a few
hundred bytes of nested aliases could otherwise stand for billions of nodes, which every
print, walk or copy of the loaded value would expand. An alias to a node that holds it
(a recursive document) is refused as well. The loader has tables of its own (resolvers
and constructors), so that what other code of the process adds to PyYAML's loaders
changes nothing it reads.

Where PyYAML's compiled parser is installed, `load` hands it the texts that it reads
exactly as the pure parser does: ASCII text without tabs, carriage returns or control
characters. The compiled composer builds the same nodes, which are held to the same
bound in the same order before the same constructor makes the value. Every other text,
and every text that the compiled parser refuses or the bound stops, goes to the pure
loader, whose errors are the ones reported.
"""

from __future__ import annotations

import io
import re

import yaml
from yaml.composer import ComposerError
from yaml.events import AliasEvent
from yaml.nodes import MappingNode, SequenceNode

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import IO, Any

    from yaml.nodes import Node

# The bound on aliases: the larger of the two, see above. Read at each load.
MAX_ALIAS_NODES = 20_000
ALIAS_NODES_PER_NODE = 50


def alias_bound(nodes: int) -> int:
    """What the aliases of a document may stand for where it holds `nodes` nodes."""
    return max(MAX_ALIAS_NODES, ALIAS_NODES_PER_NODE * nodes)


def with_own_tables(loader: type[Any]) -> type[Any]:
    """`loader`, given copies of the safe loader's original tables of resolvers and
    constructors as its own."""
    resolver, constructor = yaml.resolver.Resolver, yaml.constructor.SafeConstructor
    loader.yaml_implicit_resolvers = {
        first: list(resolvers) for first, resolvers in resolver.yaml_implicit_resolvers.items()}
    loader.yaml_path_resolvers = dict(resolver.yaml_path_resolvers)
    loader.yaml_constructors = dict(constructor.yaml_constructors)
    loader.yaml_multi_constructors = dict(constructor.yaml_multi_constructors)
    return loader


class Loader(yaml.SafeLoader):
    """The safe loader with aliases bounded (see the module's description)."""

    def __init__(self, stream: str | bytes | IO[str] | IO[bytes]) -> None:
        super().__init__(stream)
        self._node_counts: dict[int, int] = {}  # id of a complete node -> nodes it stands for
        self._open_anchors: set[str] = set()  # anchors whose nodes are being composed
        self._alias_nodes = 0
        self._nodes = 0

    def compose_node(self, parent: Node | None, index: Any) -> Node | None:
        event = self.peek_event()
        if isinstance(event, AliasEvent):
            return self._compose_alias(event, parent, index)
        self._nodes += 1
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
        limit = alias_bound(self._nodes)
        if self._alias_nodes > limit:
            raise ComposerError(
                None, None, f"the aliases of this document stand for more than {limit} nodes",
                event.start_mark)
        return node

    def _node_count(self, node):
        """Nodes that `node` stands for with every alias in it expanded; each node
        shared through aliases is counted once in this walk and remembered."""
        return expanded_size(node, self._node_counts)


with_own_tables(Loader)


def children(node: Node) -> list[Node]:
    """The nodes `node` holds, in the document's order."""
    if isinstance(node, SequenceNode):
        return node.value
    if isinstance(node, MappingNode):
        return [part for pair in node.value for part in pair]
    return []


def expanded_size(node: Node, sizes: dict[int, int]) -> int:
    """Nodes that `node` stands for with every alias in it expanded, the sizes of the
    nodes below it remembered in `sizes` (by id). Walked without recursion: a document
    may nest deeper than the interpreter's stack."""
    pending = [(node, False)]
    while pending:
        current, counted = pending.pop()
        if id(current) in sizes:
            continue
        below = children(current)
        if counted:
            sizes[id(current)] = 1 + sum(sizes[id(child)] for child in below)
        else:
            pending.append((current, True))
            pending.extend((child, False) for child in below)
    return sizes[id(node)]


def within_the_bound(root: Node) -> bool:
    """Whether a composed document keeps to the bound on aliases as `Loader` holds it:
    in the document's order, a node met again is an alias, and at each alias what all
    the aliases so far stand for is weighed against the nodes so far. False for a node
    that holds itself, too."""
    sizes: dict[int, int] = {}
    seen: set[int] = set()
    open_nodes: set[int] = set()
    nodes = alias_nodes = 0
    pending = [(root, False)]
    while pending:
        node, closing = pending.pop()
        if closing:
            open_nodes.discard(id(node))
            continue
        if id(node) in open_nodes:
            return False
        if id(node) in seen:
            alias_nodes += expanded_size(node, sizes)
            if alias_nodes > alias_bound(nodes):
                return False
            continue
        seen.add(id(node))
        open_nodes.add(id(node))
        nodes += 1
        pending.append((node, True))
        pending.extend((child, False) for child in reversed(children(node)))
    return True


# A character that the fast path does not take: outside printable ASCII and the line feed.
_NOT_FOR_THE_FAST_PATH = re.compile(r"[^\n -~]")
_FastLoader = getattr(yaml, "CSafeLoader", None)
if _FastLoader is not None:
    _FastLoader = with_own_tables(type("_FastLoader", (_FastLoader,), {}))


def load(source: str | bytes, name: str | None) -> Any:
    """The value of the one YAML document in `source`, a text or bytes read from the
    file `name` (None: not from a file), as `zelkor.utils.yaml.load` gives it."""
    if _FastLoader is not None and _fast_path_reads(source):
        loader = _FastLoader(source)
        try:
            node = loader.get_single_node()
            # only a document that holds an alias can pass the bound
            if node is not None and (b"*" in source if isinstance(source, bytes) else "*" in source) \
                    and not within_the_bound(node):
                raise yaml.YAMLError("refused")
            return loader.construct_document(node) if node is not None else None
        except yaml.YAMLError:
            pass  # reported as the pure loader words it
        finally:
            loader.dispose()
    if name is not None:  # its errors name the file
        stream: io.BytesIO | io.StringIO
        stream = io.BytesIO(source) if isinstance(source, bytes) else io.StringIO(source)
        stream.name = name  # an attribute of its own, which the errors name
        return yaml.load(stream, Loader=Loader)
    return yaml.load(source, Loader=Loader)


def _fast_path_reads(source):
    if isinstance(source, bytes):
        return source.isascii() and _NOT_FOR_THE_FAST_PATH.search(source.decode("ascii")) is None
    return isinstance(source, str) and source.isascii() and \
        _NOT_FOR_THE_FAST_PATH.search(source) is None
