"""Types of the compiled module zelkor.utils._report_text (src/utils/_report_text.cpp)."""

from typing import Any

# The texts (results.json, ResultsDetails.xml) of a report context that holds nothing,
# at `depth` in the XML; None for a context of a shape it leaves to the report's writer.
def leaf_section(context: Any, parent_fullid: str | None, depth: int) -> tuple[str, str] | None: ...

# The texts of a list of such contexts (the JSON texts parted by commas); None when it
# leaves any of them to the report's writer.
def leaf_sections(contexts: list[Any], parent_fullid: str | None, depth: int) -> tuple[str, str] | None: ...

# What it reads the report with: the result type, the log slice type, the slot names.
SHAPES: tuple[type, type, tuple[str, ...]]
