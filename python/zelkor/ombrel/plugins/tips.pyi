"""Types of the compiled module zelkor.ombrel.plugins.tips (src/ombrel/plugins/tips.cpp)."""

from re import Pattern
from zelkor.ombrel.plugins.bases import BasePlugin

tips_regex: Pattern
TIPS: dict

class TipsPlugin(BasePlugin):
    def post_job(self, job): ...
    def print_tip(self): ...
