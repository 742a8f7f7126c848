"""The projection: unit networks as points on a group axis and principal axes.

The decompositions run in the package's kernel module (``norv._kernels``), a
singular value decomposition on the serial OpenBLAS: no thread starts, the
scale and conditioning of the networks are not squared (no Gram matrix), and
the cost is bounded by min(units, connections)² × max(units, connections).
"""
from __future__ import annotations

import warnings
from typing import Any

import numpy as np

from . import _dispatch, _kernels
from ._checks import directed_codes as _directed_codes
from ._checks import group_labels as _group_labels
from ._checks import is_frame as _is_frame
from ._checks import network_matrix as _network_matrix
from ._result_base import Result, need, need_shape, need_within, pandas, result_class
from ._validation import FloatArray, check_bool, check_int, describe
from ._validation import pandas as _pandas
from .modeling import center_points
from .normalization import normalize_networks

__all__ = ["ProjectionResult", "project", "mean_networks", "SmallUnitsWarning", "SMALL_UNIT_LINES"]

# project warns of units with fewer lines than this.
SMALL_UNIT_LINES = 5


class SmallUnitsWarning(UserWarning):
    """Units with empty networks or few lines in a projection: normalised, each
    weighs as much as any other unit, so they can shape the axes."""

GROUP_AXIS = "group_axis"
_NO_AXES = np.empty((0, 0))
# Magnitudes between these need no rescaling for sums of squares or means.
_SAFE_LOW, _SAFE_HIGH = 2.0 ** -480, 2.0 ** 480


def _power_of_two_scale(values: FloatArray) -> int:
    """The exponent e with max |values| · 2^-e in [0.5, 1), or 0 when no rescaling is needed."""
    largest = max(float(values.max()), -float(values.min())) if values.size else 0.0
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


def _ordered_groups(labels: np.ndarray, reference: Any = None,
                    name: str = "groups") -> tuple[tuple[Any, ...], np.ndarray]:
    """The groups, the reference first, then the others in sorted order
    (labels that do not sort keep their order of appearance), and each
    unit's position among them."""
    codes, found_index = _pandas().factorize(labels)
    found = list(found_index)
    try:
        found = sorted(found)
    except TypeError:
        pass
    if len(found) < 2:
        raise ValueError(f"{name} must name at least two groups, got {len(found)}: "
                         + ", ".join(repr(g) for g in found[:6]))
    if reference is not None:
        matches = [g for g in found if g == reference]
        if not matches:
            raise ValueError(f"reference: {reference!r} is not a group (groups: "
                             + ", ".join(repr(g) for g in found[:8])
                             + (", ..." if len(found) > 8 else "") + ")")
        found.remove(matches[0])
        found.insert(0, matches[0])
    position = {id(g): k for k, g in enumerate(found)}
    order = np.array([position[id(g)] for g in found_index], dtype=np.intp)
    return tuple(found), order[codes]


def _group_axes(scaled: FloatArray, codes: np.ndarray, names: tuple[Any, ...],
                count: int) -> FloatArray:
    """The first `count` group axes (connections × count) of centred networks,
    the units' groups given by their positions `codes` in `names`; see
    :func:`_group_axes_from_means`."""
    if len(names) == 2:
        first = codes == 0
        means = np.vstack([scaled[first].mean(axis=0), scaled[~first].mean(axis=0)])
        return _group_axes_from_means(means, None, names, count)
    sizes = np.bincount(codes, minlength=len(names))
    # The group sums as one product of the units' group indicators with the networks.
    indicators = np.zeros((len(names), len(codes)))
    indicators[codes, np.arange(len(codes))] = 1.0
    means = _project_rows(indicators, scaled) / sizes[:, None]
    return _group_axes_from_means(means, sizes, names, count)


def _group_axes_from_means(means: FloatArray, sizes: np.ndarray | None,
                           names: tuple[Any, ...], count: int) -> FloatArray:
    """The first `count` group axes from the groups' mean centred networks
    (groups × connections) and their sizes (not needed for two groups).

    Two groups: the unit vector from the first group's mean network to the
    second's. More: the principal axes of the group means, each weighted by
    the square root of its group's size, so that each axis carries the most
    between-group sum of squares that the axes before it leave; the first
    points away from the first group's mean, the others have their
    largest-magnitude loading positive.
    """
    if len(names) == 2:
        difference = means[1] - means[0]
        length = float(np.linalg.norm(difference))
        if not length > 0:
            raise ValueError(f"groups {names[0]!r} and {names[1]!r} have the same mean network: "
                             "no axis runs between them")
        axis: FloatArray = (difference / length)[:, None]
        return axis
    assert sizes is not None
    axes, values = _principal_axes(means * np.sqrt(sizes)[:, None], _NO_AXES, count)
    if not values[0] > 0:
        raise ValueError(f"groups: the {len(names)} groups have the same mean network: "
                         "no axis runs between them")
    spanned = int(np.count_nonzero(values > values[0] * 1e-12))
    if spanned < count:
        raise ValueError(f"groups: the mean networks of the {len(names)} groups span only "
                         f"{spanned} direction(s), so no axis group_axis{spanned + 1} runs "
                         f"between them; ask for dims={spanned} or fewer")
    if float(means[0] @ axes[:, 0]) > 0:
        axes[:, 0] = -axes[:, 0]
    return axes


def _all_axes(rows: FloatArray, group_axes: FloatArray | None, dims: int,
              n_groups: int = 0) -> tuple[FloatArray, list[str]]:
    """The group axes of `n_groups` groups (if any) followed by the principal
    axes of `rows` orthogonal to them, `dims` in all, and their names."""
    if group_axes is None:
        axes, _ = _principal_axes(rows, _NO_AXES, dims)
        return axes, [f"PC{k + 1}" for k in range(dims)]
    others, _ = _principal_axes(rows, group_axes, dims - group_axes.shape[1])
    count = group_axes.shape[1]
    names = [GROUP_AXIS] if n_groups == 2 else [f"{GROUP_AXIS}{j + 1}" for j in range(count)]
    return (np.column_stack([group_axes, others]),
            names + [f"PC{k + 1}" for k in range(others.shape[1])])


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


def _least_squares(a: FloatArray, b: FloatArray) -> FloatArray:
    """The x with a @ x closest to b (minimum-norm where a is rank-deficient),
    on the serial LAPACK."""
    solution: FloatArray = _kernels.least_squares(np.ascontiguousarray(a, dtype=np.float64),
                                                  np.ascontiguousarray(b, dtype=np.float64))
    return solution


def _code_count(n_connections: int) -> int | None:
    """The number of codes whose pairs make n_connections connections, or None."""
    codes = int(round((1 + np.sqrt(1 + 8 * n_connections)) / 2))
    return codes if codes * (codes - 1) // 2 == n_connections else None


def _code_names(connections: Any, n_codes: int) -> list[Any]:
    """The code names behind connection labels "A & B" in connection order
    (codes at positions 0, 1, … when the labels are not such names)."""
    from .adjacency import connection_names
    labels = [] if connections is None else list(connections)
    if labels and all(isinstance(label, str) for label in labels):
        first = labels[0]
        # The first code's name ends at one of the separators of the first label.
        start = 0
        while (cut := first.find(" & ", start)) >= 0:
            prefix = first[:cut]
            names = [prefix] + [labels[j * (j - 1) // 2][cut + 3:] for j in range(1, n_codes)]
            if all(labels[j * (j - 1) // 2].startswith(prefix + " & ") for j in range(1, n_codes)) \
                    and len(set(names)) == n_codes and connection_names(names) == labels:
                return names
            start = cut + 1
    return list(range(n_codes))


def _directed_layout(connections: Any) -> tuple[list[str], np.ndarray] | None:
    """For directed connections ("i -> j", in any order): the codes and, for
    each pair (i, j) of codes in connection order, the columns of i -> j and
    j -> i (2 × pairs); None for connections that are not directed."""
    found = _directed_codes(connections)
    if found is None:
        return None
    from .adjacency import connection_indices
    codes, ends = found
    column = np.empty((len(codes), len(codes)), dtype=np.intp)
    column[ends[:, 0], ends[:, 1]] = np.arange(len(ends))
    first, second = connection_indices(len(codes))
    return codes, np.vstack([column[first, second], column[second, first]])


def _code_weights(rows: FloatArray, n_codes: int,
                  fold: np.ndarray | None = None) -> tuple[FloatArray, np.ndarray]:
    """A (units × codes): each unit's weight of every code in its network's
    centroid, Σ over the code's connections of w / (2 Σ w), and which units
    have a network (a positive weight sum) at all. With `fold` (see
    :func:`_directed_layout`) the rows are directed, and i -> j and j -> i
    both count for the pair (i, j)."""
    # At a power-of-two scale, so no row's total overflows; the shares are the same
    # (and a folded pair, two terms below 1, cannot overflow either).
    scaled = _scaled(rows, _power_of_two_scale(rows))
    if fold is not None:
        scaled = scaled[:, fold[0]] + scaled[:, fold[1]]
    scaled = np.ascontiguousarray(scaled, dtype=np.float64)
    weights, present = _kernels.code_weights(scaled, n_codes)
    return weights, present.astype(bool)


def _mid_ranks(values: FloatArray) -> FloatArray:
    """1-based ranks, ties sharing their mean rank."""
    order = np.argsort(values)   # ties share their mean rank, so any order of them serves
    ordered = values[order]
    first = np.r_[True, ordered[1:] != ordered[:-1]]
    starts = np.flatnonzero(first)
    ends = np.r_[starts[1:], len(values)]
    ranks = np.empty(len(values))
    ranks[order] = ((starts + ends + 1) / 2.0)[np.cumsum(first) - 1]
    return ranks


def _pearson(x: FloatArray, y: FloatArray) -> float:
    # Each at the scale of its largest magnitude, so no sum of squares overflows.
    x, y = x - x.mean(), y - y.mean()
    x = np.ldexp(x, -int(np.frexp(np.max(np.abs(x)))[1]))
    y = np.ldexp(y, -int(np.frexp(np.max(np.abs(y)))[1]))
    denominator = float(np.sqrt(np.einsum("i,i->", x, x)) * np.sqrt(np.einsum("i,i->", y, y)))
    if not denominator > 0:
        return float("nan")
    # Rounding may carry |r| past 1 by an ulp.
    return min(1.0, max(-1.0, float(np.einsum("i,i->", x, y)) / denominator))


def _correlations(points: FloatArray, centroids: FloatArray) -> FloatArray:
    """Pearson and Spearman correlations (axes × 2) of each axis's points and centroids."""
    out = np.full((points.shape[1], 2), np.nan)
    if len(points) < 2:
        return out
    for axis in range(points.shape[1]):
        p, c = points[:, axis], centroids[:, axis]
        out[axis, 0] = _pearson(p, c)
        # Spearman's: Pearson's of the mid-ranks.
        out[axis, 1] = _pearson(_mid_ranks(p), _mid_ranks(c))
    return out


def _fit_nodes(rows: FloatArray, points: FloatArray, n_codes: int | None,
               fold: np.ndarray | None = None
               ) -> tuple[FloatArray | None, FloatArray | None, FloatArray | None, int]:
    """Node positions fitted to the points, the units' centroids, their fit, and
    how many units were left out for an empty network."""
    if n_codes is None:
        return None, None, None, 0
    weights, present = _code_weights(rows, n_codes, fold)
    exponent = _power_of_two_scale(points)
    nodes = np.ldexp(_least_squares(weights[present], _scaled(points[present], exponent)),
                     exponent) if present.any() else np.zeros((n_codes, points.shape[1]))
    centroids = _project_rows(weights, nodes)
    centroids[~present] = np.nan
    fit = _correlations(points[present], centroids[present])
    return nodes, centroids, fit, int(np.count_nonzero(~present))


@result_class
class ProjectionResult(Result):
    """Unit networks projected onto a few axes; returned by :func:`project`.

    A frozen dataclass: its arrays are read-only, and each labelled view
    (``points``, ``loadings``, ...) is a new pandas object over them, so
    editing one never reaches the result.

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
        The groups, the reference first (on the negative side of the first
        group axis), then the others in sorted order.
    normalize : bool
        Whether rows were normalised to length 1 before centring.
    group_level : str or None
        The index level that `groups` named, if it named one.
    axis_names : list of str
        The names of the axes, in order.
    nodes : DataFrame (codes × axes), ndarray or None
        A position for every code, fitted so that each unit's centroid (the
        weighted mean of the midpoints of its connections) lies as close to
        its point as least squares allows; None when the connections are not
        the pairs of a set of codes (or, directed, their ordered pairs).
    centroids : DataFrame (units × axes), ndarray or None
        Each unit's centroid at those node positions (NaN for a unit whose
        network is empty).
    fit : DataFrame (axes × ``pearson``, ``spearman``), ndarray or None
        The correlation of each axis's points with the centroids.
    empty_units : int
        Units left out of the node fit because their networks are empty.

    The arrays behind the labelled views are the fields ``point_values``,
    ``loading_values``, ``explained_values``, ``center_values``,
    ``node_values``, ``centroid_values`` and ``fit_values``; ``units``,
    ``connections`` and ``codes`` hold the labels (None for array input).
    """

    point_values: FloatArray
    loading_values: FloatArray
    explained_values: FloatArray
    center_values: FloatArray
    axis_names: list[str]
    normalize: bool
    units: Any
    connections: Any
    groups: Any
    group_names: tuple[Any, ...] | None
    group_level: str | None
    node_values: FloatArray | None
    codes: list[Any] | None
    centroid_values: FloatArray | None
    fit_values: FloatArray | None
    empty_units: int

    def _core_value(self, name: str, source: Any) -> Any:
        # project's own output: the node fit is made when one of its fields is
        # first read, so a projection that never asks for nodes does not pay for them.
        if name in _NODE_FIELDS and name not in source:
            source.update(_node_fields(source["_rows"], source["point_values"],
                                       source["connections"], source.get("_directed")))
        return source[name]

    @property
    def _rows(self) -> FloatArray | None:
        """The (normalised) networks fitted, for compare_groups' refit test;
        None for a result that was pickled or built from its fields."""
        source = getattr(self, "_source", None)
        return source.get("_rows") if isinstance(source, dict) else None

    def _check(self) -> None:
        need_shape(self, "point_values", (None, None))
        n, d = self.point_values.shape
        need_shape(self, "loading_values", (None, d))
        p = self.loading_values.shape[0]
        need_shape(self, "explained_values", (d,))
        need_shape(self, "center_values", (p,))
        need(isinstance(self.axis_names, list) and len(self.axis_names) == d
             and all(isinstance(a, str) for a in self.axis_names), self, "axis_names",
             f"a list of {d} str", repr(self.axis_names))
        need(type(self.normalize) is bool, self, "normalize", "a bool", repr(self.normalize))
        for name, length in (("units", n), ("connections", p), ("groups", n)):
            value = getattr(self, name)
            need(value is None or (hasattr(value, "__len__") and len(value) == length), self,
                 name, f"None or {length} labels", _length(value))
        need(self.group_names is None or (isinstance(self.group_names, tuple)
                                          and len(self.group_names) >= 2),
             self, "group_names", "None or a tuple of at least two groups",
             repr(self.group_names))
        need((self.groups is None) == (self.group_names is None), self, "group_names",
             "given exactly when groups are", repr(self.group_names))
        nodes = self.node_values
        if nodes is None:
            for name in ("codes", "centroid_values", "fit_values"):
                need(getattr(self, name) is None, self, name, "None without node_values",
                     _length(getattr(self, name)))
        else:
            need_shape(self, "node_values", (None, d))
            c = nodes.shape[0]
            need(p in (c * (c - 1) // 2, c * (c - 1)), self, "node_values",
                 f"one row per code of the {p} connections", f"{c} rows")
            need(isinstance(self.codes, list) and len(self.codes) == c, self, "codes",
                 f"a list of {c} codes", _length(self.codes))
            need(self.centroid_values is not None, self, "centroid_values",
                 "an array with node_values", "None")
            need_shape(self, "centroid_values", (n, d))
            need(self.fit_values is not None, self, "fit_values", "an array with node_values",
                 "None")
            need_shape(self, "fit_values", (d, 2))
            need_within(self, "fit_values", -1.0, 1.0, "correlations")
        need(0 <= self.empty_units <= n, self, "empty_units", f"a count in [0, {n}]",
             repr(self.empty_units))

    # The labelled views: a new pandas object over the read-only arrays.
    def _frame(self, values: FloatArray, index: Any) -> Any:
        if self.units is None:
            return values
        return pandas().DataFrame(values, index=index, columns=list(self.axis_names))

    @property
    def points(self) -> Any:
        return self._frame(self.point_values, self.units)

    @property
    def loadings(self) -> Any:
        return self._frame(self.loading_values, self.connections)

    @property
    def explained(self) -> Any:
        if self.units is None:
            return self.explained_values
        return pandas().Series(self.explained_values, index=list(self.axis_names),
                               name="explained")

    @property
    def center(self) -> Any:
        if self.units is None:
            return self.center_values
        return pandas().Series(self.center_values, index=self.connections, name="center")

    @property
    def nodes(self) -> Any:
        if self.node_values is None:
            return None
        return self._frame(self.node_values, pandas().Index(self.codes, name="code")
                           if self.units is not None else None)

    @property
    def centroids(self) -> Any:
        if self.centroid_values is None:
            return None
        return self._frame(self.centroid_values, self.units)

    @property
    def fit(self) -> Any:
        if self.fit_values is None or self.units is None:
            return self.fit_values
        return pandas().DataFrame(self.fit_values,
                                  index=pandas().Index(list(self.axis_names), name="axis"),
                                  columns=["pearson", "spearman"])

    def to_frame(self) -> Any:
        """The points as a DataFrame (units × axes), the group of each unit first.

        Examples
        --------
        >>> import norv
        >>> space = norv.project([[1.0, 0, 0], [0, 1, 0], [0, 0, 1], [1, 1, 0]],
        ...                      groups=["a", "a", "b", "b"], dims=1)
        >>> space.to_frame().columns.tolist()
        ['group', 'group_axis']
        """
        pd = pandas()
        frame = pd.DataFrame(self.point_values, columns=list(self.axis_names),
                             index=self.units if self.units is not None
                             else pd.RangeIndex(len(self.point_values), name="unit"))
        if self.groups is not None:
            frame.insert(0, self.group_level or "group", np.asarray(self.groups, dtype=object))
        return frame

    def transform(self, networks: Any, *, centroids: bool = False) -> Any:
        """Project other networks (the same connections) into this space.

        The networks are normalised as the fitted ones were, the fitted
        center is subtracted and the result is multiplied by the loadings,
        so the fitted networks themselves give back `points`. With
        ``centroids=True``, their centroids at the fitted node positions
        instead (so the fitted networks give back `centroids`).
        """
        matrix = _network_matrix(networks)
        centroids = check_bool(centroids, "centroids")
        if matrix.shape[1] != len(self.center_values):
            raise ValueError(f"networks must have {len(self.center_values)} columns (the "
                             f"connections of the projection), got an array of shape "
                             f"{matrix.shape}")
        if _is_frame(networks) and self.connections is not None \
                and list(networks.columns) != list(self.connections):
            raise ValueError("networks must have the connections of the projection as columns, "
                             "in the same order")
        if centroids:
            if self.node_values is None:
                raise ValueError("centroids: this projection has no node positions (its "
                                 "connections are not the pairs of a set of codes)")
            rows = normalize_networks(matrix) if self.normalize else matrix
            fold = None
            if len(self.center_values) != _pairs(len(self.node_values)):
                layout = _directed_layout(self.connections)
                if layout is None or len(layout[0]) != len(self.node_values):
                    raise ValueError("centroids: the node positions are for directed "
                                     "connections, but the projection's connections are not "
                                     "named 'i -> j'")
                fold = layout[1]
            weights, present = _code_weights(rows, len(self.node_values), fold)
            result = _project_rows(weights, self.node_values)
            result[~present] = np.nan
        else:
            rows = normalize_networks(matrix) if self.normalize else matrix
            result = _project_rows(rows - self.center_values, self.loading_values)
        if _is_frame(networks):
            return pandas().DataFrame(result, index=networks.index, columns=list(self.axis_names))
        return result

    def __repr__(self) -> str:
        shares = ", ".join(f"{name} {share:.1%}" for name, share in
                           zip(self.axis_names, self.explained_values))
        groups = ""
        if self.group_names:
            named = [repr(g) for g in self.group_names[:6]] + \
                (["..."] if len(self.group_names) > 6 else [])
            groups = ", groups " + (" and ".join(named) if len(named) == 2 else ", ".join(named))
        return f"<ProjectionResult {len(self.point_values)} units, {shares}{groups}>"


_NODE_FIELDS = frozenset({"node_values", "codes", "centroid_values", "fit_values", "empty_units"})


def _pairs(n_codes: int) -> int:
    return n_codes * (n_codes - 1) // 2


def _node_fields(rows: FloatArray, points: FloatArray, connections: Any,
                 directed: tuple[list[str], np.ndarray] | None = None) -> dict[str, Any]:
    n_codes = _code_count(rows.shape[1]) if directed is None else len(directed[0])
    nodes, centroids, fit, empty_units = _fit_nodes(rows, points, n_codes,
                                                    None if directed is None else directed[1])
    if nodes is not None:
        for array in (nodes, centroids, fit):
            array.setflags(write=False)
    codes = None if nodes is None or n_codes is None else \
        list(directed[0]) if directed is not None else _code_names(connections, n_codes)
    return {"node_values": nodes, "codes": codes, "centroid_values": centroids,
            "fit_values": fit, "empty_units": empty_units}


def _length(value: Any) -> str:
    if value is None:
        return "None"
    return f"{type(value).__name__} of {len(value)}" if hasattr(value, "__len__") \
        else type(value).__name__


def _line_counts(line_counts: Any, networks: Any, n_units: int) -> np.ndarray:
    """One whole number of lines per unit: a Series aligned on the units of
    `networks` (it may hold more units), or a sequence in their order."""
    pd = _pandas()
    if isinstance(line_counts, pd.DataFrame) or isinstance(line_counts, (str, bytes)) \
            or np.isscalar(line_counts):
        raise TypeError("line_counts must be a Series of lines per unit, as "
                        "unit_networks(..., return_line_counts=True) returns it, got "
                        f"{describe(line_counts)}")
    frame = _is_frame(networks)
    if isinstance(line_counts, pd.Series) and frame:
        index = line_counts.index
        if index.has_duplicates:
            raise ValueError(f"line_counts: the unit {index[index.duplicated()][0]!r} is in its "
                             "index twice; give one count per unit")
        found = networks.index.isin(index) if index.nlevels == networks.index.nlevels \
            else np.zeros(n_units, dtype=bool)
        if not found.all():
            raise ValueError(f"line_counts: no count for the unit "
                             f"{networks.index[int(np.argmin(found))]!r}; give a Series indexed "
                             "by the units of networks (index levels "
                             f"{list(networks.index.names)}, got {list(index.names)})")
        line_counts = line_counts.reindex(networks.index)
    values = np.asarray(line_counts)
    if values.ndim != 1 or len(values) != n_units:
        raise ValueError(f"line_counts must have one count per unit ({n_units}), got "
                         f"{describe(line_counts)}")
    if values.dtype.kind not in "iuf":
        raise TypeError(f"line_counts must hold whole numbers of lines, got dtype {values.dtype}")
    where = (lambda k: f"unit {networks.index[k]!r}") if frame else (lambda k: f"position {k}")
    if values.dtype.kind == "f":
        whole = np.isfinite(values) & (values == np.round(values))
        if not whole.all():
            k = int(np.argmin(whole))
            raise ValueError(f"line_counts must hold whole numbers of lines, got "
                             f"{values[k].item()!r} for {where(k)}")
    if (values < 0).any():
        k = int(np.argmax(values < 0))
        raise ValueError(f"line_counts must not be negative, got {values[k].item()!r} for "
                         f"{where(k)}")
    return values.astype(np.int64)


def _warn_small_units(matrix: FloatArray, counts: np.ndarray | None) -> None:
    """Warn of units with an empty network or fewer than SMALL_UNIT_LINES lines."""
    empty = int(np.count_nonzero(~(matrix != 0).any(axis=1)))
    small = 0 if counts is None else int(np.count_nonzero(counts < SMALL_UNIT_LINES))
    if not empty and not small:
        return
    few = f"fewer than {SMALL_UNIT_LINES} lines"
    if empty and small:
        found = f"of the {len(matrix)} units, {empty} have an empty network and {small} {few}"
    else:
        count = empty or small
        found = (f"{count} of the {len(matrix)} units {'has' if count == 1 else 'have'} "
                 + ("an empty network" if empty else few))
    ways = ([f"unit_networks(..., min_lines={SMALL_UNIT_LINES}) leaves out the small ones"]
            * bool(small)
            + ["networks[networks.sum(axis=1) > 0] leaves out the empty ones"] * bool(empty))
    warnings.warn(f"project: {found}; normalised, each unit weighs as much as any other and "
                  "can shape the axes" + (" (an empty network sits at the centre)" * bool(empty))
                  + f". To drop them before projecting: {'; '.join(ways)}",
                  SmallUnitsWarning, stacklevel=3)


def project(networks: Any, *, groups: Any = None, dims: int = 2, normalize: bool = True,
            reference: Any = None, line_counts: Any = None) -> ProjectionResult:
    """Project unit networks onto a few axes.

    Each unit's network is normalised to length 1 (``normalize=False``
    keeps the rows as they come), the networks are centred on their mean,
    and the centred networks are projected onto `dims` orthogonal axes:

    - without `groups`: the principal axes (right singular vectors of the
      centred networks), named ``PC1``, ``PC2``, ...;
    - with two groups: first the axis through the two groups' mean networks
      (their difference, unit length), named ``group_axis``, then the
      principal axes of what remains after that direction is removed,
      ``PC1``, ``PC2``, ...;
    - with k > 2 groups: first k − 1 axes that span the k centred group
      means, ``group_axis1`` … ``group_axis{k-1}``, ordered by the
      between-group sum of squares they carry (the principal axes of the
      group means, each mean weighted by the square root of its group's
      size), then the principal axes of what remains. With ``dims < k − 1``
      only the first `dims` group axes.

    Parameters
    ----------
    networks : DataFrame, 2-D array or Dask DataFrame (units × connections)
        One row per unit, e.g. from :func:`unit_networks`. Finite numbers.
        Dask networks (for millions of units) give a ``DaskProjection``:
        the Gram matrix of the connections and the group sums are summed
        over the partitions, the small matrix is decomposed once, and the
        points stay a Dask DataFrame. There `groups` names a column of
        `networks` (left out of the connections), or is a Dask Series
        partitioned like them, or one label per unit in their row order.
    groups : str, sequence, Series or None
        The name of an index level of `networks`, or one label per unit;
        at least two groups.
    dims : int
        Number of axes, at most the number of units and of connections.
    normalize : bool
        Normalise each row to length 1 first (rows of zeros stay zeros).
    reference : group label or None
        The group on the negative side of the (first) group axis; None: the
        first group in sorted order.
    line_counts : Series, sequence of int or None
        The number of lines of every unit, as ``unit_networks(...,
        return_line_counts=True)`` returns them: a Series aligned on the
        units (it may hold more, such as those ``min_lines`` left out), or
        one count per unit in row order. Whole numbers ≥ 0. Only for the
        warning below.

    Returns
    -------
    ProjectionResult
        ``points``, ``loadings``, ``explained``, ``center``, the fitted
        ``nodes`` with the units' ``centroids`` and their ``fit``, and
        ``transform(networks)`` for other networks. A DataFrame input gives
        labelled results; an array gives arrays.

    Notes
    -----
    Signs: a principal axis points so that its largest-magnitude loading is
    positive. The group axis of two groups runs from the reference group's
    mean network to the other's: the reference's units lie on its negative
    side on average and the other group's on its positive side, so a
    positive mean difference (other − reference) on ``group_axis`` means the
    other group lies higher. With k > 2 groups, ``group_axis1`` points away
    from the reference's mean (the reference's mean point is negative on
    it); the further group axes follow the principal-axis rule.
    ``group_names`` lists the groups in that order, the reference first.
    ``explained`` is each axis's sum of squared points over the sum of
    squares of the centred networks; the shares add up to at most 1.

    Node positions: the centroid of unit u's network is the weighted mean of
    the midpoints of its connections, c_u = Σ_k w_uk (n_i + n_j) / 2 / Σ_k w_uk
    over connections k = (i, j), with w the (normalised) networks and n_i the
    position of code i. The centroids are linear in the node positions, and
    ``nodes`` is the least-squares choice (minimum-norm where the codes do
    not determine it, e.g. a code in no network) that brings them closest
    to ``points``; units with empty networks are left out (``empty_units``).
    ``fit`` holds, per axis, the Pearson and Spearman correlations of the
    points with the centroids.

    Directed networks (every column ``"i -> j"``, from
    ``unit_networks(..., directed=True)``; in any column order) are
    projected like any others. In the node fit a directed connection
    i → j joins codes i and j as an undirected one does: c_u = Σ_k w_uk
    (n_i + n_j) / 2 / Σ_k w_uk over the ordered pairs k = (i, j), so a
    unit's centroid is that of its folded network (w_ij + w_ji for each
    pair), while its point is that of the directed network. Column names
    that mix ``"i -> j"`` with others, or that are not every ordered pair
    of their codes once, are a ValueError.

    Small units: normalised, a unit with one line weighs as much as one
    with thousands, and an empty network (all zeros) sits at the centre.
    ``project`` warns (:class:`SmallUnitsWarning`), naming how many, when
    units with empty networks or, given `line_counts`, with fewer than 5
    lines are in the space.

    The axes come from a singular value decomposition of the centred
    networks (with the group directions removed), computed on the serial
    OpenBLAS of the package's kernels: networks of any finite scale give the
    same axes, and the cost grows as min(units, connections)² ×
    max(units, connections). Axes after the group axes are orthogonal to
    them also where the networks have no variance left.
    """
    if _dispatch.is_dask_frame(networks):
        if line_counts is not None:
            raise TypeError("line_counts: not taken with Dask networks; leave the small units "
                            "out with unit_networks(..., min_lines=) instead")
        return _dispatch.dask_path("project")(networks, groups=groups, dims=dims,
                                              normalize=normalize, reference=reference)
    matrix = _network_matrix(networks)
    n_units, n_connections = matrix.shape
    dims = check_int(dims, "dims", minimum=1, maximum=min(n_units, n_connections))
    normalize = check_bool(normalize, "normalize")
    labels = names = codes = None
    if groups is not None:
        labels = _group_labels(groups, networks, n_units)
        names, codes = _ordered_groups(labels, reference)
    elif reference is not None:
        raise ValueError("reference: a reference group needs groups")
    frame = _is_frame(networks)
    directed = _directed_layout(networks.columns) if frame else None
    counts = None if line_counts is None else _line_counts(line_counts, networks, n_units)
    _warn_small_units(matrix, counts)

    rows = normalize_networks(matrix) if normalize else matrix
    centred = center_points(rows)
    center = _column_means(rows)
    # Sums of squares and the group means at a power-of-two scale, so that
    # neither overflows nor underflows; the shares and directions are the same.
    exponent = _power_of_two_scale(centred)
    scaled = _scaled(centred, exponent)
    total = float(np.einsum("ij,ij->", scaled, scaled))

    group_axes = None
    if labels is not None:
        assert names is not None and codes is not None
        group_axes = _group_axes(scaled, codes, names, min(len(names) - 1, dims))
    axes, axis_names = _all_axes(centred, group_axes, dims, 0 if names is None else len(names))

    points = _project_rows(centred, axes)
    if total > 0:
        scaled_points = _scaled(points, exponent)
        carried = np.einsum("ij,ij->j", scaled_points, scaled_points)
        explained = _shares(carried, total)
    else:
        explained = np.full(dims, np.nan)

    for array in (points, axes, explained, center):
        array.setflags(write=False)
    return ProjectionResult._lazy({
        "point_values": points, "loading_values": axes, "explained_values": explained,
        "center_values": center, "axis_names": axis_names, "normalize": normalize,
        "units": networks.index if frame else None,
        "connections": networks.columns if frame else None,
        "groups": None if labels is None else _frozen(labels), "group_names": names,
        "group_level": groups if isinstance(groups, str) else None,
        # The rows for the node fit and the refit test, kept apart from the
        # caller's own array, and the layout of directed connections.
        "_rows": rows if normalize else np.array(rows, copy=True), "_directed": directed})


def _frozen(values: np.ndarray) -> np.ndarray:
    values = np.array(values, copy=True)
    values.setflags(write=False)
    return values


def mean_networks(networks: Any, groups: Any, *, normalize: bool = True) -> Any:
    """The mean network of each group, as the projection sees them.

    Parameters
    ----------
    networks : DataFrame (units × connections)
    groups : str or sequence
        An index level of `networks` or one label per unit; at least two groups.
    normalize : bool
        Normalise each unit's network to length 1 before averaging (as
        :func:`project` does), so every unit weighs the same.

    Returns
    -------
    DataFrame with one row per group (in sorted order) and the columns of
    `networks`. For two groups their difference is the direction of the
    group axis; for more, the group axes span their differences. Each
    mean is finite wherever it is representable, also for networks near
    the largest float.
    """
    pd = _pandas()
    if not _is_frame(networks):
        raise TypeError(f"networks must be a DataFrame (units × connections), "
                        f"got {type(networks).__name__}")
    matrix = _network_matrix(networks)
    _directed_codes(networks.columns)  # mixed or malformed "i -> j" names are an error
    normalize = check_bool(normalize, "normalize")
    labels = _group_labels(groups, networks, len(matrix))
    names, codes = _ordered_groups(labels)
    rows = normalize_networks(matrix) if normalize else matrix
    means = np.vstack([_column_means(rows[codes == k]) for k in range(len(names))])
    return pd.DataFrame(means, index=pd.Index(list(names), name=groups if isinstance(groups, str)
                                              else "group"), columns=networks.columns)
