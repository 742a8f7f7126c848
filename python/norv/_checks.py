"""Checks shared by the analysis, the figures and the command: the networks
(or points) as a finite matrix, and one group label per unit.

The same mistake gets the same named error wherever it is made: a column
that is not numeric is a TypeError, as in numpy and pandas; a missing label
(None, NaN, NaT, pd.NA) is a ValueError naming the unit.
"""
from __future__ import annotations

from typing import Any

import numpy as np

from ._validation import FloatArray, as_float_array, describe, loaded_pandas, pandas


def is_frame(value: object) -> bool:
    """Whether `value` is a DataFrame (without importing pandas)."""
    pd = loaded_pandas()
    return pd is not None and isinstance(value, pd.DataFrame)


def network_matrix(networks: Any, name: str = "networks") -> FloatArray:
    """The networks as a finite float64 matrix, refusing what would give a quiet wrong answer."""
    if is_frame(networks):
        for column, dtype in networks.dtypes.items():
            if getattr(dtype, "kind", "O") not in "biuf":
                raise TypeError(f"{name}: column {column!r} is not numeric (dtype {dtype})")
    matrix = as_float_array(networks, name, ndim=2, what="(units × connections)")
    if matrix.shape[0] == 0 or matrix.shape[1] == 0:
        raise ValueError(f"{name} must have at least one unit and one connection, "
                         f"got {describe(networks)}")
    bad = ~np.isfinite(matrix)
    if bad.any():
        row, col = np.argwhere(bad)[0]
        where = (f"unit {networks.index[row]!r}, connection {networks.columns[col]!r}"
                 if is_frame(networks) else f"row {row}, column {col}")
        raise ValueError(f"{name} must hold finite numbers, got {matrix[row, col]} at {where}")
    return matrix


def group_labels(groups: Any, networks: Any, n_units: int, name: str = "groups") -> np.ndarray:
    """One group label per unit, from an index level name or a sequence of labels."""
    # A string (or another scalar) names an index level; anything sized is labels.
    if isinstance(groups, str) or not (hasattr(groups, "__len__") or hasattr(groups, "__array__")):
        if not is_frame(networks) or groups not in networks.index.names:
            levels = list(networks.index.names) if is_frame(networks) else []
            raise ValueError(f"{name}: {groups!r} is not an index level of networks"
                             + (f" (levels: {levels})" if levels else
                                " (networks has no labelled index; pass one label per unit)"))
        labels = np.asarray(networks.index.get_level_values(groups), dtype=object)
    else:
        pd = loaded_pandas()
        if pd is not None and isinstance(groups, pd.Series) and is_frame(networks) \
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
    # Missing of any kind: None, float or numpy NaN, NaT of numpy or pandas, pd.NA.
    missing = np.flatnonzero(np.asarray(pandas().isna(labels), dtype=bool))
    if len(missing):
        at = int(missing[0])
        unit = repr(networks.index[at]) if is_frame(networks) and len(networks) == len(labels) \
            else f"at position {at}"
        raise ValueError(f"{name}: every unit needs a group, got a missing label "
                         f"({labels[at]!r}) for unit {unit}")
    return labels


def two_groups(labels: np.ndarray, name: str = "groups") -> tuple[Any, Any]:
    """The two group names among `labels`, sorted where they sort."""
    found = list(dict.fromkeys(labels.tolist()))
    try:
        found = sorted(found)
    except TypeError:
        pass  # labels that do not sort keep their order of appearance
    if len(found) != 2:
        raise ValueError(f"{name} must name exactly two groups, got {len(found)}: "
                         + ", ".join(repr(g) for g in found[:6]) + (", ..." if len(found) > 6 else ""))
    return found[0], found[1]
