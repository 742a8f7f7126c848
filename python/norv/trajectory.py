"""2-D tracks as parametric polynomial curves x(t), y(t).

A curve is a pair of power coefficient vectors (lowest power first, in t
itself), as `fit_poly` returns them in ``coeffs_x`` and ``coeffs_y`` and as
the evaluation and distance functions take them. The default t of a fit
runs evenly from 0 to 1.
"""
from __future__ import annotations

from typing import TYPE_CHECKING, Any, overload

import numpy as np
from numpy.typing import ArrayLike

from _norv import trajectory as _core

from . import _kernels
from ._results import CurveDerivatives, LagSweepResult, PolyFitResult, TurnLagResult
from ._validation import (F64, NO_LABELS, ArrayInput, FloatArray, check_choice, check_columns,
                          check_finite, check_int, check_interval, frame, matrix, vector)

if TYPE_CHECKING:
    from pandas import DataFrame, Series

__all__ = ["fit_poly", "eval_curve", "eval_derivatives", "integrated_distance",
           "lagged_distance", "signed_turn_lag", "sweep_signed_turn_lags",
           "dist_dist_correlation", "PolyFitResult", "CurveDerivatives", "TurnLagResult",
           "LagSweepResult"]

_INT32_MAX = 2**31 - 1
# Each argument's bounds, written once: the inline guard at the call takes the
# ordinary value without a call, the checking helper all the rest.
_MAX_DEGREE_MIN, _MAX_DEGREE_MAX = 1, _INT32_MAX
_FIXED_DEGREE_MIN = 0                # and at most n - 1
_CRITERIA = ("loocv", "aic")
_BASES = ("orthogonal", "raw")
_INF = float("inf")
_LAG_LOW, _LAG_HIGH = 0.0, 0.999   # lag in [low, high)
_DELTA_MIN, _DELTA_MAX = -_INT32_MAX - 1, _INT32_MAX
_MAX_LAG_MIN, _MAX_LAG_MAX = 1, 1_073_741_823
_POINTS = "(points × 2: x, y)"


def _points(value: object, name: str) -> FloatArray:
    array, _ = matrix(value, name, _POINTS)
    if array.shape[1] != 2:
        check_columns(array, name, 2, "x and y, one row per point")
    return array


_ndarray = np.ndarray


def _plain(*arrays: Any) -> bool:
    """Whether every argument is a 1-D float64 ndarray, for the core as it is."""
    for a in arrays:
        if type(a) is not _ndarray or a.ndim != 1 or a.dtype is not F64:
            return False
    return True


def _coeffs(value: object, name: str) -> FloatArray:
    return vector(value, name, "(power coefficients, lowest power first)")[0]


def fit_poly(points: ArrayLike | DataFrame, t: ArrayLike | None = None, max_degree: int = 3,
             fixed_degree: int = 0, criterion: str = "loocv",
             basis: str = "orthogonal") -> PolyFitResult:
    """Fit a 2-D parametric polynomial curve x(t), y(t) by least squares.

    The degree is chosen by leave-one-out cross-validation or AIC among
    1 ... min(max_degree, n - 2), or fixed by the caller.

    Parameters
    ----------
    points : array-like (n × 2)
        x in column 0, y in column 1, one row per point; at least 2 points.
        A 2 × n (transposed) array or one with other columns is refused.
    t : array-like (n,), optional
        Parameter value of each point, finite; by default n evenly spaced
        values from 0 to 1.
    max_degree : int, default 3
        Highest degree tried when the degree is chosen; at least 1.
    fixed_degree : int, default 0
        A value from 1 to n - 1 fits exactly that degree; 0 chooses it.
    criterion : {"loocv", "aic"}, default "loocv"
        "loocv": the smallest sum of squared leave-one-out residuals;
        "aic": the smallest AIC. Case is ignored.
    basis : {"orthogonal", "raw"}, default "orthogonal"
        Basis the least squares are solved in: R's orthogonal polynomials
        (needs more distinct t values than the degree) or plain powers.
        Case is ignored.

    Returns
    -------
    PolyFitResult
        ``degree``, ``coeffs_x``, ``coeffs_y`` (power coefficients),
        ``basis``, ``basis_alpha``, ``basis_norm2``, ``cv_error``, ``aic``,
        ``t`` and ``fitted_points`` (n × 2); ``to_frame()`` lists the
        coefficients by power.

    Raises
    ------
    ValueError
        `points` not n × 2 or fewer than 2 points; `t` of a length other
        than n or not finite; `max_degree` below 1; `fixed_degree` negative
        or above n - 1; an unknown `criterion` or `basis`; with the
        orthogonal basis, a degree not below the number of distinct t.

    Notes
    -----
    Among equal scores the lower degree wins, and both ``cv_error`` and
    ``aic`` are those of the accepted degree whichever criterion chose it.
    Where the orthogonal fit is well defined, the raw and orthogonal bases
    give the same fits to about 1e-8 relative. NaN coordinates are not
    refused: they make the coefficients and scores NaN (and the lowest
    degree is returned).

    Examples
    --------
    >>> import numpy as np, norv
    >>> t = np.linspace(0, 1, 6)
    >>> fit = norv.fit_poly(np.column_stack([t, t**2]))
    >>> fit.degree
    2
    >>> fit.coeffs_y.round(12) + 0.0
    array([0., 0., 1.])
    """
    array = _points(points, "points")
    n = array.shape[0]
    if n < 2:
        raise ValueError(f"points must have at least 2 rows (points), got an array of shape "
                         f"{array.shape}")
    times: FloatArray | None = None
    if t is not None:
        times = vector(t, "t", "(one value per point)")[0]
        if times.shape[0] != n:
            raise ValueError(f"t must have {n} entries (one per point), got {times.shape[0]}")
        if not np.isfinite(times).all():
            raise ValueError("t must be finite, got a NaN or an infinite value")
    if not (type(max_degree) is int and _MAX_DEGREE_MIN <= max_degree <= _MAX_DEGREE_MAX):
        max_degree = check_int(max_degree, "max_degree", minimum=_MAX_DEGREE_MIN,
                               maximum=_MAX_DEGREE_MAX)
    if not (type(fixed_degree) is int and _FIXED_DEGREE_MIN <= fixed_degree < n):
        fixed_degree = check_int(fixed_degree, "fixed_degree", minimum=_FIXED_DEGREE_MIN)
        if fixed_degree > n - 1:
            raise ValueError(f"fixed_degree must be at most n - 1 = {n - 1} for {n} points, "
                             f"got {fixed_degree}")
    if not (type(criterion) is str and criterion in _CRITERIA):
        criterion = check_choice(criterion, "criterion", _CRITERIA)
    if not (type(basis) is str and basis in _BASES):
        basis = check_choice(basis, "basis", _BASES)
    return PolyFitResult._lazy(_core.fit_poly(array, times, max_degree, fixed_degree, criterion,
                                              basis))


@overload
def eval_curve(coeffs_x: ArrayLike, coeffs_y: ArrayLike, t_eval: ArrayInput) -> FloatArray: ...
@overload
def eval_curve(coeffs_x: ArrayLike, coeffs_y: ArrayLike, t_eval: Series) -> DataFrame: ...
@overload
def eval_curve(coeffs_x: ArrayLike, coeffs_y: ArrayLike, t_eval: ArrayLike) -> FloatArray: ...


def eval_curve(coeffs_x: Any, coeffs_y: Any, t_eval: Any) -> Any:
    """The points (x(t), y(t)) of a curve at the given values of t.

    Parameters
    ----------
    coeffs_x, coeffs_y : array-like (any length)
        Power coefficients of x(t) and y(t), lowest power first (``fit.coeffs_x``,
        ``fit.coeffs_y``); empty is the zero polynomial.
    t_eval : array-like (m,)
        Values of t, in any order, inside or outside the fitted range.

    Returns
    -------
    ndarray (m, 2)
        x in column 0, y in column 1; a DataFrame with columns "x", "y" and
        the index of `t_eval` when that is a Series. NaN in t gives NaN
        points (a constant curve stays constant).

    Examples
    --------
    >>> import norv
    >>> norv.eval_curve([0.0, 1.0], [0.0, 2.0], [0.0, 0.5, 1.0])
    array([[0. , 0. ],
           [0.5, 1. ],
           [1. , 2. ]])
    """
    if _plain(coeffs_x, coeffs_y, t_eval):
        return _core.eval_curve(coeffs_x, coeffs_y, t_eval)
    cx = _coeffs(coeffs_x, "coeffs_x")
    cy = _coeffs(coeffs_y, "coeffs_y")
    times, labels = vector(t_eval, "t_eval", "(values of t)")
    result = _core.eval_curve(cx, cy, times)
    if labels is NO_LABELS:
        return result
    return frame(result, labels.index, ["x", "y"])


def eval_derivatives(coeffs_x: ArrayLike, coeffs_y: ArrayLike,
                     t_eval: ArrayLike) -> CurveDerivatives:
    """Velocity, speed, acceleration, heading rate and curvature of a curve.

    Parameters
    ----------
    coeffs_x, coeffs_y : array-like (any length)
        Power coefficients of x(t) and y(t), lowest power first.
    t_eval : array-like (m,)
        Values of t at which to evaluate.

    Returns
    -------
    CurveDerivatives
        ``t``, ``vx``, ``vy``, ``speed``, ``ax``, ``ay``, ``heading_rate``
        (the cross product vx·ay - vy·ax: speed² times the turning rate of
        the heading) and ``curvature`` (heading_rate / speed³, 0.0 where
        speed³ ≤ 1e-12), each (m,); ``to_frame()`` gives one row per t.
        Positive values turn left (counter-clockwise with y up). A NaN t
        gives NaN wherever a power of t enters (terms of low degree stay
        finite), and a NaN speed gives curvature 0.0.

    Examples
    --------
    >>> import norv
    >>> d = norv.eval_derivatives([1.0, 0.0, -0.5], [0.0, 1.0], [0.0])
    >>> d.vy, d.ax, d.heading_rate, d.curvature
    (array([1.]), array([-1.]), array([1.]), array([1.]))
    """
    if _plain(coeffs_x, coeffs_y, t_eval):
        plain: Any = (coeffs_x, coeffs_y, t_eval)
        return CurveDerivatives._lazy(_core.eval_derivatives(plain[0], plain[1], plain[2]))
    cx = _coeffs(coeffs_x, "coeffs_x")
    cy = _coeffs(coeffs_y, "coeffs_y")
    times = vector(t_eval, "t_eval", "(values of t)")[0]
    return CurveDerivatives._lazy(_core.eval_derivatives(cx, cy, times))


def integrated_distance(coeffs_ax: ArrayLike, coeffs_ay: ArrayLike, coeffs_bx: ArrayLike,
                        coeffs_by: ArrayLike, t_start: float = 0.0, t_end: float = 1.0) -> float:
    """Integral over [t_start, t_end] of the distance between curves A and B at equal t.

    Parameters
    ----------
    coeffs_ax, coeffs_ay : array-like
        Power coefficients of curve A's x(t) and y(t).
    coeffs_bx, coeffs_by : array-like
        Power coefficients of curve B's x(t) and y(t).
    t_start, t_end : float, default 0.0 and 1.0
        Finite bounds with t_start ≤ t_end (equal bounds give 0.0).

    Returns
    -------
    float
        The integral (not the mean) of ‖A(t) - B(t)‖, by a 32-point
        Gauss-Legendre rule; NaN when a coefficient is NaN.

    Raises
    ------
    ValueError
        A bound that is not finite, or t_start > t_end.

    Examples
    --------
    >>> import norv
    >>> round(norv.integrated_distance([0.0], [0.0], [3.0], [4.0], 0.0, 2.0), 12)
    10.0
    """
    if not (type(t_start) is float and type(t_end) is float and -_INF < t_start <= t_end < _INF):
        t_start, t_end = check_finite(t_start, "t_start"), check_finite(t_end, "t_end")
    if t_start > t_end:
        raise ValueError(f"t_start must not be above t_end, got t_start={t_start!r} "
                         f"and t_end={t_end!r}")
    if _plain(coeffs_ax, coeffs_ay, coeffs_bx, coeffs_by):
        plain: Any = (coeffs_ax, coeffs_ay, coeffs_bx, coeffs_by)
        return _core.integrated_distance(plain[0], plain[1], plain[2], plain[3], t_start, t_end)
    return _core.integrated_distance(
        _coeffs(coeffs_ax, "coeffs_ax"), _coeffs(coeffs_ay, "coeffs_ay"),
        _coeffs(coeffs_bx, "coeffs_bx"), _coeffs(coeffs_by, "coeffs_by"), t_start, t_end)


def lagged_distance(coeffs_fol_x: ArrayLike, coeffs_fol_y: ArrayLike, coeffs_ldr_x: ArrayLike,
                    coeffs_ldr_y: ArrayLike, lag: float = 0.0) -> float:
    """Mean distance between a follower at t and the leader at t - lag, for t in [lag, 1].

    Parameters
    ----------
    coeffs_fol_x, coeffs_fol_y : array-like
        Power coefficients of the follower's x(t) and y(t).
    coeffs_ldr_x, coeffs_ldr_y : array-like
        Power coefficients of the leader's x(t) and y(t).
    lag : float, default 0.0
        How far (in t, on the fit's [0, 1] scale) the leader is ahead; in
        [0, 0.999).

    Returns
    -------
    float
        The mean over t in [lag, 1] of ‖F(t) - L(t - lag)‖ (32-point
        Gauss-Legendre); lag 0 gives `integrated_distance` over [0, 1]. NaN
        when a coefficient is NaN.

    Raises
    ------
    ValueError
        `lag` negative, NaN or not below 0.999.

    Examples
    --------
    >>> import norv
    >>> round(norv.lagged_distance([-0.25, 1.0], [0.0], [0.0, 1.0], [0.0], lag=0.25), 12)
    0.0
    """
    if not (type(lag) is float and _LAG_LOW <= lag < _LAG_HIGH):
        lag = check_interval(lag, "lag", _LAG_LOW, _LAG_HIGH, low_open=False,
                             example="a share of the [0, 1] range of t")
    if _plain(coeffs_fol_x, coeffs_fol_y, coeffs_ldr_x, coeffs_ldr_y):
        plain: Any = (coeffs_fol_x, coeffs_fol_y, coeffs_ldr_x, coeffs_ldr_y)
        return _core.lagged_distance(plain[0], plain[1], plain[2], plain[3], lag)
    return _core.lagged_distance(
        _coeffs(coeffs_fol_x, "coeffs_fol_x"), _coeffs(coeffs_fol_y, "coeffs_fol_y"),
        _coeffs(coeffs_ldr_x, "coeffs_ldr_x"), _coeffs(coeffs_ldr_y, "coeffs_ldr_y"), lag)


def _tracks(pts_a: object, pts_b: object, times_a: object,
            times_b: object) -> tuple[FloatArray, FloatArray, FloatArray, FloatArray]:
    a, b = _points(pts_a, "pts_a"), _points(pts_b, "pts_b")
    ta = vector(times_a, "times_a", "(one time per point of pts_a)")[0]
    tb = vector(times_b, "times_b", "(one time per point of pts_b)")[0]
    if ta.shape[0] != a.shape[0]:
        raise ValueError(f"times_a must have {a.shape[0]} entries (one per row of pts_a), "
                         f"got {ta.shape[0]}")
    if tb.shape[0] != b.shape[0]:
        raise ValueError(f"times_b must have {b.shape[0]} entries (one per row of pts_b), "
                         f"got {tb.shape[0]}")
    # One pass in the kernel: numpy's (tb[1:] < tb[:-1]).any() makes two
    # temporaries and costs more than the core call on a short track.
    if tb.shape[0] > 1 and _kernels.first_descent(tb) >= 0:
        raise ValueError("times_b must be in ascending order (B's points are looked up by time)")
    return a, b, ta, tb


def signed_turn_lag(pts_a: ArrayLike | DataFrame, pts_b: ArrayLike | DataFrame,
                    times_a: ArrayLike, times_b: ArrayLike, delta: int) -> TurnLagResult:
    """How closely track A follows track B at one lag.

    Every point of A at time t is paired with B's point current at t - delta
    (the latest point of B at or before that time), and the pairs' mean
    distance is returned.

    Parameters
    ----------
    pts_a, pts_b : array-like (points × 2)
        The tracks, x in column 0 and y in column 1.
    times_a, times_b : array-like
        One time per point of each track; B's times in ascending order.
    delta : int
        The lag in time units: positive compares A with B's earlier
        positions (B leads), negative with B's later ones (A leads).

    Returns
    -------
    TurnLagResult
        ``lag``, ``mean_distance`` (0.0 when nothing pairs) and
        ``valid_count`` (points of A that found a partner).

    Raises
    ------
    ValueError
        Tracks not (points × 2); time vectors of the wrong length; B's
        times not ascending.

    Notes
    -----
    A NaN time of A never pairs; a NaN time of B ends the search through
    B's times there. A NaN coordinate in a pair makes the mean NaN.

    Examples
    --------
    >>> import norv
    >>> pts = [[0.0, 0.0], [1.0, 0.0], [2.0, 0.0]]
    >>> norv.signed_turn_lag(pts, pts, [0, 1, 2], [0, 1, 2], delta=1)
    TurnLagResult(
        lag=1,
        mean_distance=1.0,
        valid_count=2,
    )
    """
    a, b, ta, tb = _tracks(pts_a, pts_b, times_a, times_b)
    if not (type(delta) is int and _DELTA_MIN <= delta <= _DELTA_MAX):
        delta = check_int(delta, "delta", minimum=_DELTA_MIN, maximum=_DELTA_MAX)
    result = _core.signed_turn_lag(a, b, ta, tb, delta)
    result["lag"] = delta
    return TurnLagResult._lazy(result)


def sweep_signed_turn_lags(pts_a: ArrayLike | DataFrame, pts_b: ArrayLike | DataFrame,
                           times_a: ArrayLike, times_b: ArrayLike,
                           max_lag: int = 15) -> LagSweepResult:
    """`signed_turn_lag` at every lag from -max_lag to max_lag, and the best lag.

    Parameters
    ----------
    pts_a, pts_b : array-like (points × 2)
        The tracks, x in column 0 and y in column 1.
    times_a, times_b : array-like
        One time per point of each track; B's times in ascending order.
    max_lag : int, default 15
        Largest lag swept, at least 1 and at most 1,073,741,823.

    Returns
    -------
    LagSweepResult
        ``best_lag`` (smallest mean distance among lags that paired a point;
        the most negative of ties; 0 when none paired), ``min_mean_distance``,
        and per lag ``lags`` (int64), ``mean_distances``, ``valid_counts``
        (int64); ``to_frame()`` gives one row per lag.

    Raises
    ------
    ValueError
        As `signed_turn_lag`; `max_lag` below 1.

    Examples
    --------
    >>> import numpy as np, norv
    >>> times = np.arange(10.0)
    >>> b = np.column_stack([times**2, times])
    >>> a = np.vstack([b[:1], b[:1], b[:-2]])       # A is where B was 2 steps before
    >>> r = norv.sweep_signed_turn_lags(a, b, times, times, max_lag=3)
    >>> r.best_lag, r.min_mean_distance
    (2, 0.0)
    >>> r.lags
    array([-3, -2, -1,  0,  1,  2,  3])
    """
    a, b, ta, tb = _tracks(pts_a, pts_b, times_a, times_b)
    if not (type(max_lag) is int and _MAX_LAG_MIN <= max_lag <= _MAX_LAG_MAX):
        max_lag = check_int(max_lag, "max_lag", minimum=_MAX_LAG_MIN, maximum=_MAX_LAG_MAX)
    return LagSweepResult._lazy(_core.sweep_signed_turn_lags(a, b, ta, tb, max_lag))


def dist_dist_correlation(X: ArrayLike | DataFrame, Y: ArrayLike | DataFrame) -> float:  # noqa: N803
    """Pearson correlation of the pairwise distances of two configurations.

    Parameters
    ----------
    X : array-like (objects × p)
        One configuration, one row per object.
    Y : array-like (objects × q)
        The same objects in the same row order; q may differ from p.

    Returns
    -------
    float
        The correlation of the n(n-1)/2 Euclidean distances between rows of
        X and of Y; 0.0 when either set of distances is (nearly) constant,
        NaN when a value is NaN.

    Raises
    ------
    ValueError
        Row counts that differ, or fewer than 3 objects.

    Examples
    --------
    >>> import numpy as np, norv
    >>> X = np.array([[0.0, 0.0], [1.0, 0.0], [0.0, 3.0], [2.0, 2.0]])
    >>> round(norv.dist_dist_correlation(X, 2 * X + 1), 12)
    1.0
    """
    x, _ = matrix(X, "X", "(objects × coordinates)")
    y, _ = matrix(Y, "Y", "(objects × coordinates)")
    if y.shape[0] != x.shape[0]:
        raise ValueError(f"Y must have {x.shape[0]} rows (the same objects as X), got an array "
                         f"of shape {y.shape}")
    if x.shape[0] < 3:
        raise ValueError(f"X and Y must have at least 3 rows (objects) for a correlation of "
                         f"their distances, got {x.shape[0]}")
    return _core.dist_dist_correlation(x, y)
