"""Types of the compiled module zelkor.ombrel.manifest.holdane (src/ombrel/manifest/holdane.cpp)."""

from typing import Any

SCRIPT_DEFAULTS: dict[str, str]
def update_runtime_ixia(runtime): ...
# The job's exit status, or the path of the job description a dry run saved.
def main(profile: Any, manifest: Any, manifest_file: str, cli_args: list[str]) -> int | str: ...
