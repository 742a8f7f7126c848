"""The example dataset shipped with norv."""
from __future__ import annotations

from importlib import resources
from typing import Any

__all__ = ["load_example", "EXAMPLE_COLUMNS"]

#: How the columns of the example lines are used: the arguments of
#: :func:`unit_networks` and the group and time columns.
EXAMPLE_COLUMNS: dict[str, Any] = {
    "units": ["condition", "student"],
    "conversations": ["team", "session"],
    "codes": ["Data", "Claim", "Evidence", "Question", "Plan", "Tool", "Constraint", "Reflection"],
    "groups": "condition",
    "time": "session",
}


def load_example() -> Any:
    """The example lines: a simulated study of 12 teams in two conditions.

    12 teams of 4 students, 6 teams "control" and 6 "coached", talk in 6
    sessions each; every session of a team is one conversation of about 40
    coded lines, 2,884 lines in all. Columns: ``team``, ``condition``,
    ``session``, ``line``, ``student`` and the 8 codes (0 or 1). The coached
    teams increasingly link Evidence with Claim and Constraint with Plan.
    ``examples/make_example_data.py`` in the repository simulates it.

    Returns
    -------
    DataFrame, one row per line. :data:`EXAMPLE_COLUMNS` says which columns
    are units, conversations, codes, groups and time.
    """
    import pandas as pd

    with resources.files("norv").joinpath("data", "example_lines.csv").open("rb") as f:
        return pd.read_csv(f)
