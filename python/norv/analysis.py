"""Unit networks as points: projection onto a few axes, and the two groups compared on them."""
from __future__ import annotations

# The checks the analysis modules share live in norv._checks; these names
# stay here for code that still reads them from this module.
from norv._checks import group_labels as _group_labels  # noqa: F401
from norv._checks import is_frame as _is_frame  # noqa: F401
from norv._checks import network_matrix as _network_matrix  # noqa: F401
from norv._checks import two_groups as _two_groups  # noqa: F401
from norv._validation import pandas as _pandas  # noqa: F401

from norv._trajectories import group_trajectories
from norv._projection import GROUP_AXIS, ProjectionResult, mean_networks, project
# compare_groups lives with the inference it reports.
from norv._comparison import compare_groups

__all__ = ["ProjectionResult", "project", "compare_groups", "mean_networks", "group_trajectories"]
