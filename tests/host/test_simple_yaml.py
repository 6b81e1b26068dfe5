"""The compiled reader of simple YAML: every text it takes gives what the safe loader
gives, value and types; whatever it is not sure of it leaves to the safe loader."""

import random
import subprocess
import sys

import pytest
import yaml

from zelkor.utils import _simple_yaml
from zelkor.utils.yaml import Loader, load


def safe_loader_reads(text):
    """repr of the safe loader's value, or None where it refuses the text."""
    try:
        return repr(yaml.load(text, Loader=Loader))
    except yaml.YAMLError:
        return None


def check_same_or_declined(text):
    """True when the reader took the text (and gave the safe loader's value)."""
    read = _simple_yaml.read(text)
    if read is None:
        return False
    expected = safe_loader_reads(text)
    assert expected is not None, f"taken, but the safe loader refuses {text!r}"
    # repr shows the types too: 1, True and '1' differ, and so does key order
    assert repr(read[0]) == expected, text
    return True


# Texts at the edges of what the reader takes: each is either taken with the safe
# loader's value or declined.
EDGE_TEXTS = [
    "", "# only a comment\n", "\n\n", "a: 1", "a: 1\n", "a:\n", "a: ~\nb: null\nc: Null\nd: NULL\n",
    "a: yes\nb: No\nc: TRUE\nd: off\ne: On\nf: y\ng: n\nh: yES\n",
    "a: 0\nb: -0\nc: +7\nd: 007\ne: 1_000\nf: 0x1f\ng: 0o17\nh: 0b101\ni: 1:20\n",
    "a: 1.5\nb: 1e3\nc: 1.0e+3\nd: .inf\ne: -.Inf\nf: .NaN\ng: 1:20.5\nh: .5\n",
    "a: 2001-12-14\nb: 2001-12-14t21:59:43.10-05:00\nc: 2001-12-14 21:59:43\n",
    "a: " + "9" * 100 + "\nb: " + "9" * 101 + "\n",
    "<<: {a: 1}\n", "a: <<\n", "a: =\n", "=: a\n", "a: <b\n", "a: =b\n",
    "key : v\n", "key: v \n", "a: x#c\n", "a: x #c\n", "a: x  # c\n", "a: #c\n", "a:#c\n",
    "a: 'x'#c\n", "a: 'x' #c\n", "a: 'x' y\n", "a: 'it''s'\n", "a: ''\n", "a: 'open\n",
    'a: "x\\"y"\n', 'a: "\\0\\a\\b\\t\\n\\v\\f\\r\\e\\/\\\\"\n', 'a: "\\x41"\n', 'a: "\\u00e9"\n',
    'a: "\\ "\n', 'a: "\\N"\n', 'a: "end\\\n', '"k": v\n', "'k': v\n", "'k':v\n", "'k' : v\n",
    "a: b: c\n", "a: b:\n", "a:: b\n", "a:b: c\n", "a: b :c\n", "a#b: c\n", "a #b: c\n",
    "a: -\n", "a: - b\n", "a: -b\n", "-a: 1\n", "-1: a\n", "a: ?b\n", "a: :b\n", "a: ~b\n",
    "a: [ ]\n", "a: {}\n", "a: []x\n", "a: [] # c\n", "a: []#c\n", "a: [a]\n", "a: {b: 1}\n",
    "a: &x 1\nb: *x\n", "a: !!str 1\n", "a: |\n  x\n", "a: >\n  x\n", "? a\n: b\n",
    "a: @b\n", "a: `b\n", "a: %b\n", "%YAML 1.1\n---\na: 1\n", "---\na: 1\n", "a: 1\n...\n",
    "a: 1\n---\nb: 2\n", "a:\tb\n", "a: b\r\n", "a: \u00e9\n", "\ufeffa: 1\n", "a: b\x00\n",
    "a: 1\na: 2\n", "1: a\ntrue: b\n", "~: a\nnull: b\n", "yes: a\n1: b\n",
    "a:\n- 1\n- 2\nb: 3\n", "a:\n- 1\n b: 2\n", "a:\n  - 1\n  - 2\n", "a:\n  b: 1\n c: 2\n",
    "a:\n    b: 1\n  c: 2\n", "  a: 1\nb: 2\n", "  a: 1\n  b: 2\n", "a: b\n  c\n", "a:\n  text\n",
    "- a\n- b\n", "-\n- b\n", "- \n  a: 1\n", "- a: 1\n  b: 2\n- c\n", "- a: 1\n b: 2\n",
    "-   a: 1\n    b: 2\n", "- - x\n  - y\n- z\n", "- - - x\n", "- 'a: b'\n- 'k': v\n",
    "- a\n  b\n", "- a\nb: 1\n", "a: 1\n- b\n", "-a\n", "text\n", "'text'\n", "[a, b]\n",
    "a:\n  b:\n  - 1\n  - c: 2\n    d: []\n  e: ~\n", "a: x y  z\n", "a: \"it's\"\n",
    "command: 'exit 0 #'\n", "profiles:\n  default:\n    arguments:\n      testbed: tb.yaml\n",
    "k" * 1001 + ": v\n", "'" + "k" * 1001 + "': v\n",
]


@pytest.mark.parametrize("text", EDGE_TEXTS)
def test_edge_texts_are_read_as_the_safe_loader_reads_them_or_declined(text):
    check_same_or_declined(text)


@pytest.mark.parametrize("text, value", [
    ("command: 'exit 0 #'\n", {"command": "exit 0 #"}),
    ("a:\n- 1\n- x\nb: ~\n", {"a": [1, "x"], "b": None}),
    ("- a: 1\n  b: [ ]\n- - yes\n  - 'q'\n", [{"a": 1, "b": []}, [True, "q"]]),
    ("a: 1\na: 2\n", {"a": 2}),
    ("", None),
])
def test_simple_files_are_taken(text, value):
    assert _simple_yaml.read(text) == (value,)


@pytest.mark.parametrize("text", ["- " * 100_000 + "x\n",
                                  "".join(" " * depth + "k:\n" for depth in range(1000))])
def test_deep_nesting_is_left_to_the_safe_loader(text):
    assert _simple_yaml.read(text) is None


@pytest.mark.parametrize("source", [b"a: 1\n", "a: \ud800\n", 1, None])
def test_other_objects_are_declined(source):
    assert _simple_yaml.read(source) is None


# Pieces of documents: scalars of every kind the resolver tells apart, and near misses
# of the forms the reader takes.
SCALARS = ["a", "k", "x y", "x  y", "1", "-2", "+3", "0", "01", "1_0", "0x1", "1.5", "1e3", "1:20",
           "2001-01-01", ".inf", "yes", "No", "ON", "null", "~", "~x", "<<", "=", "-", "-a",
           "a:b", "a: b", "a:", "a #b", "a#b", "'q'", "'q''r'", "'q", '"d\\"e"', '"\\x41"',
           '"\\n"', '"', "[]", "{}", "[ ]", "[a]", "{a: 1}", "&x a", "*x", "!t a", "|", ">",
           "? a", "@a", "`a", "%a", "a,b", "it's", "", "#c", "a # c"]
# Those the reader takes, more often chosen, so that many documents reach it.
TAKEN_SCALARS = ["a", "k", "x y", "1", "-2", "yes", "No", "null", "~", "'q'", "'q''r'",
                 '"d\\"e"', "[]", "{}", "a#b", "it's", "~x", "a,b"]


def scalar(rng):
    return rng.choice(TAKEN_SCALARS if rng.random() < 0.85 else SCALARS)


def block(rng, indent, depth):
    """The lines of a random block collection at `indent`, the first one without its
    indentation (the caller may put it after "- ")."""
    lines = []
    in_sequence = rng.random() < 0.4
    for _ in range(rng.randint(1, 4)):
        head = "-" if in_sequence else scalar(rng) + ":"
        below = indent + rng.choice([1, 2, 2, 4])
        shape = rng.random()
        if depth < 3 and shape < 0.2:  # the collection below, on the next lines
            if not in_sequence and rng.random() < 0.3:
                below = indent  # a sequence at the key's indent
            lines.append(" " * indent + head)
            lines += block(rng, below, depth + 1)
        elif depth < 3 and in_sequence and shape < 0.4:  # "- " then the first entry
            inner = block(rng, indent + 2, depth + 1)
            lines.append(" " * indent + "- " + inner[0].lstrip(" "))
            lines += inner[1:]
        else:
            comment = rng.choice(["", "", " # c", "  #c"])
            lines.append(" " * indent + f"{head} {scalar(rng)}{comment}")
    return lines


def random_document(rng):
    text = "\n".join(block(rng, rng.choice([0, 0, 0, 2]), 0)) + rng.choice(["\n", ""])
    for _ in range(rng.choice([0, 0, 0, 1, 2])):  # a near miss
        where = rng.randrange(len(text))
        text = text[:where] + rng.choice(["", " ", ":", "#", "-", "'", "\n", "  "]) + \
            text[where + 1:]
    return text


def test_generated_documents_are_read_as_the_safe_loader_reads_them_or_declined():
    rng = random.Random(20)
    taken = sum(check_same_or_declined(random_document(rng)) for _ in range(4000))
    assert taken > 400, "the corpus hardly reaches the reader"


def test_reading_a_simple_file_imports_no_pyyaml():
    code = ("import sys\nfrom zelkor.utils.yaml import load\n"
            "assert load('a: [ ]\\nb:\\n- 1\\n') == {'a': [], 'b': [1]}\n"
            "print('yaml' in sys.modules)\n")
    completed = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                               check=True)
    assert completed.stdout == "False\n"


def test_a_declined_text_reads_through_the_safe_loader():
    assert load("a: &x [1]\nb: *x\n") == {"a": [1], "b": [1]}
    assert load(b"a: 1\n") == {"a": 1}
