"""Unit networks as points: projection onto a few axes, and the two groups compared on them."""
from __future__ import annotations

import sys
from typing import Any

import numpy as np

import _norv
from norv._trajectories import group_trajectories
from norv._validation import FloatArray, as_float_array, check_bool, check_int, check_real, describe

__all__ = ["ProjectionResult", "project", "compare_groups", "mean_networks", "group_trajectories"]

GROUP_AXIS = "group_axis"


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


def _principal_axes(gram: FloatArray, count: int) -> FloatArray:
    """The first `count` principal axes from the connections' Gram matrix, each
    with its largest-magnitude loading positive.

    They are the right singular vectors of the centred networks. The
    eigenvectors of the small Gram matrix (connections × connections) are
    found several times faster than an SVD of the tall matrix of networks;
    the price in accuracy is a factor of at most σ₁/σₖ on the k-th axis, so
    the leading axes, which are the ones kept, stay accurate to rounding.
    """
    _, vectors = np.linalg.eigh(gram)
    axes = vectors[:, ::-1][:, :count].copy()
    if axes.size:
        largest = np.argmax(np.abs(axes), axis=0)
        axes *= np.where(axes[largest, np.arange(axes.shape[1])] < 0, -1.0, 1.0)
    return axes


class ProjectionResult:
    """Unit networks projected onto a few axes; returned by :func:`project`.

    Attributes
    ----------
    points : DataFrame (units × axes), or ndarray when `networks` was an array
        The unit points, indexed like `networks`.
    loadings : DataFrame (connections × axes), or ndarray
        The axes: unit vectors in connection space, mutually orthogonal.
    explained : Series (axes), or ndarray
        The share of the total variance of the (normalised, centred)
        networks that each axis carries.
    center : Series (connections), or ndarray
        The mean network subtracted before projecting.
    groups : ndarray or None
        The group label of each unit, when `project` was given `groups`.
    group_names : tuple or None
        The two groups, in the order the group axis runs (first group on
        its negative side).
    normalize : bool
        Whether rows were normalised to length 1 before centring.
    group_level : str or None
        The index level that `groups` named, if it named one.
    axis_names : list of str
        The names of the axes, in order.
    """

    def __init__(self, *, points: Any, loadings: Any, explained: Any, center: Any,
                 groups: np.ndarray | None, group_names: tuple[Any, Any] | None,
                 normalize: bool, axis_names: list[str], connections: Any,
                 group_level: str | None = None) -> None:
        self.points = points
        self.loadings = loadings
        self.explained = explained
        self.center = center
        self.groups = groups
        self.group_names = group_names
        self.normalize = normalize
        self.group_level = group_level
        self.axis_names = axis_names
        self._connections = connections
        self._center = np.asarray(center, dtype=np.float64)
        self._loadings = np.asarray(loadings, dtype=np.float64)

    def transform(self, networks: Any) -> Any:
        """Project other networks (the same connections) into this space.

        The networks are normalised as the fitted ones were, the fitted
        center is subtracted and the result is multiplied by the loadings,
        so the fitted networks themselves give back `points`.
        """
        matrix = _network_matrix(networks)
        if matrix.shape[1] != len(self._center):
            raise ValueError(f"networks must have {len(self._center)} columns (the connections "
                             f"of the projection), got an array of shape {matrix.shape}")
        if _is_frame(networks) and self._connections is not None \
                and list(networks.columns) != list(self._connections):
            raise ValueError("networks must have the connections of the projection as columns, "
                             "in the same order")
        points = self._points(matrix)
        if _is_frame(networks):
            return _pandas().DataFrame(points, index=networks.index, columns=self.axis_names)
        return points

    def _points(self, matrix: FloatArray) -> FloatArray:
        if self.normalize:
            matrix = _norv.normalization.normalize_networks(matrix)
        result: FloatArray = (matrix - self._center) @ self._loadings
        return result

    def __repr__(self) -> str:
        shares = ", ".join(f"{name} {share:.1%}" for name, share in
                           zip(self.axis_names, np.asarray(self.explained)))
        groups = f", groups {self.group_names[0]!r} and {self.group_names[1]!r}" \
            if self.group_names else ""
        return f"<ProjectionResult {len(self.points)} units, {shares}{groups}>"


def project(networks: Any, *, groups: Any = None, dims: int = 2,
            normalize: bool = True) -> ProjectionResult:
    """Project unit networks onto a few axes.

    Each unit's network is normalised to length 1 (``normalize=False``
    keeps the rows as they come), the networks are centred on their mean,
    and the centred networks are projected onto `dims` orthogonal axes:

    - without `groups`: the principal axes (right singular vectors of the
      centred networks), named ``PC1``, ``PC2``, ...;
    - with `groups` naming exactly two groups: first the axis through the
      two groups' mean networks (their difference, unit length), named
      ``group_axis``, then the principal axes of what remains after that
      direction is removed, ``PC1``, ``PC2``, ...

    Parameters
    ----------
    networks : DataFrame or 2-D array (units × connections)
        One row per unit, e.g. from :func:`unit_networks`. Finite numbers.
    groups : str, sequence, Series or None
        The name of an index level of `networks`, or one label per unit.
    dims : int
        Number of axes, at most the number of units and of connections.
    normalize : bool
        Normalise each row to length 1 first (rows of zeros stay zeros).

    Returns
    -------
    ProjectionResult
        ``points``, ``loadings``, ``explained``, ``center`` and
        ``transform(networks)`` for other networks. A DataFrame input gives
        labelled results; an array gives arrays.

    Notes
    -----
    Signs: a principal axis points so that its largest-magnitude loading is
    positive; the group axis runs from the first group's mean network to the
    second's (groups in sorted order), so the first group's mean lies on its
    negative side. ``explained`` is each axis's sum of squared points over
    the sum of squares of the centred networks.
    """
    matrix = _network_matrix(networks)
    n_units, n_connections = matrix.shape
    dims = check_int(dims, "dims", minimum=1, maximum=min(n_units, n_connections))
    normalize = check_bool(normalize, "normalize")
    labels = names = None
    if groups is not None:
        labels = _group_labels(groups, networks, n_units)
        names = _two_groups(labels)

    rows = _norv.normalization.normalize_networks(matrix) if normalize else matrix
    centred = _norv.modeling.center_points(rows)
    center = rows.mean(axis=0)
    total = float(np.einsum("ij,ij->", centred, centred))

    gram = centred.T @ centred
    if labels is None:
        axes = _principal_axes(gram, dims)
        axis_names = [f"PC{k + 1}" for k in range(dims)]
    else:
        assert names is not None
        first = labels == names[0]
        difference = centred[~first].mean(axis=0) - centred[first].mean(axis=0)
        length = float(np.linalg.norm(difference))
        if not length > 0:
            raise ValueError(f"groups {names[0]!r} and {names[1]!r} have the same mean network: "
                             "no axis runs between them")
        group_axis = difference / length
        # The Gram matrix of the networks with the group direction removed, P G P.
        removal = np.eye(n_connections) - np.outer(group_axis, group_axis)
        axes = np.column_stack([group_axis, _principal_axes(removal @ gram @ removal, dims - 1)])
        axis_names = [GROUP_AXIS] + [f"PC{k + 1}" for k in range(dims - 1)]

    points = centred @ axes
    explained = np.einsum("ij,ij->j", points, points) / total if total > 0 \
        else np.full(dims, np.nan)

    connections = None
    if _is_frame(networks):
        pd = _pandas()
        connections = networks.columns
        points_out: Any = pd.DataFrame(points, index=networks.index, columns=axis_names)
        loadings_out: Any = pd.DataFrame(axes, index=connections, columns=axis_names)
        explained_out: Any = pd.Series(explained, index=axis_names, name="explained")
        center_out: Any = pd.Series(center, index=connections, name="center")
    else:
        points_out, loadings_out, explained_out, center_out = points, axes, explained, center
    return ProjectionResult(points=points_out, loadings=loadings_out, explained=explained_out,
                            center=center_out, groups=labels, group_names=names,
                            normalize=normalize, axis_names=axis_names, connections=connections,
                            group_level=groups if isinstance(groups, str) else None)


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


def mean_networks(networks: Any, groups: Any, *, normalize: bool = True) -> Any:
    """The mean network of each of two groups, as the projection sees them.

    Parameters
    ----------
    networks : DataFrame (units × connections)
    groups : str or sequence
        An index level of `networks` or one label per unit; exactly two groups.
    normalize : bool
        Normalise each unit's network to length 1 before averaging (as
        :func:`project` does), so every unit weighs the same.

    Returns
    -------
    DataFrame with one row per group (in sorted order) and the columns of
    `networks`. Their difference is the direction of the group axis.
    """
    pd = _pandas()
    if not _is_frame(networks):
        raise TypeError(f"networks must be a DataFrame (units × connections), "
                        f"got {type(networks).__name__}")
    matrix = _network_matrix(networks)
    normalize = check_bool(normalize, "normalize")
    labels = _group_labels(groups, networks, len(matrix))
    names = _two_groups(labels)
    rows = _norv.normalization.normalize_networks(matrix) if normalize else matrix
    means = np.vstack([rows[labels == name].mean(axis=0) for name in names])
    return pd.DataFrame(means, index=pd.Index(list(names), name=groups if isinstance(groups, str)
                                              else "group"), columns=networks.columns)
