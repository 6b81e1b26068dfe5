"""Reads the options a parser was given, for the tests of command-line options. The
parser keeps them in private attributes; this is the one place that reads those."""


def option_table(parser, title, *fields):
    """The options of the parser's group `title`, in the order they were added: for each,
    the tuple of its attributes named in `fields` (`option_strings`, `dest`, `default`,
    `metavar`, `help`, `nargs`, `type`, `const`, ...), or the attribute alone when
    `fields` names one."""
    (group,) = [group for group in parser._action_groups if group.title == title]
    rows = [tuple(getattr(action, field) for field in fields) for action in group._group_actions]
    return [row[0] for row in rows] if len(fields) == 1 else rows


def option_flags(parser):
    """Every option string the parser takes, whatever its group."""
    return set(parser._option_string_actions)
