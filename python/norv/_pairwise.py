"""k groups compared on a space: the omnibus tests per axis and every pair of groups."""
from __future__ import annotations

from typing import Any

import numpy as np

from . import _kernels
from ._validation import check_choice, describe
from ._checks import group_labels as _group_labels
from ._checks import is_frame as _is_frame
from ._checks import network_matrix as _network_matrix
from ._projection import GROUP_AXIS, ProjectionResult
from ._validation import pandas as _pandas
from .modeling import group_stats

__all__ = ["omnibus_groups", "pairwise_groups", "adjust_pvalues"]

ADJUSTMENTS = ("holm", "bonferroni", "fdr_bh", "none")

PAIR_COLUMNS = ["axis", "group1", "group2", "n1", "n2", "mean1", "mean2", "sd1", "sd2",
                "median1", "median2", "t", "df", "pvalue_t", "cohens_d", "U", "pvalue_u",
                "effect_r", "pvalue_t_adj", "pvalue_u_adj", "test"]

OMNIBUS_COLUMNS = ["k", "n", "F_welch", "df1", "df2", "pvalue_F_welch", "H", "df_H", "pvalue_H",
                   "test"]

# What each row's p-values are, in the table's `test` column (the words of
# compare_groups' table where the situation is the same).
FIXED = "fixed axis"
FITTED = "none (fitted to these groups)"
ROTATED = "none (rotated)"
ELSEWHERE = "none (fitted elsewhere)"

NOTES = {
    FITTED: "the group axes were fitted to these group labels: the groups are as far apart on "
            "them as the data allow, so their statistics describe the separation but test "
            "nothing (their p-values are NaN); for a p-value of the group difference use the "
            "refit permutation test of compare_groups, or compare_networks",
    ROTATED: "the principal axes of a space rotated to the group means carry no tests: the "
             "group means are equal on them by construction",
    ELSEWHERE: "columns named like a group axis were fitted to group labels: a test of groups "
               "on them is circular, so their p-values are NaN",
}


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
            kinds = [FITTED if str(a).startswith(GROUP_AXIS) else ROTATED for a in axis_names]
        elif _is_frame(space):
            if groups is None:
                raise ValueError("groups must be given with a points DataFrame: an index "
                                 "level name or one label per unit")
            source = space
            axis_names = list(space.columns)
            labels = _group_labels(groups, space, len(space))
            # Columns named as project names its group axes were fitted to some labels.
            kinds = [ELSEWHERE if str(a).startswith(GROUP_AXIS) else FIXED for a in axis_names]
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
            kinds = [kinds[k] for k in positions]
        found = list(dict.fromkeys(labels.tolist()))
        try:
            found = sorted(found)
        except TypeError:
            pass  # labels that do not sort keep their order of appearance
        named = getattr(space, "group_names", None) if isinstance(space, ProjectionResult) \
            else None
        if named is not None and set(named) == set(found):
            found = list(named)  # the projection's order: its reference first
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
        self.kinds = kinds

    def rows_of(self, *kinds: str) -> np.ndarray:
        """Which axes are of the given kinds."""
        return np.array([kind in kinds for kind in self.kinds], dtype=bool)

    def notes(self) -> list[str]:
        return [NOTES[kind] for kind in (FITTED, ROTATED, ELSEWHERE) if kind in self.kinds]

    def blank(self, figures: dict[str, Any], pvalues: tuple[str, ...],
              statistics: tuple[str, ...]) -> None:
        """NaN in `figures` (rows: axes) where they are not valid: the
        `pvalues` on axes fitted to labels, the `statistics` on rotated ones."""
        untested, rotated = self.rows_of(FITTED, ROTATED, ELSEWHERE), self.rows_of(ROTATED)
        for name in pvalues:
            figures[name][untested] = np.nan
        for name in statistics:
            figures[name][rotated] = np.nan

    def table(self, columns: dict[str, Any], order: list[str], index: Any = None) -> Any:
        """The `columns` as a DataFrame in `order`, its notes in ``attrs["notes"]``."""
        frame = _pandas().DataFrame(columns, index=index, columns=order)
        frame.attrs["notes"] = self.notes()
        return frame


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
        the projection's order (its reference first) or sorted.

    Returns
    -------
    DataFrame
        One row per axis and pair: ``axis``, ``group1``, ``group2``, the
        two-group statistics of :func:`group_stats` (``n1``, ``n2``,
        ``mean1``, ``mean2``, ``sd1``, ``sd2``, ``median1``, ``median2``,
        Welch ``t``, ``df``, ``pvalue_t``, ``cohens_d``, rank-sum ``U`` of
        group 1, ``pvalue_u``, ``effect_r``), the adjusted ``pvalue_t_adj``
        and ``pvalue_u_adj``, and ``test``: what the row's p-values are
        (``"fixed axis"``: valid tests; ``"none (fitted to these groups)"``,
        ``"none (rotated)"``, ``"none (fitted elsewhere)"``: none, see
        Notes). A p-value that would not be valid is NaN, and
        ``table.attrs["notes"]`` says why.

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
    axes run through the group means, so the groups are as far apart on
    them as the data allow even when the labels were drawn at random
    (``test`` is ``"none (fitted to these groups)"``: the statistics stay,
    as a description, the p-values are NaN), and the principal axes after
    them were fitted with those directions removed, so the group means are
    equal there by construction (``"none (rotated)"``: no tests at all).
    Columns of a points DataFrame named like a group axis
    (``group_axis...``) get ``"none (fitted elsewhere)"``. Valid tests:
    axes fitted without the labels (``project`` without groups, or a space
    fitted to other data), or, for the group difference, the refit
    permutation test of :func:`compare_groups` and the whole-network test
    of ``compare_networks``.
    """
    adjust = check_choice(adjust, "adjust", ADJUSTMENTS)
    study = _Study(space, groups, axes, reference)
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
    # Axes fitted to the labels carry no p-values; rotated ones no tests at all.
    study.blank(stacked, ("pvalue_t", "pvalue_u"), ("t", "df", "cohens_d", "U", "effect_r"))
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
    table["test"] = np.repeat(np.array(study.kinds, dtype=object), n_pairs)
    frame = study.table(table, PAIR_COLUMNS)
    frame.attrs["adjust"] = adjust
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
        (equal to ``scipy.stats.kruskal``); and ``test``, as in
        :func:`pairwise_groups`: axes fitted to these groups have NaN
        p-values (and rotated axes no statistics), with
        ``table.attrs["notes"]`` saying why.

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
    study.blank(result, ("pvalue_F_welch", "pvalue_H"), ("F_welch", "df1", "df2", "H"))
    table = {"k": np.full(n_axes, k), "n": np.full(n_axes, len(study.codes)),
             "F_welch": result["F_welch"], "df1": result["df1"], "df2": result["df2"],
             "pvalue_F_welch": result["pvalue_F_welch"], "H": result["H"],
             "df_H": np.full(n_axes, k - 1.0), "pvalue_H": result["pvalue_H"],
             "test": np.array(study.kinds, dtype=object)}
    return study.table(table, OMNIBUS_COLUMNS, index=pd.Index(study.axis_names, name="axis"))


DESIGN = "permutation (design)"
NOTE_DESIGN = ("with clusters, strata or pairs the units are not independent: the per-axis "
               "tests, which assume they are, give no p-values; the whole-network test "
               "relabels as the design assigns")


def k_group_comparison(source: Any, labels: np.ndarray, *, space: ProjectionResult | None,
                       permutations: int, rng: Any, clusters: Any, strata: Any,
                       pairs: Any, client: Any = None) -> Any:
    """The table of :func:`compare_groups` for more than two groups.

    Per axis the omnibus tests of :func:`omnibus_groups`, and, when the
    networks are at hand (a ProjectionResult keeps those it was fitted to),
    the whole-network test of :func:`compare_networks`, which needs no axis
    and so is valid on any space: its pseudo-F and permutation p in
    ``attrs["network_test"]`` and in the notes.
    """
    from ._inference import compare_networks

    pd = _pandas()
    if space is not None and space.groups is not None:
        if not np.array_equal(np.asarray(labels, dtype=object),
                              np.asarray(space.groups, dtype=object)):
            raise ValueError("groups: the projection's group axes were fitted to its own groups; "
                             "compare those (groups=None) or project again with these groups")
        table = omnibus_groups(space)
    else:
        frame = source if _is_frame(source) else pd.DataFrame(
            np.asarray(source, dtype=np.float64),
            columns=[f"axis{k + 1}" for k in range(np.shape(source)[1])])
        table = omnibus_groups(frame, groups=labels)
    notes = list(table.attrs["notes"])
    if any(value is not None for value in (clusters, strata, pairs)):
        fixed = (table["test"] == FIXED).to_numpy()
        table.loc[fixed, ["pvalue_F_welch", "pvalue_H"]] = np.nan
        table.loc[fixed, "test"] = DESIGN
        notes.append(NOTE_DESIGN)
    n_resamples, exact = 0, False
    rows = getattr(space, "_rows", None) if space is not None else None
    if rows is not None and permutations:
        networks: Any = np.asarray(rows, dtype=np.float64)
        if _is_frame(source):
            networks = pd.DataFrame(networks, index=source.index)
        network = compare_networks(networks, labels, permutations=permutations,
                                   clusters=clusters, strata=strata, pairs=pairs,
                                   normalize=False, rng=rng, client=client)
        n_resamples, exact = network.n_resamples, network.exact
        table.attrs["network_test"] = {"statistic": network.statistic,
                                       "pvalue": network.pvalue,
                                       "n_resamples": n_resamples, "exact": exact}
        notes.append(f"whole-network test (pseudo-F of the networks, no axis): "
                     f"F = {network.statistic:.4g}, permutation p = {network.pvalue:.4g} "
                     f"({n_resamples:,} relabellings{', every one' if exact else ''})")
    elif rows is None:
        notes.append("the whole-network test needs the networks: pass the ProjectionResult, "
                     "or call compare_networks")
    else:
        notes.append("permutations=0: no whole-network test")
    table.attrs["notes"] = notes
    table.attrs["n_resamples"] = n_resamples
    table.attrs["exact"] = exact
    return table
