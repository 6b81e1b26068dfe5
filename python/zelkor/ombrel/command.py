"""``zelkor run job``: its stop requests are recorded from the command's first moment.

The runner's modules take a while to load; a Ctrl+C meanwhile is a request that the
run acts on once it can (``zelkor.ombrel.entry``), not an error in the middle of a
module's initialisation.
"""

from __future__ import annotations

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Sequence


def main(argv: Sequence[str]) -> int:
    from zelkor.utils import sig_handlers

    sig_handlers.install_stop_handlers()
    from zelkor.ombrel import entry

    return entry.main(argv)
