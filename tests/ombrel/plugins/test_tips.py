import json
import os
import pty
import random
import shutil
import subprocess
import sys
import tempfile
import textwrap

import pytest

from zelkor.log.colour import FgColour
from zelkor.ombrel.plugins import tips
from zelkor.ombrel.plugins.tips import TipsPlugin

HEADER = "\nPro Tip\n-------"
LOGS = "\n    Try the following command to view your logs:\n        zelkor logs view\n"
ABSTRACTION_HEAD = ("\n    Did you hear? You can now make revisions to existing parsers! "
                    "Follow the link to find out more:\n        https://")


def test_built_in_tips():
    assert tips.tips_regex.pattern == "_[A-Z]+"
    assert tips._LOGS == LOGS
    plain = tips._ABSTRACTION.removeprefix(FgColour.YELLOW).removesuffix(FgColour.RESET)
    assert tips._ABSTRACTION == FgColour.paint(plain, FgColour.YELLOW)
    assert plain.startswith(ABSTRACTION_HEAD) and plain.endswith("\n")
    assert plain.count("\n") == 3 and " " not in plain.splitlines()[2].strip()
    assert tips.TIPS == {"abstraction": tips._ABSTRACTION, "logs": LOGS}
    assert list(tips.TIPS) == ["abstraction", "logs"]


def test_print_tip_prints_one_tip_chosen_at_random(runtime, capsys, monkeypatch):
    monkeypatch.setattr(tips, "TIPS", {"a": "\n first\n", "b": "second", "c": "second"})
    plugin = TipsPlugin(runtime)
    random.seed(7)
    shown = []
    for _ in range(60):
        assert plugin.print_tip() is None
        shown.append(capsys.readouterr().out)
    assert set(shown) == {HEADER + "\n first\n\n", HEADER + "second\n"}
    # equal texts under two keys are drawn twice as often
    assert shown.count(HEADER + "second\n") > shown.count(HEADER + "\n first\n\n")


# ---------------------------------------------------------------- at interpreter exit

EXITING = textwrap.dedent("""
    import sys, types
    from zelkor.ombrel.plugins import tips
    from zelkor.ombrel.plugins.stages import PluginStage

    runtime = types.SimpleNamespace(plugins=[], synchro=types.SimpleNamespace(dict=dict))
    plugin = tips.TipsPlugin(runtime)
    tips.TIPS = {"logs": tips.TIPS["logs"]}  # the one tip there is to choose
    for _ in range(int(sys.argv[1])):
        plugin.run(obj=object(), stage=PluginStage.post_job,
                   reporter=types.SimpleNamespace(started=False))
    assert not plugin.has_errors()
    print("job done")
""")


def run_python(code, *args, path=()):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([*path, *sys.path]))
    return subprocess.run([sys.executable, "-c", code, *args], env=env, capture_output=True,
                          text=True, timeout=60)


@pytest.mark.parametrize("stages, expected", [
    (1, "job done\n" + HEADER + LOGS + "\n"),
    (2, "job done\n" + (HEADER + LOGS + "\n") * 2),
    (0, "job done\n"),
])
def test_tip_printed_at_exit(stages, expected):
    done = run_python(EXITING, str(stages))
    assert (done.returncode, done.stderr) == (0, "")
    assert done.stdout == expected


@pytest.fixture
def distribution():
    """Writes a distribution offering `zelkor_tips` entry points into a directory that
    goes on the interpreter's path; gives that directory."""
    made = []

    def make(entry_points, module):
        directory = tempfile.mkdtemp(prefix="ztips")
        made.append(directory)
        info = os.path.join(directory, "tipdist-1.0.dist-info")
        os.mkdir(info)
        with open(os.path.join(info, "METADATA"), "w") as stream:
            stream.write("Metadata-Version: 2.1\nName: tipdist\nVersion: 1.0\n")
        with open(os.path.join(info, "entry_points.txt"), "w") as stream:
            stream.write("[zelkor_tips]\n" + "".join(f"{name} = {target}\n" for name, target in entry_points))
        with open(os.path.join(directory, "tipdist_tips.py"), "w") as stream:
            stream.write(textwrap.dedent(module))
        return directory

    yield make
    for directory in made:
        shutil.rmtree(directory, ignore_errors=True)


TIP_MODULE = """
    EARLY = {"logs": "early logs", "extra": "an added tip"}
    LATE = [("logs", "\\n    Replaced logs tip\\n")]
"""


def test_entry_points_add_and_replace_tips(distribution):
    directory = distribution([("early", "tipdist_tips:EARLY"), ("late", "tipdist_tips:LATE")], TIP_MODULE)
    done = run_python("import json; from zelkor.ombrel.plugins import tips; print(json.dumps(tips.TIPS))",
                      path=[directory])
    assert done.returncode == 0, done.stderr
    found = json.loads(done.stdout)
    assert list(found) == ["abstraction", "logs", "extra"]
    assert found["logs"] == "\n    Replaced logs tip\n" and found["extra"] == "an added tip"

    done = run_python(EXITING, "1", path=[directory])
    assert done.stdout == "job done\n" + HEADER + "\n    Replaced logs tip\n\n"


@pytest.mark.parametrize("module, error", [
    ("raise RuntimeError('no tips today')", "RuntimeError: no tips today"),
    ("TIPS = 5", "TypeError"),
])
def test_a_broken_entry_point_fails_the_import(distribution, module, error):
    directory = distribution([("broken", "tipdist_tips:TIPS")], module)
    done = run_python("from zelkor.ombrel.plugins import tips", path=[directory])
    assert done.returncode == 1
    assert done.stderr.splitlines()[-1].startswith(error)


ABSTRACTION_AT_EXIT = EXITING.replace('tips.TIPS = {"logs": tips.TIPS["logs"]}',
                                      'tips.TIPS = {"abstraction": tips.TIPS["abstraction"]}')


def output_at_a_terminal(code, *args):
    """What the code writes to its standard output when that is a terminal."""
    controller, terminal = pty.openpty()
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    process = subprocess.Popen([sys.executable, "-c", code, *args], stdout=terminal,
                               stderr=subprocess.DEVNULL, env=env)
    os.close(terminal)
    chunks = []
    while True:
        try:
            chunk = os.read(controller, 4096)
        except OSError:  # the terminal's other end is closed
            break
        if not chunk:
            break
        chunks.append(chunk)
    os.close(controller)
    assert process.wait(60) == 0
    return b"".join(chunks).decode().replace("\r\n", "\n")


def test_the_tip_has_its_colour_on_a_terminal_alone():
    plain = tips._ABSTRACTION.removeprefix(FgColour.YELLOW).removesuffix(FgColour.RESET)
    piped = run_python(ABSTRACTION_AT_EXIT, "1").stdout
    assert piped == "job done\n" + HEADER + plain + "\n"
    assert output_at_a_terminal(ABSTRACTION_AT_EXIT, "1") == "job done\n" + HEADER + tips._ABSTRACTION + "\n"
