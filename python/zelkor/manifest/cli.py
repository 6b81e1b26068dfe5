"""``zelkor run manifest MANIFEST [--profile NAME] [OPTIONS] [-- ARGS...]``.

Runs the job that a profile of a YAML manifest describes and exits with the job's
status. Options other than ``--profile`` before ``--`` override the script's named
arguments; the arguments after ``--`` are appended to its command line as they are.
"""

import argparse
import logging
import sys

from zelkor.utils.yaml import load as yaml_load

DEFAULT_PROFILE = "default"


def build_parser():
    parser = argparse.ArgumentParser(
        prog="zelkor run manifest",
        description="Run the job that a manifest profile describes.",
        allow_abbrev=False,  # a script option that begins like --profile is the script's
    )
    parser.add_argument("manifest", help="the manifest file (YAML)")
    parser.add_argument(
        "--profile",
        help="the profile under the manifest's 'profiles' (default: 'default', "
        "or no profile when the manifest has none by that name)",
    )
    return parser


def select_profile(manifest, name):
    """The named profile of the manifest; without a name, 'default' or an empty one."""
    profiles = manifest.get("profiles") or {}
    if name is None:
        return profiles.get(DEFAULT_PROFILE) or {}
    if name not in profiles:
        raise KeyError(name)
    return profiles[name] or {}


def main(argv):
    argv = list(argv)
    separator = argv.index("--") if "--" in argv else len(argv)
    parser = build_parser()
    options, script_options = parser.parse_known_args(argv[:separator])
    try:
        with open(options.manifest, encoding="utf-8") as stream:
            manifest = yaml_load(stream) or {}
    except OSError as error:
        parser.error(f"cannot read manifest: {error}")
    if not isinstance(manifest, dict):
        parser.error(f"manifest {options.manifest} is not a mapping")
    try:
        profile = select_profile(manifest, options.profile)
    except KeyError:
        parser.error(f"profile {options.profile!r} not found in manifest {options.manifest}")

    from zelkor.ombrel.manifest import holdane

    logging.basicConfig(level=logging.INFO, format="%(message)s", stream=sys.stderr)
    result = holdane.main(profile, manifest, options.manifest, script_options + argv[separator:])
    if isinstance(result, str):
        return 0
    return result if result >= 0 else 128 - result
