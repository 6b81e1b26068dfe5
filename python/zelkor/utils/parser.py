"""The framework's argument-parser module: the standard library's parser, under the
framework's name, so every option-bearing class builds on the same parser types."""

from argparse import *  # noqa: F403
from argparse import SUPPRESS  # noqa: F401
