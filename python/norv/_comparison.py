"""compare_groups: the two groups compared axis by axis, with the p-value each axis can honestly carry."""
from __future__ import annotations

from typing import Any

import numpy as np

from . import _inference
from ._checks import group_labels as _group_labels
from ._checks import is_frame as _is_frame
from ._checks import network_matrix as _network_matrix
from ._projection import GROUP_AXIS, ProjectionResult
from .modeling import group_stats, mean_ci
from ._validation import check_int

__all__ = ["compare_groups"]

COMPARISON_COLUMNS = [
    "group1", "group2", "n1", "n2",
    "mean1", "ci1_lower", "ci1_upper", "mean2", "ci2_lower", "ci2_upper",
    "t", "df", "pvalue_t", "cohens_d", "U", "pvalue_u", "effect_r", "median1", "median2",
]
PERMUTATION_COLUMNS = ["perm_pvalue_t", "perm_pvalue_u"]

# What each row's p-values are, in the table's `test` column.
REFIT = "refit permutation"
ROTATED = "none (rotated)"
FIXED = "fixed axis"
DESIGN = "permutation (design)"
ELSEWHERE = "none (fitted elsewhere)"

NOTE_REFIT = ("group_axis was fitted to these group labels: its t, U and group means describe "
              "the separation but test nothing, so its p-values are the refit permutation ones "
              "(perm_pvalue_t, perm_pvalue_u: every relabelling refits the axis)")
NOTE_ROTATED = ("the principal axes of a space rotated to the group means carry no tests: the "
                "group means are equal on them by construction")
NOTE_ELSEWHERE = ("group_axis of plain points was fitted to group labels this table cannot "
                  "refit: pass the ProjectionResult for its refit permutation p-values")
NOTE_DESIGN = ("with clusters, strata or pairs the units are not independent, so only the "
               "permutation p-values, which relabel as the design assigns, are given")


def _two(names: tuple[Any, ...]) -> tuple[Any, Any]:
    if len(names) != 2:
        raise ValueError(f"groups must name exactly two groups, got {len(names)}: "
                         + ", ".join(repr(g) for g in names[:6])
                         + (", ..." if len(names) > 6 else ""))
    return names[0], names[1]


def compare_groups(points: Any, groups: Any = None, *, conf_level: float = 0.95,
                   permutations: int = 9999, rng: Any = None, clusters: Any = None,
                   strata: Any = None, pairs: Any = None, client: Any = None) -> Any:
    """Compare two groups of unit points, axis by axis, in one tidy table.

    Each axis gets the p-value it can honestly carry. The group axis of a
    :class:`ProjectionResult` was fitted to the group labels, so a test of
    those labels on it is circular: its p-values are those of the refit
    permutation test, which refits the axis for every relabelling (group
    means of the normalised, centred networks, the axis between them, the
    projection, Welch t and rank-sum U). The principal axes of a space
    rotated to the group means carry no tests. Axes fitted without the labels
    (a projection without groups, or plain points) are fixed: the Welch and
    rank-sum p-values hold there, beside the permutation ones.

    Parameters
    ----------
    points : ProjectionResult, DataFrame or 2-D array (units × axes)
        Columns may be a MultiIndex.
    groups : str, sequence, Series or None
        An index level name of `points` or one label per unit; None takes
        the groups the projection was made with (a projection with a group
        axis must be compared on those very groups).
    conf_level : float, default 0.95
        Confidence level of the intervals for each group's mean.
    permutations : int, default 9999
        Relabellings for the permutation p-values; 0 leaves them out (the
        group axis then has no p-value). When the design has no more
        distinct relabellings than this, each is visited once (exact), and
        a note says so.
    rng : numpy.random.Generator, int, SeedSequence or None
        Source of the relabellings, drawn as :func:`permutation_test` draws
        them.
    client : distributed.Client or None
        Spread the relabellings' statistics over this Dask client's
        workers; the same relabellings as without it, so the same table.
    clusters, strata, pairs : str, sequence or None
        The design, as in :func:`compare_networks`: whole clusters
        relabelled, relabelling within strata, or swaps within pairs.

    Returns
    -------
    DataFrame
        One row per axis: ``group1``, ``group2``, sizes ``n1``, ``n2``, each
        group's mean with its t interval (``mean1``, ``ci1_lower``,
        ``ci1_upper``, ...), Welch ``t``, ``df``, ``pvalue_t``, Cohen's
        ``cohens_d`` (both positive when group 1's mean is higher),
        rank-sum ``U`` (of group 1), ``pvalue_u``, the rank-biserial
        ``effect_r`` (positive when group 1 lies lower), the
        medians, ``perm_pvalue_t`` and ``perm_pvalue_u`` (two-sided, as
        :func:`permutation_test` defines them), and ``test``: what the row's
        p-values are (``"refit permutation"``, ``"fixed axis"``,
        ``"permutation (design)"``, ``"none (rotated)"``, ``"none (fitted
        elsewhere)"``). A p-value that would not be valid is NaN.
        ``table.attrs["notes"]`` says why, for the reader of the table;
        ``table.attrs["n_resamples"]`` and ``table.attrs["exact"]`` tell
        how the permutation p-values were found.

        With more than two groups the table is :func:`omnibus_groups`'s
        (per axis Welch's ANOVA and Kruskal-Wallis, and ``test``), and
        ``attrs["network_test"]`` the whole-network test of
        :func:`compare_networks` (its pseudo-F and permutation p), found
        from the networks a ProjectionResult keeps; the pairs are in
        :func:`pairwise_groups`.

    Notes
    -----
    The refit p-values count the observed labelling as one relabelling:
    ``(1 + #{at least as extreme}) / (1 + permutations)``, each side, the
    two-sided p twice the smaller side, at most 1.
    """
    import pandas as pd

    source, space = points, None
    if isinstance(points, ProjectionResult):
        space, source = points, points.points
        if groups is None:
            if points.groups is None:
                raise ValueError("groups: the projection was made without groups; pass groups")
            groups = points.groups
    if groups is None:
        raise ValueError("groups must be given: an index level name or one label per unit")
    matrix = _network_matrix(source, "points")
    conf_level = _inference.check_conf_level(conf_level)
    permutations = check_int(permutations, "permutations", minimum=0,
                             maximum=_inference._MAX_RESAMPLES)
    labels = _group_labels(groups, source, len(matrix))
    found = _inference.group_names(labels)
    if len(found) > 2:
        from ._pairwise import k_group_comparison
        return k_group_comparison(source, labels, space=space, permutations=permutations,
                                  rng=rng, clusters=clusters, strata=strata, pairs=pairs,
                                  client=client)
    names = _two(found)
    design = _inference.resolve_design(labels, names, source, clusters=clusters,
                                       strata=strata, pairs=pairs)
    n_axes = matrix.shape[1]
    axis_index = (source.columns.copy() if _is_frame(source)
                  else pd.Index([f"axis{k + 1}" for k in range(n_axes)]))
    if not isinstance(axis_index, pd.MultiIndex):
        axis_index = axis_index.rename("axis")
    axis_names = [str(name) for name in axis_index]

    rotated = space is not None and space.group_names is not None
    if rotated:
        assert space is not None
        if not np.array_equal(np.asarray(labels, dtype=object),
                              np.asarray(space.groups, dtype=object)):
            raise ValueError("groups: the projection's group axis was fitted to its own groups; "
                             "compare those (groups=None) or project again with these groups")
        kinds = [REFIT if name == GROUP_AXIS else ROTATED for name in space.axis_names]
    else:
        designed = design.clustered or design.stratified or design.paired
        kinds = [ELSEWHERE if name.startswith(GROUP_AXIS) else DESIGN if designed else FIXED
                 for name in axis_names]

    first = design.codes == 0
    g1, g2 = np.ascontiguousarray(matrix[first]), np.ascontiguousarray(matrix[~first])
    table = group_stats(g1, g2).to_frame()
    ci1, ci2 = mean_ci(g1, conf_level), mean_ci(g2, conf_level)
    table["ci1_lower"], table["ci1_upper"] = ci1[:, 1], ci1[:, 2]
    table["ci2_lower"], table["ci2_upper"] = ci2[:, 1], ci2[:, 2]
    table.insert(0, "group1", names[0])
    table.insert(1, "group2", names[1])
    table = table[COMPARISON_COLUMNS].copy()
    table.index = axis_index
    for column in PERMUTATION_COLUMNS:
        table[column] = np.nan

    n_resamples, exact = 0, False
    if permutations:
        fixed = [k for k, kind in enumerate(kinds) if kind in (FIXED, DESIGN)]
        if fixed:
            null = _inference.fixed_axes_pvalues(matrix[:, fixed], design, permutations, rng,
                                                 client)
            both = null.pvalue(slice(None), "two-sided")
            table.iloc[fixed, table.columns.get_loc("perm_pvalue_t")] = both[:len(fixed)]
            table.iloc[fixed, table.columns.get_loc("perm_pvalue_u")] = both[len(fixed):]
            n_resamples, exact = null.n_resamples, null.exact
        if REFIT in kinds:
            assert space is not None
            refit = _inference.refit_axis_pvalues(_centred_rows(space), design, permutations,
                                                  rng, client)
            k = kinds.index(REFIT)
            both = refit.pvalue(slice(None), "two-sided")
            table.iloc[k, table.columns.get_loc("perm_pvalue_t")] = both[0]
            table.iloc[k, table.columns.get_loc("perm_pvalue_u")] = both[1]
            n_resamples, exact = refit.n_resamples, refit.exact

    untested = [k for k, kind in enumerate(kinds) if kind in (REFIT, DESIGN, ELSEWHERE)]
    table.iloc[untested, [table.columns.get_loc(c) for c in ("pvalue_t", "pvalue_u")]] = np.nan
    rotated_rows = [k for k, kind in enumerate(kinds) if kind == ROTATED]
    no_tests = ["t", "df", "pvalue_t", "cohens_d", "U", "pvalue_u", "effect_r",
                *PERMUTATION_COLUMNS]
    table.iloc[rotated_rows, [table.columns.get_loc(c) for c in no_tests]] = np.nan
    table["test"] = kinds

    notes = []
    if REFIT in kinds:
        notes.append(NOTE_REFIT)
    if ROTATED in kinds:
        notes.append(NOTE_ROTATED)
    if ELSEWHERE in kinds:
        notes.append(NOTE_ELSEWHERE)
    if DESIGN in kinds:
        notes.append(NOTE_DESIGN)
    if permutations and exact:
        notes.append(f"the design has {n_resamples:,} distinct relabellings, no more than the "
                     f"{permutations:,} asked for: each was visited once (exact p-values)")
    if not permutations and (REFIT in kinds or DESIGN in kinds):
        notes.append("permutations=0: the rows marked for permutation tests have no p-value")
    table.attrs["notes"] = notes
    table.attrs["design"] = design.description
    table.attrs["n_resamples"] = n_resamples
    table.attrs["exact"] = exact
    return table


def _centred_rows(space: ProjectionResult) -> Any:
    """The normalised networks the projection was fitted to, centred on their mean."""
    rows = getattr(space, "_rows", None)
    if rows is None:
        raise ValueError("points: this ProjectionResult does not keep the networks it was fitted "
                         "to, so its group axis cannot be refitted; project again")
    rows = np.asarray(rows, dtype=np.float64)
    return rows - rows.mean(axis=0)
