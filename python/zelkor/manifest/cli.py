"""``zelkor run manifest MANIFEST [--profile NAME] [OPTIONS] [-- ARGS...]``.

Runs the job that a profile of a YAML manifest describes and exits with the job's
status. Options other than ``--profile`` before ``--`` override the script's named
arguments; the arguments after ``--`` are appended to its command line as they are.
"""

from __future__ import annotations

import sys

from zelkor.manifest import messages
from zelkor.manifest.manifest import parse_cli_args
from zelkor.utils.yaml import load as yaml_load

TYPE_CHECKING = False
if TYPE_CHECKING:
    import argparse
    from collections.abc import Mapping, Sequence
    from typing import Any

DEFAULT_PROFILE = "default"
PROG = "zelkor run manifest"
PROFILE_OPTION = "--profile"


def build_parser() -> argparse.ArgumentParser:
    import argparse

    parser = argparse.ArgumentParser(
        prog=PROG,
        usage="%(prog)s MANIFEST [--profile NAME] [--OPTION VALUE ...] [-- ARGS...]",
        description="Run the job that a manifest profile describes.",
        epilog="--OPTION VALUE: an option of the job's command, before any '--'; it "
        "replaces the manifest's and the profile's argument of that name "
        "(--testbed-file tb.yaml). -- ARGS...: the words after '--' follow on the "
        "job's command line, each as one argument.",
        allow_abbrev=False,  # a script option that begins like --profile is the script's
    )
    parser.add_argument("manifest", metavar="MANIFEST", help="the manifest file (YAML)")
    parser.add_argument(
        PROFILE_OPTION,
        metavar="NAME",
        help="the profile under the manifest's 'profiles' (default: 'default', "
        "or no profile when the manifest has none by that name)",
    )
    return parser


def read_arguments(items: Sequence[str]) -> tuple[str, str | None, list[str]] | None:
    """(manifest, profile, the script's options) as the parser reads `items`, for the
    usual command lines: the manifest, `--profile NAME` or `--profile=NAME`, and the
    script's `--name` options and their values. None for any other command line, which
    the parser reads, giving its help or its error."""
    manifest, profile, script_options = None, None, []
    index = 0
    while index < len(items):
        item = items[index]
        if item == PROFILE_OPTION:
            if index + 1 == len(items) or items[index + 1].startswith("-"):
                return None
            profile = items[index + 1]
            index += 1
        elif item.startswith(PROFILE_OPTION + "="):
            profile = item[len(PROFILE_OPTION) + 1:]
        elif item.startswith("-"):
            # a single dash may join an option to its value or be a number; a space
            # makes an item positional; --help is the parser's
            if not item.startswith("--") or " " in item or item.split("=", 1)[0] == "--help":
                return None
            script_options.append(item)
        elif manifest is None:
            manifest = item
        else:
            script_options.append(item)
        index += 1
    if manifest is None:
        return None
    return manifest, profile, script_options


class ManifestError(Exception):
    """A manifest or command line that cannot be run; the text names the problem."""


def yaml_error() -> type[Exception]:
    # PyYAML is imported only where a manifest is more than the compiled reader takes,
    # and that is where its errors can come from.
    import yaml

    return yaml.YAMLError


def load_manifest(path: str) -> dict[str, Any]:
    try:
        with open(path, encoding="utf-8") as stream:
            manifest = yaml_load(stream)
    except OSError as error:
        raise ManifestError(f"cannot read manifest: {error}") from None
    except UnicodeDecodeError as error:
        raise ManifestError(f"manifest {path} is not UTF-8 text: {error.reason}") from None
    except yaml_error() as error:
        mark = getattr(error, "problem_mark", None)
        where = f" (line {mark.line + 1}, column {mark.column + 1})" if mark else ""
        problem = getattr(error, "problem", None) or str(error).splitlines()[0]
        raise ManifestError(f"manifest {path} is not valid YAML: {problem}{where}") from None
    manifest = {} if manifest is None else manifest
    if not isinstance(manifest, dict):
        raise ManifestError(f"manifest {path} is not a mapping")
    return manifest


def mapping_entry(container: Mapping[str, Any], key: str, what: str,
                  default: dict[str, Any]) -> dict[str, Any]:
    """container[key], which must be a mapping when present (None: `default`)."""
    value = container.get(key)
    if value is None:
        return default
    if not isinstance(value, dict):
        raise ManifestError(f"{what} must be a mapping, not {type(value).__name__}")
    return value


def select_profile(manifest: Mapping[str, Any], name: str | None, path: str) -> dict[str, Any]:
    """The named profile of the manifest; without a name, 'default' or an empty one."""
    profiles = mapping_entry(manifest, "profiles", "'profiles'", {})
    if name is None:
        name = DEFAULT_PROFILE
        if name not in profiles:
            return {}
    elif name not in profiles:
        raise ManifestError(f"profile {name!r} not found in manifest {path}")
    return mapping_entry(profiles, name, f"profile {name!r}", {})


def check_runtime(manifest: Mapping[str, Any], profile: Mapping[str, Any]) -> dict[str, Any]:
    """The runtime section that the profile selects, which must be one the job can run
    with ({} when the manifest has none by that name)."""
    runtimes = mapping_entry(manifest, "runtimes", "'runtimes'", {})
    name = profile.get("runtime", "system")
    if name not in runtimes:
        return {}
    what = f"runtime {name!r}"
    section = runtimes[name]
    if not isinstance(section, dict):
        raise ManifestError(f"{what} must be a mapping, not "
                            f"{'an empty entry' if section is None else type(section).__name__}")
    mapping_entry(section, "environment", f"'environment' of {what}", {})
    ixia = section.get("ixia")
    if ixia and not isinstance(ixia, dict):
        raise ManifestError(f"'ixia' of {what} must be a mapping, not {type(ixia).__name__}")
    return section


def check_job_json(manifest: Mapping[str, Any]) -> None:
    path = manifest.get("SAVE_JOB_JSON")
    if path and not isinstance(path, str):
        raise ManifestError(f"SAVE_JOB_JSON must be a file path, not {path!r}")


def main(argv: Sequence[str]) -> int:
    argv = list(argv)
    separator = argv.index("--") if "--" in argv else len(argv)
    arguments = read_arguments(argv[:separator])
    if arguments is None:
        options, script_options = build_parser().parse_known_args(argv[:separator])
        arguments = options.manifest, options.profile, script_options
    manifest_file, profile_name, script_options = arguments
    try:
        manifest = load_manifest(manifest_file)
        profile = select_profile(manifest, profile_name, manifest_file)
        runtime = check_runtime(manifest, profile)
        check_job_json(manifest)
        try:
            parse_cli_args(script_options)
        except ValueError as error:
            raise ManifestError(str(error)) from None
    except ManifestError as error:
        print(f"{PROG}: error: {error}", file=sys.stderr)
        return 2

    from zelkor.ombrel.manifest import _sentrel, holdane

    if runtime.get("ixia"):
        # the IXIA set-up imports the library packages, whose own messages the
        # command's logging configuration shows too
        messages.configure_logging()
    else:
        messages.install(holdane, _sentrel)
    result = holdane.main(profile, manifest, manifest_file, script_options + argv[separator:])
    if isinstance(result, str):
        return 0
    return result if result >= 0 else 128 - result
