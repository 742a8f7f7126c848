"""Unit networks as points: projection onto a few axes, and the two groups compared on them."""
from __future__ import annotations

from typing import Any

import numpy as np

import _norv
from norv._checks import group_labels as _group_labels
from norv._checks import is_frame as _is_frame
from norv._checks import network_matrix as _network_matrix
from norv._checks import two_groups as _two_groups
from norv._trajectories import group_trajectories
from norv._validation import FloatArray, as_float_array, check_bool, check_int, check_real, describe
from norv._validation import pandas as _pandas

__all__ = ["ProjectionResult", "project", "compare_groups", "mean_networks", "group_trajectories"]


# The projection lives in its own module.
from norv._projection import GROUP_AXIS, ProjectionResult, mean_networks, project  # noqa: E402

# compare_groups lives with the inference it reports; imported last, since it uses the above.
from norv._comparison import compare_groups  # noqa: E402
