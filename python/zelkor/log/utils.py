BANNER_WIDTH = 80


def banner(text, width=BANNER_WIDTH):
    """A titled frame of `width` columns around each line of `text`, centred."""
    rule = "+" + "-" * (width - 2) + "+"
    lines = [rule]
    for line in str(text).splitlines() or [""]:
        lines.append("|" + line.center(width - 2) + "|")
    lines.append(rule)
    return "\n".join(lines)
