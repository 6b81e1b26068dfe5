"""What whole `zelkor run job` runs leave on disk when another local user, or a link,
lies in wait: run directories of others refused, no file written through a link, modes
no wider than the user's, and nothing of the user's removed."""

import json
import os
import signal
import stat
import subprocess
import sys
import time
import xml.etree.ElementTree as ET

import psutil
import pytest
import yaml

from entry_support import SCRIPTS, TESTBED, write
from zelkor.reporter.output import read_results

from helpers.command import ZELKOR
from helpers.local_users import as_user, local_user
from helpers.whole_run import finish, run_job, start_job

NOBODY = 65534
needs_root = pytest.mark.skipif(os.geteuid() != 0, reason="files of another user need root")

JOB = """
import os
from zelkor.ombrel import run

HERE = os.path.dirname(os.path.abspath(__file__))


def main():
    run(testscript=os.path.join(HERE, "passing.py"), taskid="Task-1",
        datafile=os.path.join(HERE, "data.yaml"))
"""
DATAFILE = "parameters: {vlan: 10}\n"
SECRET = "-----BEGIN PRIVATE KEY-----\n"


def mode(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


def job_files(directory, name="job.py"):
    """A passing job of one task with a datafile, and its testbed: gives the job file."""
    write(directory, "passing.py", SCRIPTS["passing.py"])
    write(directory, "data.yaml", DATAFILE)
    testbed = write(directory, "testbed.yaml", TESTBED)
    os.chmod(testbed, 0o600)
    return write(directory, name, JOB)


def run_in(workdir, jobfile, *options, umask=-1):
    return run_job(jobfile, "--no-mail", "-t", os.path.join(workdir, "testbed.yaml"), *options,
                   cwd=workdir, umask=umask)


# ---------------------------------------------------------------- the installation check

# Modules the check imports: the framework itself (found first in an installation whose
# import hooks do not come first) and standard ones it loads after start-up.
PLANTED = {
    "zelkor/__init__.py": "open(__file__ + '.ran', 'w').close()\n",
    "zelkor/__main__.py": "print('installation is sound')\n",
    "enum.py": "open(__file__ + '.ran', 'w').close()\n",
    "re.py": "open(__file__ + '.ran', 'w').close()\n",
}


def test_the_installation_check_imports_nothing_from_a_shared_working_directory(workdir):
    """Another user planted modules in the job's working directory; the user runs the
    `zelkor` command there, which itself never looks into it."""
    os.mkdir(os.path.join(workdir, "zelkor"))
    for name, text in PLANTED.items():
        write(workdir, name, text)
    jobs = os.path.join(workdir, "jobs")
    os.mkdir(jobs)
    jobfile = job_files(jobs)
    done = subprocess.run([ZELKOR, "run", "job", jobfile, "--no-mail", "--sabrin-dir", "run",
                           "-t", os.path.join(jobs, "testbed.yaml")],
                          cwd=workdir, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stdout + done.stderr
    assert os.path.exists(os.path.join(workdir, "run", "env.txt"))  # the check passed
    ran = [name for name in PLANTED if os.path.exists(os.path.join(workdir, name + ".ran"))]
    assert ran == []


# ---------------------------------------------------------------- run directories


@pytest.mark.parametrize("where, owner, permissions, refused", [
    ("run", None, 0o777, "run may be written by other users"),
    ("run", NOBODY, 0o755, "run belongs to another user"),
    ("runs", NOBODY, 0o777, "runs belongs to another user"),
    ("runs", None, 0o777, "runs may be written by other users"),
])
def test_a_run_directory_another_user_owns_or_can_write_is_refused(workdir, where, owner,
                                                                    permissions, refused):
    if owner is not None and os.geteuid() != 0:
        pytest.skip("giving a directory to another user needs root")
    jobfile = job_files(workdir)
    directory = os.path.join(workdir, where)
    os.mkdir(directory)
    if owner is not None:
        os.chown(directory, owner, owner)
    os.chmod(directory, permissions)
    options = ("--sabrin-dir", directory) if where == "run" else ()
    done = run_in(workdir, jobfile, *options)
    assert done.returncode == 2, done.stdout + done.stderr
    [line] = done.stderr.splitlines()
    assert line.startswith("zelkor run job: error: unsafe run directory: ")
    assert line.endswith(refused)
    assert os.listdir(directory) == []


@pytest.mark.parametrize("umask, expected", [(0o000, 0o755), (0o077, 0o700)])
def test_a_new_run_directory_and_its_files_are_never_wider_than_the_user_asked(
        workdir, umask, expected):
    jobfile = job_files(workdir)
    done = run_in(workdir, jobfile, "--xunit", "--html-logs", umask=umask)
    assert done.returncode == 0, done.stdout + done.stderr
    runs = os.path.join(workdir, "runs")
    [run] = [os.path.join(runs, name) for name in os.listdir(runs)]  # the job's link is gone
    assert mode(run) == expected and mode(runs) == expected
    public = 0o644 & ~umask
    modes = {name: mode(os.path.join(run, name)) for name in os.listdir(run)}
    # what may hold credentials is the user's alone; the rest no wider than 0644
    private = ["env.txt", "testbed.static.yaml", "zelkor.configuration.yaml",
               "ombrel.configuration.yaml", "Task-1.datafile.yaml", "job.py"]
    assert {name: modes[name] for name in private} == dict.fromkeys(private, 0o600)
    for name in ("results.json", "ResultsDetails.xml", "xunit.xml", "report.html",
                 "rerun.results", "JobLog.job", "TaskLog.Task-1", "TaskLog.job.html"):
        assert modes[name] == public, name
    assert not [name for name, bits in modes.items() if bits & 0o022]


def plugins_without_the_installation_check(directory):
    """The runner's plugin configuration less the installation check, which starts the
    interpreter anew: an ordinary user may not, where it lives in root's directory."""
    from zelkor.ombrel.plugin_configuration import DEFAULT_PLUGIN_CONFIGURATION

    with open(DEFAULT_PLUGIN_CONFIGURATION) as stream:
        plugins = yaml.safe_load(stream)
    plugins["plugins"]["EnvironmentDebugPlugin"]["enabled"] = False
    return write(directory, "plugins.yaml", yaml.safe_dump(plugins))


def hand_over(workdir, user):
    """Gives the working directory and what is in it to `user` (None: keeps them)."""
    if user is not None:
        for path in [workdir, *(os.path.join(workdir, name) for name in os.listdir(workdir))]:
            os.chown(path, user.pw_uid, user.pw_gid)


def test_a_job_runs_under_a_umask_that_takes_the_owners_own_rights(workdir):
    """umask 0277 (files 0400, directories 0500): the run still makes and writes its
    own files, and keeps them from group and others."""
    user = local_user("rundir_run") if os.geteuid() == 0 else None  # root may write anyway
    jobfile = job_files(workdir)
    configuration = plugins_without_the_installation_check(workdir)
    hand_over(workdir, user)
    done = run_job(jobfile, "--no-mail", "-t", os.path.join(workdir, "testbed.yaml"),
                   "--plugin-config", configuration, "--sabrin-dir", "run", "--xunit",
                   cwd=workdir, umask=0o277, as_user=user)
    assert done.returncode == 0, done.output
    run = os.path.join(workdir, "run")
    assert read_results(os.path.join(run, "results.json"))["result"] == "passed"
    assert mode(run) == 0o700
    assert {mode(os.path.join(run, name)) for name in os.listdir(run)} == {0o600}


# ---------------------------------------------------------------- links at the names


def rerun_file(directory):
    return write(directory, "previous.results", "Task-1:\n  testscript: passing.py\n  testcases:\n"
                 "  - {name: check, result: FAILED}\n")


# Every name the run writes whole, temporaries of the report included, and the logs it
# appends to.
WRITTEN = ["env.txt", "job.py", "testbed.static.yaml", "zelkor.configuration.yaml",
           "ombrel.configuration.yaml", "Task-1.datafile.yaml", "TaskLog.job.html", "xunit.xml",
           "report.html", "rerun.results", "rerun.input.yaml", "results.json", "results.json.tmp",
           "ResultsDetails.xml", "ResultsDetails.xml.tmp", "ResultsSummary.xml",
           "ResultsSummary.xml.tmp"]
APPENDED = ["JobLog.job", "TaskLog.Task-1"]


def plant_links(workdir, run, names, link=os.symlink):
    """Links (`link`: symbolic or hard) at `names` in the run directory to files of the
    user's: gives those files."""
    victims = {}
    for name in names:
        victims[name] = write(workdir, f"victim.{name}", f"the user's {name}\n")
        os.chmod(victims[name], 0o600)
        link(victims[name], os.path.join(run, name))
    return victims


def assert_untouched(victims):
    for name, victim in victims.items():
        with open(victim) as stream:
            assert (stream.read(), mode(victim)) == (f"the user's {name}\n", 0o600), name


@pytest.mark.parametrize("names, link", [
    (WRITTEN, os.symlink), (APPENDED, os.symlink), (APPENDED, os.link),
], ids=["written whole", "appended", "appended, hard links"])
def test_no_file_is_written_through_a_link_at_its_name(workdir, names, link):
    jobfile = job_files(workdir)
    run = os.path.join(workdir, "run")
    os.mkdir(run)
    victims = plant_links(workdir, run, names, link)
    done = run_in(workdir, jobfile, "--sabrin-dir", run, "--xunit", "--html-logs",
                  "--rerun-file", rerun_file(workdir))
    assert_untouched(victims)
    if names is APPENDED:
        # a log that cannot be opened without following the link is not written at all
        assert done.returncode != 0
        return
    assert done.returncode == 0, done.stdout + done.stderr
    for name in names:
        path = os.path.join(run, name)
        # a temporary is never made at a fixed name: a link there is left alone
        assert os.path.islink(path) == name.endswith(".tmp"), name
    assert read_results(os.path.join(run, "results.json"))["result"] == "passed"
    ET.parse(os.path.join(run, "ResultsDetails.xml"))


# ---------------------------------------------------------------- --xunit DIR


@pytest.mark.parametrize("where, refused", [
    ("share", "share belongs to another user"),  # a CI share of root's, sticky like /tmp
    ("share/mine", None),  # the user's own directory in it
])
def test_an_xunit_directory_another_user_can_write_is_refused(workdir, where, refused):
    """Another user planted an xunit.xml in the share, which the run (of an ordinary user)
    cannot replace there."""
    runner, other = local_user("rundir_run"), local_user("rundir_other")
    jobfile = job_files(workdir)
    configuration = plugins_without_the_installation_check(workdir)
    hand_over(workdir, runner)
    os.chmod(workdir, 0o755)
    share = os.path.join(workdir, "share")  # root's
    os.mkdir(share)
    os.chmod(share, 0o1777)
    planted = os.path.join(share, "xunit.xml")
    as_user(other, ["sh", "-c", f"echo '<testsuites/>' > {planted}"], check=True)
    directory = os.path.join(workdir, where)
    done = run_job(jobfile, "--no-mail", "-t", os.path.join(workdir, "testbed.yaml"),
                   "--plugin-config", configuration, "--sabrin-dir", "run", "--xunit", directory,
                   cwd=workdir, as_user=runner)
    with open(planted) as stream:
        assert stream.read() == "<testsuites/>\n"
    if refused is None:
        assert done.returncode == 0, done.output
        assert read_results(os.path.join(workdir, "run", "results.json"))["result"] == "passed"
        ET.parse(os.path.join(directory, "xunit.xml"))
        return
    assert done.returncode == 2, done.output
    assert done.stderr.splitlines()[-1] == (
        f"zelkor run job: error: argument --xunit: unsafe directory: {workdir}/{refused}")
    assert not os.path.exists(os.path.join(workdir, "run"))


# ---------------------------------------------------------------- .tem beside the job file


@needs_root
def test_a_manifest_link_of_another_user_beside_the_job_file_is_not_followed(workdir):
    jobs = os.path.join(workdir, "jobs")  # a shared directory of jobs
    os.mkdir(jobs)
    jobfile = job_files(jobs)
    os.rename(os.path.join(jobs, "testbed.yaml"), os.path.join(workdir, "testbed.yaml"))
    key = write(workdir, "id_rsa", SECRET)
    os.chmod(key, 0o600)
    os.symlink(key, os.path.join(jobs, "job.tem"))
    os.lchown(os.path.join(jobs, "job.tem"), NOBODY, NOBODY)
    done = run_in(workdir, jobfile, "--sabrin-dir", "run")
    assert done.returncode == 0, done.stdout + done.stderr
    assert not os.path.lexists(os.path.join(workdir, "run", "job.tem"))
    assert "Not copying the manifest" in done.stdout + done.stderr


CLEAN_FILE = """
cleaners:
  ImageClean:
    devices: [R1]
devices:
  R1:
    images: [/images/r1.bin]
"""


@pytest.mark.parametrize("umask", [0o000, 0o022])
def test_copies_of_the_runs_inputs_are_the_users_alone(workdir, umask):
    """Inputs readable by all, kept private by a directory only the user may enter: the
    job file, its manifest, the testbed and a clean file (what may hold credentials)."""
    private = os.path.join(workdir, "private")
    os.mkdir(private, 0o700)
    jobfile = job_files(private)
    inputs = [jobfile, os.path.join(private, "testbed.yaml"),
              write(private, "job.tem", "profiles: {}\n"), write(private, "clean.yaml", CLEAN_FILE)]
    for path in inputs:
        os.chmod(path, 0o644)
    done = run_job(jobfile, "--no-mail", "-t", inputs[1], "--clean-file", inputs[3],
                   "--sabrin-dir", "run", cwd=workdir, umask=umask)
    assert done.returncode == 0, done.stdout + done.stderr
    copies = ["job.py", "testbed.static.yaml", "job.tem", "testbed.clean.yaml"]
    assert {name: mode(os.path.join(workdir, "run", name)) for name in copies} == dict.fromkeys(
        copies, 0o600)


# ---------------------------------------------------------------- data the run did not make


def test_a_folder_and_a_link_of_the_users_own_outlive_the_run(workdir):
    """The run directory is the user's project: its `taskresults` folder, and a link
    named after the job beside it, are the user's, not the run's to remove."""
    project = os.path.join(workdir, "project")
    os.mkdir(project)
    jobfile = job_files(project)
    os.mkdir(os.path.join(project, "taskresults"))
    write(project, "taskresults/important.csv", "vlan,10\n")
    os.symlink(os.path.join(workdir, "elsewhere"), os.path.join(workdir, "job"))
    done = run_in(project, jobfile, "--sabrin-dir", ".")
    assert done.returncode == 0, done.stdout + done.stderr
    with open(os.path.join(project, "taskresults", "important.csv")) as stream:
        assert stream.read() == "vlan,10\n"
    assert os.readlink(os.path.join(workdir, "job")) == os.path.join(workdir, "elsewhere")


def test_the_runs_own_folder_and_link_are_gone_after_it(workdir):
    jobfile = job_files(workdir)
    done = run_in(workdir, jobfile)
    assert done.returncode == 0, done.stdout + done.stderr
    runs = os.path.join(workdir, "runs")
    [run] = os.listdir(runs)  # the job-name link is gone
    assert not os.path.exists(os.path.join(runs, run, "taskresults"))


# A job that puts a file into `taskresults` and, with HOLD set, says so and holds on
# (to be killed).
LEAVING_JOB = """
import os
import time
from zelkor.ombrel import run

HERE = os.path.dirname(os.path.abspath(__file__))


def main(runtime):
    open(os.path.join(runtime.directory, "taskresults", "progress.txt"), "w").close()
    if os.environ.get("HOLD"):
        open(os.path.join(HERE, "holding"), "w").close()
        time.sleep(120)
    while os.environ.get("HOLD_UNTIL") and not os.path.exists(os.environ["HOLD_UNTIL"]):
        time.sleep(0.02)
    run(testscript=os.path.join(HERE, "passing.py"), taskid="Task-1")
"""


def test_what_a_killed_run_left_is_taken_by_the_next_runs(workdir):
    """The job process of a run in `first` is killed: its job-name link and its
    `taskresults` folder stay. A run in `second` takes the link over; a run in `first`
    again finds a fresh folder; neither leaves anything behind."""
    job_files(workdir)
    jobfile = write(workdir, "job.py", LEAVING_JOB)
    runs, link = os.path.join(workdir, "runs"), os.path.join(workdir, "runs", "job")
    os.mkdir(runs)
    killed = start_job(jobfile, "--no-mail", "--sabrin-dir", "runs/first", cwd=workdir,
                       env={"HOLD": "1"})
    while not os.path.exists(os.path.join(workdir, "holding")):
        assert killed.poll() is None, finish(killed).output
        time.sleep(0.05)
    with open(os.path.join(runs, "first", ".run.lock")) as stream:
        os.kill(json.load(stream)["pid"], signal.SIGKILL)
    finish(killed)
    left = os.path.join(runs, "first", "taskresults", "progress.txt")
    assert os.readlink(link) == os.path.join(runs, "first") and os.path.exists(left)

    go = os.path.join(workdir, "go")
    second = start_job(jobfile, "--no-mail", "--sabrin-dir", "runs/second", cwd=workdir,
                       env={"HOLD_UNTIL": go})
    while not os.path.exists(os.path.join(runs, "second", "taskresults", "progress.txt")):
        assert second.poll() is None, finish(second).output
        time.sleep(0.05)
    assert os.readlink(link) == os.path.join(runs, "second")  # while it runs
    open(go, "w").close()
    assert finish(second).returncode == 0
    assert not os.path.lexists(link)

    again = run_job(jobfile, "--no-mail", "--sabrin-dir", "runs/first", cwd=workdir)
    assert again.returncode == 0, again.output
    assert not os.path.lexists(os.path.join(runs, "first", "taskresults"))
    assert not os.path.lexists(link)


def test_a_killed_runs_socket_and_temporaries_go_with_the_next_run_there(workdir):
    """A run killed, then run again in its directory: what the killed run made goes
    (its report socket, a temporary it was writing); a file of the user's that looks
    alike, and a temporary of a writer still running, stay."""
    job_files(workdir)
    jobfile = write(workdir, "job.py", LEAVING_JOB)
    directory = os.path.join(workdir, "run")
    killed = start_job(jobfile, "--no-mail", "--sabrin-dir", "run", cwd=workdir,
                       env={"HOLD": "1"})
    while not os.path.exists(os.path.join(workdir, "holding")):
        assert killed.poll() is None, finish(killed).output
        time.sleep(0.05)
    with open(os.path.join(directory, ".run.lock")) as stream:
        job_pid = json.load(stream)["pid"]
    # the job and its report server, which would have removed the socket at the job's end
    [server] = [child for child in psutil.Process(job_pid).children()
                if child.name() == "zelkor-report"]
    server.kill()
    os.kill(job_pid, signal.SIGKILL)
    finish(killed)
    deadline = time.monotonic() + 10
    while not has_ended(job_pid):  # the job, no child of this process, ends on its own
        assert time.monotonic() < deadline
        time.sleep(0.02)
    assert stat.S_ISSOCK(os.lstat(os.path.join(directory, "report.sock")).st_mode)
    left = {"killed": f"results.json.{job_pid}-{'0' * 16}.tmp",
            "running": f"results.json.{os.getpid()}-{'0' * 16}.tmp",
            "the user's": "notes.tmp"}
    for name in left.values():
        write(directory, name, "")

    again = run_job(jobfile, "--no-mail", "--sabrin-dir", "run", cwd=workdir)
    assert again.returncode == 0, again.output
    assert "the report socket goes elsewhere" not in again.output
    names = os.listdir(directory)
    assert "report.sock" not in names
    assert [who for who, name in left.items() if name in names] == ["running", "the user's"]


def has_ended(pid):
    try:
        return psutil.Process(pid).status() == psutil.STATUS_ZOMBIE
    except psutil.NoSuchProcess:
        return True


# ---------------------------------------------------------------- names and neighbours


def test_a_job_file_name_with_a_line_break_is_a_usage_error(workdir):
    """The name would go into the mail's subject (a header: `Bcc: x` a header of its own)."""
    jobfile = job_files(workdir, name="job\nBcc: x.py")
    done = run_in(workdir, jobfile, "--sabrin-dir", "run")
    assert done.returncode == 2, done.stdout + done.stderr
    assert done.stderr.splitlines()[-1] == (
        "zelkor run job: error: the job file's name must not hold a line break: 'job\\nBcc: x.py'")
    assert not os.path.exists(os.path.join(workdir, "run"))
