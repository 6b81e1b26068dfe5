"""The framework's test-script engine.

A task hands it a test script: ``Main().run(testable=<path>, reporter=MVReporter(...))``
runs the script's common setup, testcases and common cleanup and returns its result.
"""

from zelkor.morvit.main import Main
from zelkor.morvit.reporter import MVReporter
from zelkor.morvit.sections import CommonCleanup, CommonSetup, Testcase, cleanup, setup, subsection, test

__all__ = ["CommonCleanup", "CommonSetup", "MVReporter", "Main", "Testcase", "cleanup", "setup",
           "subsection", "test"]
