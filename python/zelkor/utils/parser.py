"""The framework's argument-parser module: the standard library's parser, under the
framework's name, so every option-bearing class builds on the same parser types."""

import copy
from argparse import *  # noqa: F403
from argparse import SUPPRESS  # noqa: F401


class ValueNamesHelpFormatter(HelpFormatter):  # noqa: F405
    """Help that names the value of every option that takes one. Options added with an
    empty metavar, as the runner's are, show their destination in capitals there, as
    options without a metavar do; the options themselves keep the metavar they were
    given."""

    def _metavar_formatter(self, action, default_metavar):
        if action.metavar == "" and action.option_strings and action.nargs != 0:
            action = copy.copy(action)
            action.metavar = None
        return super()._metavar_formatter(action, default_metavar)
