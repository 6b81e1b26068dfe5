"""The command line of `zelkor run manifest`: the usual ones are read without the
argument parser, with the parser's result; every other one goes to the parser."""

import itertools
import random

import pytest

from zelkor.manifest.cli import build_parser, read_arguments


def parser_reads(items):
    """(manifest, profile, script options) from the parser, or None where it exits."""
    try:
        options, script_options = build_parser().parse_known_args(items)
    except SystemExit:
        return None
    return options.manifest, options.profile, script_options


@pytest.mark.parametrize("items, arguments", [
    (["job.tem"], ("job.tem", None, [])),
    (["job.tem", "--profile", "lab"], ("job.tem", "lab", [])),
    (["--profile=lab", "job.tem"], ("job.tem", "lab", [])),
    (["job.tem", "--profile=", "--profile", ""], ("job.tem", "", [])),
    (["job.tem", "--testbed", "tb.yaml", "--flag"], ("job.tem", None, ["--testbed", "tb.yaml",
                                                                     "--flag"])),
    (["--testbed", "tb.yaml", "job.tem"], ("tb.yaml", None, ["--testbed", "job.tem"])),
    (["job.tem", "--prof", "x", "--profiles=y"],
     ("job.tem", None, ["--prof", "x", "--profiles=y"])),
    (["job.tem", "--name=a=b", "extra"], ("job.tem", None, ["--name=a=b", "extra"])),
])
def test_usual_command_lines_are_read_as_the_parser_reads_them(items, arguments):
    assert read_arguments(items) == parser_reads(items) == arguments


@pytest.mark.parametrize("items", [
    [], ["--testbed"], ["-h"], ["--help"], ["job.tem", "--help=x"], ["job.tem", "-x"],
    ["job.tem", "--profile"], ["job.tem", "--profile", "--x"], ["job.tem", "--profile", "-1"],
    ["-1", "job.tem"], ["--a b", "job.tem"], ["job.tem", "-"],
])
def test_other_command_lines_are_left_to_the_parser(items):
    assert read_arguments(items) is None


def test_generated_command_lines_are_read_as_the_parser_reads_them_or_left_to_it():
    pieces = ["job.tem", "--profile", "--profile=p", "--profile=", "p", "", "--x", "--x=1",
              "-x", "-1", "-", "--help", "-h", "--help=x", "--a b", "a b", "--prof",
              "--profilex", "--h"]
    rng = random.Random(3)
    lines = [list(line) for length in range(4) for line in itertools.product(pieces[:8],
                                                                             repeat=length)]
    lines += [[rng.choice(pieces) for _ in range(rng.randint(1, 6))] for _ in range(3000)]
    taken = 0
    for items in lines:
        arguments = read_arguments(items)
        if arguments is not None:
            assert arguments == parser_reads(items), items
            taken += 1
    assert taken > len(lines) // 10, "the generated lines hardly reach the reader"
