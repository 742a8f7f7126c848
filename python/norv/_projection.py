"""The projection: unit networks as points on a group axis and principal axes.

The decompositions run in the package's kernel module (``norv._kernels``), a
singular value decomposition on the serial OpenBLAS: no thread starts, the
scale and conditioning of the networks are not squared (no Gram matrix), and
the cost is bounded by min(units, connections)² × max(units, connections).
"""
from __future__ import annotations

from typing import Any

import numpy as np

from . import _kernels
from ._checks import group_labels as _group_labels
from ._checks import is_frame as _is_frame
from ._checks import network_matrix as _network_matrix
from ._checks import two_groups as _two_groups
from ._validation import FloatArray, check_bool, check_int
from ._validation import pandas as _pandas
from .modeling import center_points
from .normalization import normalize_networks

__all__ = ["ProjectionResult", "project", "mean_networks"]

GROUP_AXIS = "group_axis"
_NO_AXES = np.empty((0, 0))
# Magnitudes between these need no rescaling for sums of squares or means.
_SAFE_LOW, _SAFE_HIGH = 2.0 ** -480, 2.0 ** 480


def _power_of_two_scale(values: FloatArray) -> int:
    """The exponent e with max |values| · 2^-e in [0.5, 1), or 0 when no rescaling is needed."""
    largest = float(np.max(np.abs(values))) if values.size else 0.0
    if largest == 0.0 or _SAFE_LOW < largest < _SAFE_HIGH:
        return 0
    return int(np.frexp(largest)[1])


def _scaled(values: FloatArray, exponent: int) -> FloatArray:
    """values · 2^-exponent, exact (a power of two) unless a result is subnormal."""
    return values if exponent == 0 else np.ldexp(values, -exponent)


def _column_means(rows: FloatArray) -> FloatArray:
    """The column means, finite wherever they are representable: rows whose sums would
    overflow (or underflow) are averaged at a power-of-two scale, which leaves
    every other mean's bits as numpy's."""
    exponent = _power_of_two_scale(rows)
    means: FloatArray = _scaled(rows, exponent).mean(axis=0)
    return means if exponent == 0 else np.ldexp(means, exponent)


def _shares(carried: FloatArray, total: float) -> FloatArray:
    """carried / total, adding up to at most 1: orthonormal axes carry at most
    the total, and only rounding could say more (then the total rises by ulps)."""
    total = max(total, float(carried.sum()))
    shares: FloatArray = carried / total
    while shares.sum() > 1.0:
        total = float(np.nextafter(total, np.inf))
        shares = carried / total
    return shares


def _principal_axes(rows: FloatArray, fixed: FloatArray, count: int) -> tuple[FloatArray, FloatArray]:
    """The leading `count` right singular vectors of `rows` orthogonal to the
    orthonormal columns of `fixed`, and their singular values."""
    rows = np.ascontiguousarray(rows, dtype=np.float64)
    if fixed.size == 0:
        fixed = np.empty((rows.shape[1], 0))
    axes, singular_values = _kernels.principal_axes(rows, np.ascontiguousarray(fixed), count)
    return axes, singular_values


def _project_rows(rows: FloatArray, axes: FloatArray) -> FloatArray:
    """rows @ axes on the serial BLAS (numpy's product may wake its thread pool)."""
    points: FloatArray = _kernels.project_rows(np.ascontiguousarray(rows, dtype=np.float64),
                                               np.ascontiguousarray(axes, dtype=np.float64))
    return points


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
                 group_level: str | None = None, rows: Any = None) -> None:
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
        # The (normalised) networks fitted, for compare_groups' refit test.
        self._rows = rows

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
            matrix = normalize_networks(matrix)
        return _project_rows(matrix - self._center, self._loadings)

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
    the sum of squares of the centred networks; the shares add up to at
    most 1.

    The axes come from a singular value decomposition of the centred
    networks (with the group direction removed), computed on the serial
    OpenBLAS of the package's kernels: networks of any finite scale give the
    same axes, and the cost grows as min(units, connections)² ×
    max(units, connections). Axes after the group axis are orthogonal to it
    also where the networks have no variance left.
    """
    matrix = _network_matrix(networks)
    n_units, n_connections = matrix.shape
    dims = check_int(dims, "dims", minimum=1, maximum=min(n_units, n_connections))
    normalize = check_bool(normalize, "normalize")
    labels = names = None
    if groups is not None:
        labels = _group_labels(groups, networks, n_units)
        names = _two_groups(labels)

    rows = normalize_networks(matrix) if normalize else matrix
    centred = center_points(rows)
    center = _column_means(rows)
    # Sums of squares and the group means at a power-of-two scale, so that
    # neither overflows nor underflows; the shares and directions are the same.
    exponent = _power_of_two_scale(centred)
    scaled = _scaled(centred, exponent)
    total = float(np.einsum("ij,ij->", scaled, scaled))

    if labels is None:
        axes, _ = _principal_axes(centred, _NO_AXES, dims)
        axis_names = [f"PC{k + 1}" for k in range(dims)]
    else:
        assert names is not None
        first = labels == names[0]
        difference = scaled[~first].mean(axis=0) - scaled[first].mean(axis=0)
        length = float(np.linalg.norm(difference))
        if not length > 0:
            raise ValueError(f"groups {names[0]!r} and {names[1]!r} have the same mean network: "
                             "no axis runs between them")
        group_axis = (difference / length)[:, None]
        others, _ = _principal_axes(centred, group_axis, dims - 1)
        axes = np.column_stack([group_axis, others])
        axis_names = [GROUP_AXIS] + [f"PC{k + 1}" for k in range(dims - 1)]

    points = _project_rows(centred, axes)
    if total > 0:
        scaled_points = _scaled(points, exponent)
        carried = np.einsum("ij,ij->j", scaled_points, scaled_points)
        explained = _shares(carried, total)
    else:
        explained = np.full(dims, np.nan)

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
                            group_level=groups if isinstance(groups, str) else None,
                            rows=rows)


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
    `networks`. Their difference is the direction of the group axis. Each
    mean is finite wherever it is representable, also for networks near
    the largest float.
    """
    pd = _pandas()
    if not _is_frame(networks):
        raise TypeError(f"networks must be a DataFrame (units × connections), "
                        f"got {type(networks).__name__}")
    matrix = _network_matrix(networks)
    normalize = check_bool(normalize, "normalize")
    labels = _group_labels(groups, networks, len(matrix))
    names = _two_groups(labels)
    rows = normalize_networks(matrix) if normalize else matrix
    means = np.vstack([_column_means(rows[labels == name]) for name in names])
    return pd.DataFrame(means, index=pd.Index(list(names), name=groups if isinstance(groups, str)
                                              else "group"), columns=networks.columns)
