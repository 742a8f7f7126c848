"""k groups compared on a space: the omnibus tests per axis and every pair of groups."""
from __future__ import annotations

import warnings
from typing import Any

import numpy as np

from . import _kernels
from ._validation import check_choice, describe
from .analysis import ProjectionResult, _group_labels, _is_frame, _network_matrix, _pandas
from .modeling import group_stats

__all__ = ["CircularTestWarning", "omnibus_groups", "pairwise_groups", "adjust_pvalues"]

ADJUSTMENTS = ("holm", "bonferroni", "fdr_bh", "none")

PAIR_COLUMNS = ["axis", "group1", "group2", "n1", "n2", "mean1", "mean2", "sd1", "sd2",
                "median1", "median2", "t", "df", "pvalue_t", "cohens_d", "U", "pvalue_u",
                "effect_r", "pvalue_t_adj", "pvalue_u_adj", "circular"]

OMNIBUS_COLUMNS = ["k", "n", "F_welch", "df1", "df2", "pvalue_F_welch", "H", "df_H", "pvalue_H",
                   "circular"]

CIRCULAR_NOTE = (
    "rows marked circular test the labels their axis was fitted to: on a group axis the "
    "group means are as far apart as the data allow, on the other axes of that projection "
    "they are equal by construction; their p-values describe, they are not inference. "
    "For the group difference, use a permutation test that refits the axis under each "
    "relabelling.")


class CircularTestWarning(UserWarning):
    """A test on an axis that was fitted to the labels it tests: its p-value is not valid."""


class _Study:
    """The points, the labels and the groups of a k-group comparison."""

    def __init__(self, space: Any, groups: Any, axes: Any, reference: Any,
                 name: str = "space") -> None:
        if isinstance(space, ProjectionResult):
            if groups is not None:
                raise ValueError("groups: a ProjectionResult is compared on the groups it was "
                                 "made with; to test other labels pass its points with groups=")
            if space.groups is None:
                raise ValueError(f"{name}: the projection was made without groups; project "
                                 "with groups= or pass points with groups=")
            source, labels = space.points, np.asarray(space.groups, dtype=object)
            axis_names = list(space.axis_names)
            # Every axis of a projection made with groups was fitted to them.
            fitted = np.ones(len(axis_names), dtype=bool)
        elif _is_frame(space):
            if groups is None:
                raise ValueError("groups must be given with a points DataFrame: an index "
                                 "level name or one label per unit")
            source = space
            axis_names = list(space.columns)
            labels = _group_labels(groups, space, len(space))
            # Columns named as project names its group axes were fitted to some labels.
            fitted = np.array([isinstance(a, str) and a.startswith("group_axis")
                               for a in axis_names], dtype=bool)
        else:
            raise TypeError(f"{name} must be a ProjectionResult or a points DataFrame "
                            f"(units × axes), got {describe(space)}")
        matrix = _network_matrix(source, name)
        if axes is not None:
            wanted = [axes] if isinstance(axes, str) or not hasattr(axes, "__iter__") \
                else list(axes)
            if not wanted:
                raise ValueError("axes must name at least one axis, got an empty list")
            missing = [a for a in wanted if a not in axis_names]
            if missing:
                raise ValueError(f"axes: {missing[0]!r} is not an axis of {name} "
                                 f"(axes: {axis_names})")
            positions = [axis_names.index(a) for a in wanted]
            matrix = matrix[:, positions]
            axis_names = wanted
            fitted = fitted[positions]
        found = list(dict.fromkeys(labels.tolist()))
        try:
            found = sorted(found)
        except TypeError:
            pass  # labels that do not sort keep their order of appearance
        if len(found) < 2:
            raise ValueError(f"groups must name at least two groups, got {len(found)}: "
                             + ", ".join(repr(g) for g in found))
        if reference is not None:
            if reference not in found:
                raise ValueError(f"reference must be one of the groups "
                                 f"({', '.join(repr(g) for g in found)}), got {reference!r}")
            found.remove(reference)
            found.insert(0, reference)
        order = {group: code for code, group in enumerate(found)}
        codes = np.fromiter((order[label] for label in labels), dtype=np.int64,
                            count=len(labels))
        counts = np.bincount(codes, minlength=len(found))
        if counts.min() < 2:
            lonely = found[int(np.argmin(counts))]
            raise ValueError(f"groups: group {lonely!r} has {counts.min()} unit; every group "
                             "needs at least two units to be compared")
        self.matrix = np.ascontiguousarray(matrix, dtype=np.float64)
        self.codes = codes
        self.counts = counts
        self.names = found
        self.axis_names = axis_names
        self.fitted = fitted

    def warn_if_circular(self, stacklevel: int = 3) -> None:
        if self.fitted.any():
            axes = [a for a, f in zip(self.axis_names, self.fitted) if f]
            warnings.warn(f"axes {axes} were fitted to the groups they are tested on: "
                          + CIRCULAR_NOTE, CircularTestWarning, stacklevel=stacklevel + 1)


def adjust_pvalues(pvalues: Any, method: str = "holm") -> np.ndarray:
    """Adjusted p-values of families of tests (each along the last axis of `pvalues`).

    Parameters
    ----------
    pvalues : array-like
        p-values; each row along the last axis is one family. NaN entries
        stay NaN and do not count towards the family's size.
    method : {"holm", "bonferroni", "fdr_bh", "none"}
        Holm's step-down and Bonferroni's correction control the
        family-wise error rate, Benjamini-Hochberg's step-up the false
        discovery rate; "none" returns the p-values as they are.

    Returns
    -------
    ndarray of the shape of `pvalues`, each entry at most 1.
    """
    method = check_choice(method, "adjust", ADJUSTMENTS)
    p = np.array(pvalues, dtype=np.float64, ndmin=1)
    if method == "none":
        return p
    out = np.full_like(p, np.nan)
    for index in np.ndindex(p.shape[:-1]):
        row = p[index]
        present = np.flatnonzero(~np.isnan(row))
        m = len(present)
        if m == 0:
            continue
        values = row[present]
        if method == "bonferroni":
            adjusted = values * m
        else:
            order = np.argsort(values, kind="stable")
            ranked = values[order]
            if method == "holm":
                stepped = np.maximum.accumulate(ranked * (m - np.arange(m)))
            else:  # fdr_bh
                stepped = np.minimum.accumulate((ranked * m / np.arange(1, m + 1))[::-1])[::-1]
            adjusted = np.empty(m)
            adjusted[order] = stepped
        out[index + (present,)] = np.minimum(adjusted, 1.0)
    return out


def pairwise_groups(space: Any, *, groups: Any = None, axes: Any = None, adjust: str = "holm",
                    reference: Any = None) -> Any:
    """Every pair of groups compared on each axis, in one tidy table.

    Parameters
    ----------
    space : ProjectionResult or DataFrame (units × axes)
        A projection made with ``groups`` (its groups are compared), or
        points indexed by unit with `groups`.
    groups : str, sequence, Series or None
        With a points DataFrame: an index level name or one label per unit.
    axes : str, sequence of str or None
        The axes to compare on (default: all).
    adjust : {"holm", "bonferroni", "fdr_bh", "none"}
        Multiple-comparison adjustment of ``pvalue_t`` and ``pvalue_u``,
        within each axis over its pairs: Holm's step-down (family-wise
        error), Bonferroni, Benjamini-Hochberg (false discovery rate).
    reference : group label or None
        Compare only each other group against this one (``group1`` is
        then always the reference); None compares every pair, groups in
        sorted order.

    Returns
    -------
    DataFrame
        One row per axis and pair: ``axis``, ``group1``, ``group2``, the
        two-group statistics of :func:`group_stats` (``n1``, ``n2``,
        ``mean1``, ``mean2``, ``sd1``, ``sd2``, ``median1``, ``median2``,
        Welch ``t``, ``df``, ``pvalue_t``, ``cohens_d``, rank-sum ``U`` of
        group 1, ``pvalue_u``, ``effect_r``), the adjusted ``pvalue_t_adj``
        and ``pvalue_u_adj``, and ``circular``.

    Raises
    ------
    ValueError
        Fewer than two groups, a group of one unit, a `reference` that is
        not a group, an axis that is not in `space`, an unknown `adjust`.

    Notes
    -----
    Signs: ``t`` and ``cohens_d`` are positive when group 1 has the
    higher mean; ``effect_r`` (rank-biserial, 1 - 2U / (n1 n2)) is
    positive when group 1 tends to lie *lower*, as in :func:`group_stats`.

    Circularity: an axis fitted to the labels it is tested on cannot give
    a valid p-value. On a projection made with these groups, the group
    axes run through the group means (they are as far apart as the data
    allow) and the remaining axes were fitted with those directions
    removed (the group means are equal there by construction). Such rows
    have ``circular`` True and a :class:`CircularTestWarning` is issued;
    their p-values are descriptive only. Points of a DataFrame are marked
    where a column is named like a group axis (``group_axis...``). Valid
    tests: axes fitted without the labels (``project`` without groups, or
    to other data), or a permutation test that refits the axis under each
    relabelling.
    """
    adjust = check_choice(adjust, "adjust", ADJUSTMENTS)
    study = _Study(space, groups, axes, reference)
    pd = _pandas()
    k = len(study.names)
    if reference is None:
        pairs = [(i, j) for i in range(k) for j in range(i + 1, k)]
    else:
        pairs = [(0, j) for j in range(1, k)]
    members = [np.ascontiguousarray(study.matrix[study.codes == g]) for g in range(k)]
    fields = ("t", "df", "pvalue_t", "cohens_d", "U", "pvalue_u", "effect_r")
    sides = ("mean1", "mean2", "sd1", "sd2", "median1", "median2")
    per_pair: dict[str, list[np.ndarray]] = {name: [] for name in fields + sides}
    for i, j in pairs:
        result = group_stats(members[i], members[j])
        for name in fields:
            per_pair[name].append(getattr(result, name))
        for position, side in enumerate(("1", "2")):
            per_pair["mean" + side].append(result.means[position])
            per_pair["sd" + side].append(result.sds[position])
            per_pair["median" + side].append(result.medians[position])
    # (axes × pairs): rows axis by axis, the pairs in order within each axis.
    stacked = {name: np.vstack(values).T for name, values in per_pair.items()}
    n_axes, n_pairs = len(study.axis_names), len(pairs)
    table: dict[str, Any] = {
        "axis": np.repeat(np.array(study.axis_names, dtype=object), n_pairs),
        "group1": np.array([study.names[i] for i, _ in pairs] * n_axes, dtype=object),
        "group2": np.array([study.names[j] for _, j in pairs] * n_axes, dtype=object),
        "n1": np.tile([study.counts[i] for i, _ in pairs], n_axes),
        "n2": np.tile([study.counts[j] for _, j in pairs], n_axes),
    }
    for name in sides + fields:
        table[name] = stacked[name].ravel()
    table["pvalue_t_adj"] = adjust_pvalues(stacked["pvalue_t"], adjust).ravel()
    table["pvalue_u_adj"] = adjust_pvalues(stacked["pvalue_u"], adjust).ravel()
    table["circular"] = np.repeat(study.fitted, n_pairs)
    study.warn_if_circular()
    frame = pd.DataFrame(table, columns=PAIR_COLUMNS)
    frame.attrs["adjust"] = adjust
    if study.fitted.any():
        frame.attrs["note"] = CIRCULAR_NOTE
    return frame


def omnibus_groups(space: Any, *, groups: Any = None, axes: Any = None) -> Any:
    """Whether k groups differ on each axis: Welch's one-way ANOVA and Kruskal-Wallis.

    Parameters
    ----------
    space : ProjectionResult or DataFrame (units × axes)
        A projection made with ``groups`` (its groups are compared), or
        points indexed by unit with `groups`.
    groups : str, sequence, Series or None
        With a points DataFrame: an index level name or one label per unit.
    axes : str, sequence of str or None
        The axes to test (default: all).

    Returns
    -------
    DataFrame indexed by axis
        ``k`` groups, ``n`` units, Welch's ``F_welch`` with ``df1`` = k - 1,
        ``df2`` (Welch's) and ``pvalue_F_welch``; the tie-corrected
        Kruskal-Wallis ``H`` with ``df_H`` = k - 1 and ``pvalue_H``
        (equal to ``scipy.stats.kruskal``); and ``circular``, as in
        :func:`pairwise_groups` (those rows are descriptive only, and a
        :class:`CircularTestWarning` is issued).

    Raises
    ------
    ValueError
        Fewer than two groups, a group of one unit, an axis that is not in
        `space`.

    Notes
    -----
    Welch's test does not assume equal variances: each group weighs
    n_i / s_i², and F's denominator and ``df2`` carry Welch's (1951)
    correction. A group with zero variance on an axis leaves Welch's F
    undefined there (NaN), as a column of equal values leaves H. H is
    referred to the chi-square distribution with k - 1 degrees of freedom,
    a large-sample approximation (rough with fewer than about five units
    per group).
    """
    study = _Study(space, groups, axes, None)
    pd = _pandas()
    k = len(study.names)
    # The kernel runs without the interpreter lock on these private copies.
    result = _kernels.omnibus(study.matrix.copy(), study.codes.copy(), k)
    n_axes = len(study.axis_names)
    table = {"k": np.full(n_axes, k), "n": np.full(n_axes, len(study.codes)),
             "F_welch": result["F_welch"], "df1": result["df1"], "df2": result["df2"],
             "pvalue_F_welch": result["pvalue_F_welch"], "H": result["H"],
             "df_H": np.full(n_axes, k - 1.0), "pvalue_H": result["pvalue_H"],
             "circular": study.fitted}
    study.warn_if_circular()
    frame = pd.DataFrame(table, index=pd.Index(study.axis_names, name="axis"),
                         columns=OMNIBUS_COLUMNS)
    if study.fitted.any():
        frame.attrs["note"] = CIRCULAR_NOTE
    return frame
