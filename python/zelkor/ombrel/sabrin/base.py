"""The run-information object: the directory that holds a run's files."""

from __future__ import annotations

import os

from zelkor.utils.files import RunDirectoryError, failure_reason, make_run_directory

TYPE_CHECKING = False
if TYPE_CHECKING:
    import argparse

    from zelkor.ombrel.main import OmbrelRuntime

RUNS_DIRECTORY = "runs"


class Sabrin:
    """The run's run-information directory, held by the runtime as ``runtime.sabrin``.

    ``sabrin_dir`` is the directory named on the command line (made when missing) or
    a new one under ``./runs/`` named after the job and the time: the user's alone,
    or `UnsafeDirectoryError` (see `zelkor.utils.files.make_run_directory`);
    `RunDirectoryError` when it cannot be made. This runner makes
    no archive of the run: ``archive_file`` is None, ``no_archive`` is true and
    ``archive_dir`` only records the directory it was given.
    """

    @classmethod
    def configure_parser(cls, parser: argparse.ArgumentParser,
                         legacy_cli: bool = True) -> argparse._ArgumentGroup:
        """Adds the run-information options to the group "Run Information"; returns it."""
        group = parser.add_argument_group("Run Information")
        group.add_argument(
            "-sabrin_dir" if legacy_cli else "--sabrin-dir",
            dest="sabrin_dir",
            type=str,
            metavar="DIR",
            default=None,
            help="directory for the run's files (default: a new directory under "
            "./runs/ named after the job and the time)",
        )
        group.add_argument(
            "-archive_dir" if legacy_cli else "--archive-dir",
            dest="archive_dir",
            type=str,
            metavar="DIR",
            default=None,
            help="directory meant for the run's archive (recorded only: this runner "
            "makes no archive)",
        )
        return group

    def __init__(self, runtime: OmbrelRuntime, archive_dir: str | None = None,
                 sabrin_dir: str | None = None) -> None:
        self.runtime = runtime
        self.archive_dir = archive_dir
        self.archive_file = None
        self.no_archive = True
        directory = sabrin_dir or runtime.args.sabrin_dir
        if directory:
            self.sabrin_dir = os.path.abspath(directory)
        else:
            job = runtime.job
            self.sabrin_dir = os.path.abspath(
                os.path.join(RUNS_DIRECTORY, job.generate_uid(job.file))
            )
        try:
            make_run_directory(self.sabrin_dir, exist_ok=bool(directory))
        except OSError as error:
            raise RunDirectoryError(f"run directory {self.sabrin_dir} cannot be made: "
                                    f"{failure_reason(error, self.sabrin_dir)}") from None

    def cleanup(self) -> None:
        """Nothing to remove: the run's files stay where they were written."""
