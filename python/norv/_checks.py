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


ARROW = " -> "


def directed_codes(labels: Any, name: str = "networks") -> tuple[list[str], np.ndarray] | None:
    """The codes of directed connection labels ``"i -> j"`` (in order of first
    appearance) and each label's (source, target) code positions (labels × 2);
    None when no label is directed.

    Directed labels must name every ordered pair of two different codes once,
    in any order; labels that mix directed and other connections, or that
    are not one code, the arrow and another code, are a ValueError naming one.
    """
    labels = [] if labels is None else list(labels)
    arrows = [isinstance(label, str) and ARROW in label for label in labels]
    if not any(arrows):
        return None
    if not all(arrows):
        other = labels[arrows.index(False)]
        raise ValueError(f"{name}: the connections mix directed ones ({labels[arrows.index(True)]!r}) "
                         f"with others ({other!r}); a network is directed (every connection "
                         "'i -> j') or not")
    codes: dict[str, int] = {}
    ends = np.empty((len(labels), 2), dtype=np.intp)
    for k, label in enumerate(labels):
        both = label.split(ARROW)
        if len(both) != 2 or not all(both):
            raise ValueError(f"{name}: the connection {label!r} is not one code, ' -> ' and "
                             "another code (code names cannot hold ' -> ')")
        if both[0] == both[1]:
            raise ValueError(f"{name}: the connection {label!r} joins a code to itself; a "
                             "directed connection joins two different codes")
        for end, code in enumerate(both):
            ends[k, end] = codes.setdefault(code, len(codes))
    names = list(codes)
    n = len(names)
    seen = np.full((n, n), -1, dtype=np.intp)
    for k, (source, target) in enumerate(ends):
        if seen[source, target] >= 0:
            raise ValueError(f"{name}: the connection {labels[k]!r} is named twice")
        seen[source, target] = k
    np.fill_diagonal(seen, 0)
    if (seen < 0).any():
        source, target = np.argwhere(seen < 0)[0]
        raise ValueError(f"{name}: directed connections need every ordered pair of their "
                         f"{n} codes, and {names[source] + ARROW + names[target]!r} is missing")
    return names, ends


def directed_names(codes: list[str]) -> list[str]:
    """The directed connections of `codes` in the order unit_networks gives
    them: by source, then target."""
    return [f"{a}{ARROW}{b}" for a in codes for b in codes if a != b]
