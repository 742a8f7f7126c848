"""Unit networks as points: projection onto a few axes, and the two groups compared on them."""
from __future__ import annotations

import sys
from typing import Any

import numpy as np

import _norv
from norv._trajectories import group_trajectories
from norv._validation import FloatArray, as_float_array, check_bool, check_int, check_real, describe

__all__ = ["ProjectionResult", "project", "compare_groups", "mean_networks", "group_trajectories"]

def _pandas() -> Any:
    try:
        import pandas as pd
    except ImportError:  # pragma: no cover - the test environment has pandas
        raise ImportError("this function returns a pandas DataFrame: pip install pandas") from None
    return pd


def _is_frame(value: object) -> bool:
    pd = sys.modules.get("pandas")
    return pd is not None and isinstance(value, pd.DataFrame)


def _network_matrix(networks: Any, name: str = "networks") -> FloatArray:
    """The networks as a finite float64 matrix, refusing what would give a quiet wrong answer."""
    if _is_frame(networks):
        for column, dtype in networks.dtypes.items():
            if getattr(dtype, "kind", "O") not in "biuf":
                raise ValueError(f"{name}: column {column!r} is not numeric (dtype {dtype})")
    matrix = as_float_array(networks, name, ndim=2, what="(units × connections)")
    if matrix.shape[0] == 0 or matrix.shape[1] == 0:
        raise ValueError(f"{name} must have at least one unit and one connection, "
                         f"got {describe(networks)}")
    bad = ~np.isfinite(matrix)
    if bad.any():
        row, col = np.argwhere(bad)[0]
        where = (f"unit {networks.index[row]!r}, connection {networks.columns[col]!r}"
                 if _is_frame(networks) else f"row {row}, column {col}")
        raise ValueError(f"{name} must hold finite numbers, got {matrix[row, col]} at {where}")
    return matrix


def _group_labels(groups: Any, networks: Any, n_units: int, name: str = "groups") -> np.ndarray:
    """One group label per unit, from an index level name or a sequence of labels."""
    # A string (or another scalar) names an index level; anything sized is labels.
    if isinstance(groups, str) or not (hasattr(groups, "__len__") or hasattr(groups, "__array__")):
        if not _is_frame(networks) or groups not in networks.index.names:
            levels = list(networks.index.names) if _is_frame(networks) else []
            raise ValueError(f"{name}: {groups!r} is not an index level of networks"
                             + (f" (levels: {levels})" if levels else
                                " (networks has no labelled index; pass one label per unit)"))
        labels = np.asarray(networks.index.get_level_values(groups), dtype=object)
    else:
        pd = sys.modules.get("pandas")
        if pd is not None and isinstance(groups, pd.Series) and _is_frame(networks) \
                and not groups.index.equals(networks.index):
            if set(groups.index) != set(networks.index):
                raise ValueError(f"{name}: a Series must be indexed by the units of networks")
            groups = groups.reindex(networks.index)
        labels = np.asarray(groups, dtype=object)
        if labels.ndim != 1:
            raise ValueError(f"{name} must be an index level name or one label per unit, "
                             f"got {describe(groups)}")
        if len(labels) != n_units:
            raise ValueError(f"{name} must have one label per unit ({n_units}), got {len(labels)}")
    for label in labels:
        if label is None or (isinstance(label, float) and np.isnan(label)):
            raise ValueError(f"{name}: every unit needs a group, got a missing label")
    return labels


def _two_groups(labels: np.ndarray, name: str = "groups") -> tuple[Any, Any]:
    found = list(dict.fromkeys(labels.tolist()))
    try:
        found = sorted(found)
    except TypeError:
        pass  # labels that do not sort keep their order of appearance
    if len(found) != 2:
        raise ValueError(f"{name} must name exactly two groups, got {len(found)}: "
                         + ", ".join(repr(g) for g in found[:6]) + (", ..." if len(found) > 6 else ""))
    return found[0], found[1]


# The projection lives in its own module and reads the helpers above.
from norv._projection import GROUP_AXIS, ProjectionResult, mean_networks, project  # noqa: E402

# compare_groups lives with the inference it reports; imported last, since it uses the above.
from norv._comparison import compare_groups  # noqa: E402
