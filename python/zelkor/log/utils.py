from __future__ import annotations

BANNER_WIDTH = 80


def banner(text: object, width: int = BANNER_WIDTH) -> str:
    """A titled frame of `width` columns around each line of `text`, centred."""
    rule = "+" + "-" * (width - 2) + "+"
    lines = [rule]
    for line in str(text).splitlines() or [""]:
        lines.append("|" + line.center(width - 2) + "|")
    lines.append(rule)
    return "\n".join(lines)
