"""One rule for the text that UTF-8 cannot carry, wherever the run writes or shows a
text (the report, its files, the logs): a byte that was no UTF-8, which Python keeps
as a lone surrogate U+DC80 to U+DCFF, is shown as ``\\xNN``, and any other lone
surrogate as ``\\uNNNN``. The result is plain text that every strict reader of JSON,
XML or YAML takes, and it is what the report files have always held.

The rule is also an error handler of the codecs, named `ERRORS`:
``text.encode("utf-8", ERRORS)``.
"""

from __future__ import annotations

import codecs
import re

ERRORS = "zelkor.visible"
LONE_SURROGATE = re.compile("[\ud800-\udfff]")


def escape(character: str) -> str:
    """The visible form of one character: ``\\xNN`` for an undecodable byte, else
    ``\\xNN`` or ``\\uNNNN`` by its code point."""
    code = ord(character)
    if 0xDC80 <= code <= 0xDCFF:
        return f"\\x{code - 0xDC00:02x}"
    return f"\\x{code:02x}" if code < 0x100 else f"\\u{code:04x}"


def visible(text: str) -> str:
    """`text` with each lone surrogate in its visible form."""
    if LONE_SURROGATE.search(text) is None:
        return text
    return LONE_SURROGATE.sub(lambda match: escape(match.group()), text)


def _handler(error: UnicodeError) -> tuple[str, int]:
    if not isinstance(error, UnicodeEncodeError):
        raise error
    return visible(error.object[error.start:error.end]), error.end


codecs.register_error(ERRORS, _handler)
