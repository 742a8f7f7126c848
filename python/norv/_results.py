"""Typed, immutable result objects.

A result keeps what the core returned and turns it into its fields on first
read: arrays become read-only (a caller who wants to edit one takes a copy,
and no edit can reach the result), counts and lags become int64. Building a
result therefore costs one small object, which keeps the package's calls
close to the core's own cost. Results pickle by value (the frozen fields),
so they travel to worker processes like the core's own result classes.
"""
from __future__ import annotations

from collections.abc import Hashable
from collections.abc import Callable
from typing import Any, ClassVar, Generic, NoReturn, TypeVar, overload

import numpy as np
from numpy.typing import NDArray

FloatArray = NDArray[np.float64]
IntArray = NDArray[np.int64]

T = TypeVar("T")
R = TypeVar("R", bound="Result")


class Field(Generic[T]):
    """One read-only attribute of a result."""

    __slots__ = ("index", "name")

    def __init__(self) -> None:
        self.index = -1
        self.name = ""

    def __set_name__(self, owner: type, name: str) -> None:
        self.name = name
        self.index = owner.__dict__["_fields"].index(name)

    @overload
    def __get__(self, obj: None, owner: type) -> Field[T]: ...
    @overload
    def __get__(self, obj: Result, owner: type) -> T: ...

    def __get__(self, obj: Result | None, owner: type) -> Field[T] | T:
        if obj is None:
            return self
        try:
            values = obj._values
        except AttributeError:          # first read of any field
            values = obj._values = [_MISSING] * len(obj._fields)
        value = values[self.index]
        if value is _MISSING:
            value = values[self.index] = obj._convert(self.index)
        return value  # type: ignore[no-any-return]

    def __set__(self, obj: Result, value: object) -> NoReturn:
        raise AttributeError(f"{type(obj).__name__}.{self.name} is read-only")

    def __delete__(self, obj: Result) -> NoReturn:
        raise AttributeError(f"{type(obj).__name__}.{self.name} is read-only")


_MISSING = object()
_F64 = np.dtype(np.float64)
_I64 = np.dtype(np.int64)


def _frozen_array(value: Any, dtype: np.dtype[Any]) -> Any:
    array = np.asarray(value)
    if array.dtype is not dtype and array.dtype.num != dtype.num:
        array = array.astype(dtype)  # also turns the core's longlong into plain int64
    elif isinstance(array.base, np.ndarray) or not array.flags.writeable:
        # A view may share memory with an array someone else holds: copy it.
        # Arrays the core made (their base is the core's buffer owner) or
        # this package made (no base) are referenced by the source alone.
        array = array.copy()
    array.setflags(write=False)
    return array


_CONVERT: dict[str, Callable[[Any], Any]] = {
    "float64": lambda v: _frozen_array(v, _F64),
    "int64": lambda v: _frozen_array(v, _I64),
    "int": int,
    "float": float,
    "str": str,
}


def _format(value: Any, indent: int) -> str:
    if isinstance(value, np.ndarray):
        return np.array2string(value, precision=6, separator=", ", threshold=24, edgeitems=3,
                               prefix=" " * indent)
    return repr(value)


class Result:
    """Base of the result classes: fields by attribute, `to_frame()`, pickling."""

    __slots__ = ("_source", "_values", "_labels")
    _fields: ClassVar[tuple[str, ...]] = ()
    _kinds: ClassVar[tuple[str, ...]] = ()
    _labels_name: ClassVar[str] = "labels"

    _source: Any
    _values: list[Any]
    _labels: Any

    def __init__(self, source: Any, labels: Any = None) -> None:
        """`source`: the fields in order (a tuple, such as the state of the
        core's result classes), a dict of them (the core's dict results), or
        an object holding them as attributes."""
        self._source = source
        self._labels = labels   # _values is set on the first read of a field

    def _convert(self, index: int) -> Any:
        source = self._source
        if type(source) is tuple:       # the core's state, in field order
            value = source[index]
        elif type(source) is dict:
            value = source[self._fields[index]]
        else:
            value = getattr(source, self._fields[index])
        return _CONVERT[self._kinds[index]](value)

    def _fields_dict(self) -> dict[str, Any]:
        return {name: getattr(self, name) for name in self._fields}

    def __repr__(self) -> str:
        lines = [f"{type(self).__name__}("]
        shown = self._fields_dict()
        if self._labels is not None:
            shown = {self._labels_name: list(self._labels), **shown}
        for name, value in shown.items():
            lead = f"    {name}="
            lines.append(f"{lead}{_format(value, len(lead))},")
        lines.append(")")
        return "\n".join(lines)

    def __reduce__(self) -> tuple[Any, ...]:
        return (_rebuild, (type(self), tuple(self._fields_dict().values()), self._labels))

    def __copy__(self: R) -> R:
        return self          # immutable: a copy is the object itself

    def __deepcopy__(self: R, memo: dict[int, Any]) -> R:
        return self

    def to_frame(self) -> Any:
        """The figures as a tidy pandas DataFrame."""
        raise NotImplementedError  # pragma: no cover - every result class defines it


def _rebuild(cls: type[R], values: tuple[Any, ...], labels: Any) -> R:
    result = cls.__new__(cls)
    Result.__init__(result, dict(zip(cls._fields, values)), labels)
    return result


def _pandas() -> Any:
    try:
        import pandas
    except ImportError as error:  # pragma: no cover - pandas is installed for the tests
        raise ImportError("to_frame() needs pandas, which is not installed") from error
    return pandas


def _dimension_index(pd: Any, labels: Any, n: int) -> Any:
    if labels is not None:
        return pd.Index(labels, name="dimension")
    return pd.RangeIndex(n, name="dimension")


class GroupStatsResult(Result):
    """Two-group comparison, one entry per dimension (column of the groups).

    Attributes
    ----------
    n1, n2 : int64 arrays (n_dims,)
        Values of group 1 and group 2 used in each dimension: the row counts,
        or fewer where ``nan_policy="omit"`` dropped missing values.
    t, df, pvalue_t : float64 arrays (n_dims,)
        Welch t statistic of mean1 - mean2 (positive when group 1's mean is
        higher), Welch-Satterthwaite degrees of freedom and its two-tailed
        p-value.
    cohens_d : float64 array (n_dims,)
        Cohen's d, (mean1 - mean2) over the pooled standard deviation:
        positive when group 1's mean is higher, as t (0 when both SDs are 0).
    means, sds, medians : float64 arrays (2, n_dims)
        Row 0 group 1, row 1 group 2; SDs with divisor n - 1.
    U, pvalue_u : float64 arrays (n_dims,)
        Rank-sum statistic of group 1 (R's W) and its two-tailed p-value from
        the normal approximation with tie and continuity correction.
    effect_r : float64 array (n_dims,)
        Rank-biserial effect 1 - 2U / (n1 n2): positive when group 1 tends to
        lie lower (the opposite sign of t and d), +1 when every value of
        group 1 lies below every value of group 2.
    dimensions : list or None
        The groups' column labels when they were DataFrames.
    """

    __slots__ = ()
    _fields = ("n1", "n2", "t", "df", "pvalue_t", "cohens_d", "means", "sds", "U",
               "pvalue_u", "effect_r", "medians")
    _kinds = ("int64", "int64") + ("float64",) * 10
    _labels_name = "dimensions"

    n1: Field[IntArray] = Field()
    n2: Field[IntArray] = Field()
    t: Field[FloatArray] = Field()
    df: Field[FloatArray] = Field()
    pvalue_t: Field[FloatArray] = Field()
    cohens_d: Field[FloatArray] = Field()
    means: Field[FloatArray] = Field()
    sds: Field[FloatArray] = Field()
    U: Field[FloatArray] = Field()
    pvalue_u: Field[FloatArray] = Field()
    effect_r: Field[FloatArray] = Field()
    medians: Field[FloatArray] = Field()

    def _convert(self, index: int) -> Any:
        if index < 2:
            source = self._source
            count = source[index] if type(source) is tuple else self._read_count(index)
            if isinstance(count, int):  # the core's counts: one per dimension here
                return _frozen_array(np.full(len(self.t), count, dtype=np.int64), _I64)
        return super()._convert(index)

    def _read_count(self, index: int) -> Any:
        source = self._source
        name = self._fields[index]
        return source[name] if type(source) is dict else getattr(source, name)

    @property
    def dimensions(self) -> list[Hashable] | None:
        """The column labels of the groups, if they had any."""
        return None if self._labels is None else list(self._labels)

    def to_frame(self) -> Any:
        """One row per dimension: counts, means, SDs, medians and both tests.

        Examples
        --------
        >>> import norv
        >>> r = norv.group_stats([[1.0], [2.0], [3.0]], [[4.0], [5.0], [6.0]])
        >>> r.to_frame()[["mean1", "mean2", "t", "df", "U", "effect_r"]]
                   mean1  mean2         t   df    U  effect_r
        dimension
        0            2.0    5.0 -3.674235  4.0  0.0       1.0
        """
        pd = _pandas()
        f = self._fields_dict()
        columns = {"n1": f["n1"], "n2": f["n2"],
                   "mean1": f["means"][0], "mean2": f["means"][1],
                   "sd1": f["sds"][0], "sd2": f["sds"][1],
                   "median1": f["medians"][0], "median2": f["medians"][1],
                   "t": f["t"], "df": f["df"], "pvalue_t": f["pvalue_t"],
                   "cohens_d": f["cohens_d"], "U": f["U"], "pvalue_u": f["pvalue_u"],
                   "effect_r": f["effect_r"]}
        return pd.DataFrame(columns, index=_dimension_index(pd, self._labels, len(f["t"])))


class NestingCandidatesResult(Result):
    """Nested-code candidates.

    Attributes
    ----------
    cooccurrence : int64 array (n_codes, n_codes)
        (i, i): lines on which code i is present; (i, j): lines carrying both.
    pairs : int64 array (k, 2)
        (sub, parent) column indices, sorted by sub then parent: at least
        `threshold` of the sub's lines also carry the parent.
    containment : float64 array (k,)
        cooccurrence[sub, parent] / cooccurrence[sub, sub] of each pair.
    duplicates : int64 array (d, 2)
        (i, j), i < j: codes present on exactly the same lines (never pairs).
    codes : list or None
        The code names (the columns of a DataFrame argument).
    """

    __slots__ = ()
    _fields = ("cooccurrence", "pairs", "containment", "duplicates")
    _kinds = ("int64", "int64", "float64", "int64")
    _labels_name = "codes"

    cooccurrence: Field[IntArray] = Field()
    pairs: Field[IntArray] = Field()
    containment: Field[FloatArray] = Field()
    duplicates: Field[IntArray] = Field()

    @property
    def codes(self) -> list[Hashable] | None:
        """The code names, if the codes came as a DataFrame."""
        return None if self._labels is None else list(self._labels)

    def to_frame(self) -> Any:
        """One row per (sub, parent) pair: names (or indices), shared lines, containment.

        Examples
        --------
        >>> import pandas as pd, norv
        >>> codes = pd.DataFrame([[1, 1, 0], [1, 1, 0], [0, 1, 1], [1, 1, 0], [0, 1, 0]],
        ...                      columns=["A", "B", "C"])
        >>> norv.nesting_candidates(codes, min_rows=1).to_frame()
          sub parent  sub_lines  shared_lines  containment
        0   A      B          3             3          1.0
        1   C      B          1             1          1.0
        """
        pd = _pandas()
        f = self._fields_dict()
        pairs, co = f["pairs"], f["cooccurrence"]
        sub, parent = pairs[:, 0], pairs[:, 1]
        names = self._labels
        if names is not None:
            labels = np.asarray(list(names), dtype=object)
            sub_col, parent_col = labels[sub], labels[parent]
        else:
            sub_col, parent_col = sub, parent
        return pd.DataFrame({"sub": sub_col, "parent": parent_col,
                             "sub_lines": co[sub, sub], "shared_lines": co[sub, parent],
                             "containment": f["containment"]})


class PolyFitResult(Result):
    """A fitted 2-D polynomial curve x(t), y(t).

    Attributes
    ----------
    degree : int
        Degree of the curve (chosen, or the fixed one).
    coeffs_x, coeffs_y : float64 arrays (degree + 1,)
        Power coefficients of x(t) and y(t), lowest power first, in t itself:
        the input of `eval_curve`, `eval_derivatives` and the distances.
    basis : str
        "orthogonal" or "raw": the basis the least squares were solved in.
    basis_alpha, basis_norm2 : float64 arrays (degree,), (degree + 2,)
        Centring constants and squared norms of the orthogonal basis (R's
        poly() coefficients), for information; empty for "raw".
    cv_error : float
        Sum over both coordinates of the squared leave-one-out residuals of
        the accepted degree.
    aic : float
        n ln(RSS / 2n) + 4 (degree + 1) of the accepted degree (RSS / 2n
        floored at 1e-12).
    t : float64 array (n,)
        The parameter value of each point (evenly spaced on [0, 1] unless given).
    fitted_points : float64 array (n, 2)
        Fitted x in column 0, fitted y in column 1.
    """

    __slots__ = ()
    _fields = ("degree", "coeffs_x", "coeffs_y", "basis", "basis_alpha", "basis_norm2",
               "cv_error", "aic", "t", "fitted_points")
    _kinds = ("int", "float64", "float64", "str", "float64", "float64", "float", "float",
              "float64", "float64")

    degree: Field[int] = Field()
    coeffs_x: Field[FloatArray] = Field()
    coeffs_y: Field[FloatArray] = Field()
    basis: Field[str] = Field()
    basis_alpha: Field[FloatArray] = Field()
    basis_norm2: Field[FloatArray] = Field()
    cv_error: Field[float] = Field()
    aic: Field[float] = Field()
    t: Field[FloatArray] = Field()
    fitted_points: Field[FloatArray] = Field()

    def to_frame(self) -> Any:
        """One row per power of t: the coefficients of x(t) and y(t).

        Examples
        --------
        >>> import numpy as np, norv
        >>> t = np.linspace(0, 1, 5)
        >>> fit = norv.fit_poly(np.column_stack([2 * t, 1 + t]), fixed_degree=1)
        >>> fit.to_frame().round(12)
               coeffs_x  coeffs_y
        power
        0           0.0       1.0
        1           2.0       1.0
        """
        pd = _pandas()
        f = self._fields_dict()
        return pd.DataFrame({"coeffs_x": f["coeffs_x"], "coeffs_y": f["coeffs_y"]},
                            index=pd.RangeIndex(len(f["coeffs_x"]), name="power"))


class CurveDerivatives(Result):
    """Velocities, accelerations and curvature of a curve, one entry per t.

    Attributes
    ----------
    t : float64 array (m,)
        The values of t evaluated (a copy of `t_eval`).
    vx, vy : float64 arrays (m,)
        Velocity x'(t), y'(t).
    speed : float64 array (m,)
        sqrt(vx**2 + vy**2).
    ax, ay : float64 arrays (m,)
        Acceleration x''(t), y''(t).
    heading_rate : float64 array (m,)
        The cross product vx*ay - vy*ax: speed**2 times the rate at which
        the heading turns (radians per unit of t). Positive for a turn to
        the left (counter-clockwise with y up). It grows with the cube of
        the traversal rate; `curvature` does not depend on it.
    curvature : float64 array (m,)
        Signed curvature heading_rate / speed**3, and 0.0 where speed**3 is
        at most 1e-12 (a standstill has no defined curvature).
    """

    __slots__ = ()
    _fields = ("t", "vx", "vy", "speed", "ax", "ay", "heading_rate", "curvature")
    _kinds = ("float64",) * 8

    t: Field[FloatArray] = Field()
    vx: Field[FloatArray] = Field()
    vy: Field[FloatArray] = Field()
    speed: Field[FloatArray] = Field()
    ax: Field[FloatArray] = Field()
    ay: Field[FloatArray] = Field()
    heading_rate: Field[FloatArray] = Field()
    curvature: Field[FloatArray] = Field()

    def to_frame(self) -> Any:
        """One row per evaluated t.

        Examples
        --------
        >>> import norv
        >>> d = norv.eval_derivatives([1.0, 0.0, -0.5], [0.0, 1.0], [0.0, 0.5])
        >>> d.to_frame()
            t   vx   vy     speed   ax   ay  heading_rate  curvature
        0  0.0  0.0  1.0  1.000000 -1.0  0.0           1.0   1.000000
        1  0.5 -0.5  1.0  1.118034 -1.0  0.0           1.0   0.715542
        """
        pd = _pandas()
        return pd.DataFrame(self._fields_dict())


class TurnLagResult(Result):
    """How closely track A follows track B at one lag.

    Attributes
    ----------
    lag : int
        The lag (`delta`): A at time t is paired with B's point current at
        t - lag.
    mean_distance : float
        Mean distance of the pairs; 0.0 when no point of A found a partner.
    valid_count : int
        Number of points of A that found a partner in B.
    """

    __slots__ = ()
    _fields = ("lag", "mean_distance", "valid_count")
    _kinds = ("int", "float", "int")

    lag: Field[int] = Field()
    mean_distance: Field[float] = Field()
    valid_count: Field[int] = Field()

    def to_frame(self) -> Any:
        """One row: lag, mean_distance, valid_count."""
        pd = _pandas()
        return pd.DataFrame({k: [v] for k, v in self._fields_dict().items()})


class LagSweepResult(Result):
    """Following of track B by track A at every lag from -max_lag to max_lag.

    Attributes
    ----------
    best_lag : int
        The lag with the smallest mean distance among lags that paired a
        point (the most negative of tied lags); 0 when no lag paired any.
    min_mean_distance : float
        That smallest mean distance; 0.0 when no lag paired any point.
    lags : int64 array (2 max_lag + 1,)
        -max_lag ... max_lag.
    mean_distances : float64 array (2 max_lag + 1,)
        Mean distance at each lag (0.0 where nothing paired).
    valid_counts : int64 array (2 max_lag + 1,)
        Number of points of A paired at each lag.
    """

    __slots__ = ()
    _fields = ("best_lag", "min_mean_distance", "lags", "mean_distances", "valid_counts")
    _kinds = ("int", "float", "int64", "float64", "int64")

    best_lag: Field[int] = Field()
    min_mean_distance: Field[float] = Field()
    lags: Field[IntArray] = Field()
    mean_distances: Field[FloatArray] = Field()
    valid_counts: Field[IntArray] = Field()

    def to_frame(self) -> Any:
        """One row per lag: mean_distance and valid_count, indexed by lag."""
        pd = _pandas()
        f = self._fields_dict()
        return pd.DataFrame({"mean_distance": f["mean_distances"],
                             "valid_count": f["valid_counts"]},
                            index=pd.Index(f["lags"], name="lag"))


__all__ = ["Result", "GroupStatsResult", "NestingCandidatesResult", "PolyFitResult",
           "CurveDerivatives", "TurnLagResult", "LagSweepResult"]

