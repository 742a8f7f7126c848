"""The package's typed, immutable result objects.

Each is a frozen dataclass made by :func:`norv._result_base.result_class`:
its fields are declared once below, arrays are read-only (a caller who wants
to edit one takes a copy, and no edit can reach the result), counts and lags
are int64. A function over the core keeps the core's output and converts a
field on its first read, which keeps the package's calls close to the core's
own cost. Results pickle by value (the frozen fields, checked again on load),
so they travel to worker processes like the core's own result classes.
"""
from __future__ import annotations

from collections.abc import Hashable
from typing import Any, ClassVar

import numpy as np

from ._result_base import (FloatArray, IntArray, Result, need, need_shape, need_within,
                           pandas, result_class)


def _dimension_index(pd: Any, labels: Any, n: int) -> Any:
    if labels is not None:
        return pd.Index(labels, name="dimension")
    return pd.RangeIndex(n, name="dimension")


def labels_list(labels: Any) -> list[Hashable] | None:
    """Labels (an Index, a list, ...) as the list a result holds."""
    return None if labels is None else list(labels)


def _need_labels(result: Result, name: str, n: int) -> None:
    labels = getattr(result, name)
    if labels is not None:
        need(isinstance(labels, list) and len(labels) == n, result, name,
             f"None or a list of {n} labels", f"{type(labels).__name__} of {len(labels)}"
             if hasattr(labels, "__len__") else type(labels).__name__)


@result_class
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

    _labels_field: ClassVar[str | None] = "dimensions"

    n1: IntArray
    n2: IntArray
    t: FloatArray
    df: FloatArray
    pvalue_t: FloatArray
    cohens_d: FloatArray
    means: FloatArray
    sds: FloatArray
    U: FloatArray
    pvalue_u: FloatArray
    effect_r: FloatArray
    medians: FloatArray
    dimensions: list[Hashable] | None = None

    def _core_value(self, name: str, source: Any) -> Any:
        value = super()._core_value(name, source)
        if name in ("n1", "n2") and isinstance(value, int):
            # The core's counts, one for every dimension here.
            return np.full(len(self.t), value, dtype=np.int64)
        return value

    def _check(self) -> None:
        need_shape(self, "t", (None,))
        n = len(self.t)
        for name in ("n1", "n2", "df", "pvalue_t", "cohens_d", "U", "pvalue_u", "effect_r"):
            need_shape(self, name, (n,))
        for name in ("means", "sds", "medians"):
            need_shape(self, name, (2, n))
        for name in ("n1", "n2"):
            need_within(self, name, 0, np.inf, "counts", nan=False)
        need_within(self, "pvalue_t", 0.0, 1.0, "p-values")
        need_within(self, "pvalue_u", 0.0, 1.0, "p-values")
        need_within(self, "df", 0.0, np.inf, "degrees of freedom")
        need_within(self, "sds", 0.0, np.inf, "standard deviations")
        need_within(self, "effect_r", -1.0, 1.0, "effects")
        _need_labels(self, "dimensions", n)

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
        pd = pandas()
        f = self._asdict()
        columns = {"n1": f["n1"], "n2": f["n2"],
                   "mean1": f["means"][0], "mean2": f["means"][1],
                   "sd1": f["sds"][0], "sd2": f["sds"][1],
                   "median1": f["medians"][0], "median2": f["medians"][1],
                   "t": f["t"], "df": f["df"], "pvalue_t": f["pvalue_t"],
                   "cohens_d": f["cohens_d"], "U": f["U"], "pvalue_u": f["pvalue_u"],
                   "effect_r": f["effect_r"]}
        return pd.DataFrame(columns, index=_dimension_index(pd, self.dimensions, len(f["t"])))


@result_class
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

    _labels_field: ClassVar[str | None] = "codes"

    cooccurrence: IntArray
    pairs: IntArray
    containment: FloatArray
    duplicates: IntArray
    codes: list[Hashable] | None = None

    def _check(self) -> None:
        need_shape(self, "cooccurrence", (None, None))
        k = self.cooccurrence.shape[0]
        need_shape(self, "cooccurrence", (k, k))
        need_within(self, "cooccurrence", 0, np.inf, "counts", nan=False)
        need_shape(self, "pairs", (None, 2))
        need_shape(self, "containment", (len(self.pairs),))
        need_shape(self, "duplicates", (None, 2))
        need_within(self, "pairs", 0, k - 1, "code indices", nan=False)
        need_within(self, "duplicates", 0, k - 1, "code indices", nan=False)
        need_within(self, "containment", 0.0, 1.0, "shares", nan=False)
        _need_labels(self, "codes", k)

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
        pd = pandas()
        f = self._asdict()
        pairs, co = f["pairs"], f["cooccurrence"]
        sub, parent = pairs[:, 0], pairs[:, 1]
        names = self.codes
        if names is not None:
            labels = np.asarray(list(names), dtype=object)
            sub_col, parent_col = labels[sub], labels[parent]
        else:
            sub_col, parent_col = sub, parent
        return pd.DataFrame({"sub": sub_col, "parent": parent_col,
                             "sub_lines": co[sub, sub], "shared_lines": co[sub, parent],
                             "containment": f["containment"]})


@result_class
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


    degree: int
    coeffs_x: FloatArray
    coeffs_y: FloatArray
    basis: str
    basis_alpha: FloatArray
    basis_norm2: FloatArray
    cv_error: float
    aic: float
    t: FloatArray
    fitted_points: FloatArray

    def _check(self) -> None:
        need_within(self, "degree", 0, np.inf, "a degree", nan=False)
        need(self.basis in ("orthogonal", "raw"), self, "basis", "'orthogonal' or 'raw'",
             repr(self.basis))
        for name in ("coeffs_x", "coeffs_y"):
            need_shape(self, name, (self.degree + 1,))
        for name in ("basis_alpha", "basis_norm2", "t"):
            need_shape(self, name, (None,))
        need_shape(self, "fitted_points", (len(self.t), 2))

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
        pd = pandas()
        f = self._asdict()
        return pd.DataFrame({"coeffs_x": f["coeffs_x"], "coeffs_y": f["coeffs_y"]},
                            index=pd.RangeIndex(len(f["coeffs_x"]), name="power"))


@result_class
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


    t: FloatArray
    vx: FloatArray
    vy: FloatArray
    speed: FloatArray
    ax: FloatArray
    ay: FloatArray
    heading_rate: FloatArray
    curvature: FloatArray

    def _check(self) -> None:
        need_shape(self, "t", (None,))
        for name in self._fields:
            need_shape(self, name, (len(self.t),))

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
        pd = pandas()
        return pd.DataFrame(self._asdict())


@result_class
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


    lag: int
    mean_distance: float
    valid_count: int

    def _check(self) -> None:
        need_within(self, "valid_count", 0, np.inf, "a count", nan=False)

    def to_frame(self) -> Any:
        """One row: lag, mean_distance, valid_count."""
        pd = pandas()
        return pd.DataFrame({k: [v] for k, v in self._asdict().items()})


@result_class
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


    best_lag: int
    min_mean_distance: float
    lags: IntArray
    mean_distances: FloatArray
    valid_counts: IntArray

    def _check(self) -> None:
        need_shape(self, "lags", (None,))
        for name in ("mean_distances", "valid_counts"):
            need_shape(self, name, (len(self.lags),))
        need_within(self, "valid_counts", 0, np.inf, "counts", nan=False)

    def to_frame(self) -> Any:
        """One row per lag: mean_distance and valid_count, indexed by lag."""
        pd = pandas()
        f = self._asdict()
        return pd.DataFrame({"mean_distance": f["mean_distances"],
                             "valid_count": f["valid_counts"]},
                            index=pd.Index(f["lags"], name="lag"))


__all__ = ["GroupStatsResult", "NestingCandidatesResult", "PolyFitResult",
           "CurveDerivatives", "TurnLagResult", "LagSweepResult"]

