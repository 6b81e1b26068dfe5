"""Logic expressions over identifiers, as given on the command line.

``Or('Task-[12]', Not('Task-3'))`` and the like: each quoted text is a regular
expression matched at the start of the identifier; ``And``, ``Or`` and ``Not``
combine them. The text is parsed, never evaluated.
"""

from __future__ import annotations

import ast
import re


def _build(node):
    if isinstance(node, ast.Constant) and isinstance(node.value, str):
        pattern = re.compile(node.value)
        return lambda value: pattern.match(str(value)) is not None
    if isinstance(node, ast.Call) and isinstance(node.func, ast.Name) and not node.keywords:
        operands = [_build(arg) for arg in node.args]
        if node.func.id == "And":
            return lambda value: all(op(value) for op in operands)
        if node.func.id == "Or":
            return lambda value: any(op(value) for op in operands)
        if node.func.id == "Not" and len(operands) == 1:
            return lambda value: not operands[0](value)
    raise ValueError(f"not a logic expression: {ast.unparse(node)}")


class logic_str:
    """The callable form of a logic expression: called with an id, gives a truth value."""

    def __init__(self, text: str) -> None:
        self.text = text
        try:
            self._test = _build(ast.parse(text, mode="eval").body)
        except (SyntaxError, re.error) as error:
            raise ValueError(f"not a logic expression: {text}") from error

    def __call__(self, value: object) -> bool:
        return self._test(value)

    def __repr__(self) -> str:
        return self.text
