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


COMPARISON_COLUMNS = [
    "group1", "group2", "n1", "n2",
    "mean1", "ci1_lower", "ci1_upper", "mean2", "ci2_lower", "ci2_upper",
    "t", "df", "pvalue_t", "cohens_d", "U", "pvalue_u", "effect_r", "median1", "median2",
]


def compare_groups(points: Any, groups: Any = None, *, conf_level: float = 0.95,
                   permutations: int = 0, rng: Any = None) -> Any:
    """Compare two groups of unit points, axis by axis, in one tidy table.

    Parameters
    ----------
    points : ProjectionResult, DataFrame or 2-D array (units × axes)
    groups : str, sequence, Series or None
        An index level name of `points` or one label per unit; None takes
        the groups the projection was made with.
    conf_level : float
        Confidence level of the intervals for each group's mean.
    permutations : int
        With a positive number, also the permutation p-values of t and U
        from that many random relabellings of the units.
    rng : None, int or numpy Generator
        Seed or generator for the relabellings.

    Returns
    -------
    DataFrame
        One row per axis: ``group1``, ``group2``, sizes ``n1``, ``n2``, each
        group's mean with its t interval (``mean1``, ``ci1_lower``,
        ``ci1_upper``, ...), Welch ``t``, ``df``, ``pvalue_t``, Cohen's
        ``cohens_d`` (both positive when group 1's mean is higher),
        rank-sum ``U`` (of group 1), ``pvalue_u``, the rank-biserial
        ``effect_r`` (positive when group 1 lies lower), the
        medians, and with `permutations` ``perm_pvalue_t`` and
        ``perm_pvalue_u``.
    """
    pd = _pandas()
    source = points
    if isinstance(points, ProjectionResult):
        source = points.points
        if groups is None:
            if points.groups is None:
                raise ValueError("groups: the projection was made without groups; pass groups")
            groups = points.groups
    if groups is None:
        raise ValueError("groups must be given: an index level name or one label per unit")
    matrix = _network_matrix(source, "points")
    conf_level = check_real(conf_level, "conf_level")
    if not 0 < conf_level < 1:
        raise ValueError(f"conf_level must lie between 0 and 1, got {conf_level}")
    permutations = check_int(permutations, "permutations", minimum=0)
    labels = _group_labels(groups, source, len(matrix))
    names = _two_groups(labels)
    first = labels == names[0]
    g1, g2 = np.ascontiguousarray(matrix[first]), np.ascontiguousarray(matrix[~first])

    stats = _norv.modeling.group_stats(g1, g2)
    ci1 = _norv.modeling.mean_ci(g1, conf_level)
    ci2 = _norv.modeling.mean_ci(g2, conf_level)
    n_axes = matrix.shape[1]
    table: dict[str, Any] = {
        "group1": [names[0]] * n_axes, "group2": [names[1]] * n_axes,
        "n1": np.full(n_axes, stats.n1), "n2": np.full(n_axes, stats.n2),
        "mean1": ci1[:, 0], "ci1_lower": ci1[:, 1], "ci1_upper": ci1[:, 2],
        "mean2": ci2[:, 0], "ci2_lower": ci2[:, 1], "ci2_upper": ci2[:, 2],
        "t": stats.t, "df": stats.df, "pvalue_t": stats.pvalue_t, "cohens_d": stats.cohens_d,
        "U": stats.U, "pvalue_u": stats.pvalue_u, "effect_r": stats.effect_r,
        "median1": stats.medians[0], "median2": stats.medians[1],
    }
    if permutations:
        from norv._permutation import permutation_test
        resampled = permutation_test(g1, g2, n_resamples=permutations, rng=rng)
        table["perm_pvalue_t"] = resampled.pvalue_t
        table["perm_pvalue_u"] = resampled.pvalue_u
    index = list(source.columns) if _is_frame(source) else [f"axis{k + 1}" for k in range(n_axes)]
    return pd.DataFrame(table, index=pd.Index(index, name="axis"))
