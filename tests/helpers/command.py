"""The `zelkor` command of the installation under test, as its users call it: the
program beside the interpreter (the Makefile installs both into one environment)."""

import os
import sys

ZELKOR = os.path.join(os.path.dirname(sys.executable), "zelkor")
