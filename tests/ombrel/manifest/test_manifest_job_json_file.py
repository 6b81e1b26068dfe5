"""The job description of a dry run (SAVE_JOB_JSON) holds the job's environment, secrets
included: it is written as a new file only its owner may read, never through a link."""

import json
import os
import stat
import subprocess
import sys

import pytest

MANIFEST = ("SAVE_JOB_JSON: {path}\n"
            "runtimes:\n  system:\n    environment:\n      API_TOKEN: s3cret\n")


@pytest.mark.parametrize("umask", [0o000, 0o022])
def test_the_job_description_is_a_new_private_file(tmp_path, umask):
    victim = tmp_path / "victim"
    victim.write_text("the user's own\n")
    victim.chmod(0o644)
    path = tmp_path / "job.json"
    path.symlink_to(victim)  # planted where the manifest says the description goes
    (tmp_path / "job.tem").write_text(MANIFEST.format(path=path))
    done = subprocess.run([sys.executable, "-m", "zelkor", "run", "manifest", "job.tem"],
                          cwd=tmp_path, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          timeout=60, umask=umask)
    assert done.returncode == 0, done.stderr
    assert victim.read_text() == "the user's own\n" and not path.is_symlink()
    assert stat.S_IMODE(os.lstat(path).st_mode) == 0o600
    assert json.loads(path.read_text())["environment_vars"] == {"API_TOKEN": "s3cret"}
