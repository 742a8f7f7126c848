"""Centering, confidence intervals and two-group statistics.

Rows are units, columns are dimensions. Every function takes any 2-D
array-like (lists, numpy arrays of any real dtype, masked arrays, pandas
DataFrames) and, given a DataFrame, returns its results labelled by the
DataFrame's columns.
"""
from __future__ import annotations

from typing import TYPE_CHECKING, Any, Literal, overload

import numpy as np
from numpy.typing import ArrayLike

from _norv import modeling as _core

from ._permutation import PermutationTestResult, permutation_test
from ._results import GroupStatsResult, labels_list
from ._validation import (F64, NO_LABELS, PROPAGATE, ArrayInput, FloatArray, Labels,
                          check_finite, check_interval, check_nan_policy, dimension_index, frame,
                          has_nan, matrix, nan_columns, refuse_nan, same_columns)

if TYPE_CHECKING:
    from pandas import DataFrame

__all__ = ["center_points", "mean_ci", "outlier_ci", "group_stats", "GroupStatsResult",
           "permutation_test", "PermutationTestResult"]

NanPolicy = Literal["propagate", "omit", "raise"]
_UNITS = "(units × dimensions)"
_ndarray = np.ndarray
# Each argument's bounds, written once: the inline guard at the call takes the
# ordinary value without a call, the checking helper all the rest.
_CONF_LOW, _CONF_HIGH = 0.0, 1.0        # conf_level in (low, high)
_IQR_MIN, _INF = 0.0, float("inf")      # iqr_factor finite, at least the minimum


def _present(column: FloatArray) -> FloatArray:
    return column[~np.isnan(column)][:, None]


@overload
def center_points(values: ArrayInput, *, nan_policy: NanPolicy = ...) -> FloatArray: ...
@overload
def center_points(values: DataFrame, *, nan_policy: NanPolicy = ...) -> DataFrame: ...
@overload
def center_points(values: ArrayLike, *, nan_policy: NanPolicy = ...) -> FloatArray: ...


def center_points(values: Any, *, nan_policy: str = PROPAGATE) -> Any:
    """Subtract each column's mean, so every dimension is centred on zero.

    Parameters
    ----------
    values : array-like (units × dimensions)
        One row per unit, one column per dimension; at least one row.
    nan_policy : {"propagate", "omit", "raise"}, keyword-only
        "propagate": a column holding a NaN comes out all NaN. "omit": the
        column's mean is taken over its present values, which are centred,
        and its NaN entries stay NaN. "raise": a NaN is an error.

    Returns
    -------
    ndarray (units × dimensions), or a DataFrame with the input's labels.

    Raises
    ------
    ValueError
        `values` has no rows or is not 2-D; a NaN with ``nan_policy="raise"``.
    TypeError
        `values` is not an array of real numbers.

    Examples
    --------
    >>> import norv
    >>> norv.center_points([[1.0, 10.0], [3.0, 20.0]])
    array([[-1., -5.],
           [ 1.,  5.]])
    """
    array, labels = matrix(values, "values", _UNITS)
    if array.shape[0] == 0:
        raise ValueError(f"values must have at least one row (one per unit), got an array "
                         f"of shape {array.shape}")
    # The default object itself skips the call (the ordinary call's cost).
    policy = PROPAGATE if nan_policy is PROPAGATE else \
        check_nan_policy(nan_policy, array, "values", labels)
    result = _core.center_points(array)
    if policy == "omit":
        for d in np.flatnonzero(nan_columns(array)):
            present = ~np.isnan(array[:, d])
            if present.any():
                result[present, d] = _core.center_points(array[present, d][:, None])[:, 0]
    if labels is NO_LABELS:
        return result
    return frame(result, labels.index, labels.columns)


@overload
def mean_ci(points: ArrayInput, conf_level: float = ..., *,
            nan_policy: NanPolicy = ...) -> FloatArray: ...
@overload
def mean_ci(points: DataFrame, conf_level: float = ..., *,
            nan_policy: NanPolicy = ...) -> DataFrame: ...
@overload
def mean_ci(points: ArrayLike, conf_level: float = ..., *,
            nan_policy: NanPolicy = ...) -> FloatArray: ...


def mean_ci(points: Any, conf_level: float = 0.95, *, nan_policy: str = PROPAGATE) -> Any:
    """Mean and Student-t confidence interval of each dimension of a group.

    For each dimension: mean ± t(1 - α/2, n - 1) · SD / sqrt(n), with
    α = 1 - conf_level and SD the sample standard deviation (divisor n - 1).

    Parameters
    ----------
    points : array-like (units × dimensions)
        One row per unit of the group.
    conf_level : float, default 0.95
        Confidence level, strictly between 0 and 1 (0.95, not 95).
    nan_policy : {"propagate", "omit", "raise"}, keyword-only
        "propagate": a dimension holding a NaN gives NaN there. "omit": each
        dimension uses its present values (its own n). "raise": a NaN is an
        error.

    Returns
    -------
    ndarray (dimensions × 3)
        Columns [mean, ci_lower, ci_upper]; a DataFrame indexed by the
        input's columns when `points` is one. No units give NaN rows; a
        single unit gives bounds -inf and +inf.

    Raises
    ------
    ValueError
        `conf_level` outside (0, 1); `points` not 2-D; a NaN with
        ``nan_policy="raise"``.

    Notes
    -----
    The critical value comes from the core's t quantile; very small
    confidence levels are a known weak spot of it being worked on.

    Examples
    --------
    >>> import norv
    >>> norv.mean_ci([[1.0], [3.0]]).round(6)
    array([[  2.      , -10.706205,  14.706205]])
    """
    array, labels = matrix(points, "points", _UNITS)
    if not (type(conf_level) is float and _CONF_LOW < conf_level < _CONF_HIGH):
        conf_level = check_interval(conf_level, "conf_level", _CONF_LOW, _CONF_HIGH,
                                    example="e.g. 0.95 for a 95 % interval")
    policy = PROPAGATE if nan_policy is PROPAGATE else \
        check_nan_policy(nan_policy, array, "points", labels)
    result = _core.mean_ci(array, conf_level)
    if policy == "omit":
        for d in np.flatnonzero(nan_columns(array)):
            result[d] = _core.mean_ci(_present(array[:, d]), conf_level)[0]
    if labels is NO_LABELS:
        return result
    return frame(result, dimension_index(labels, array.shape[1]),
                 ["mean", "ci_lower", "ci_upper"])


@overload
def outlier_ci(points: ArrayInput, iqr_factor: float = ..., *,
               nan_policy: NanPolicy = ...) -> FloatArray: ...
@overload
def outlier_ci(points: DataFrame, iqr_factor: float = ..., *,
               nan_policy: NanPolicy = ...) -> DataFrame: ...
@overload
def outlier_ci(points: ArrayLike, iqr_factor: float = ..., *,
               nan_policy: NanPolicy = ...) -> FloatArray: ...


def outlier_ci(points: Any, iqr_factor: float = 1.5, *, nan_policy: str = PROPAGATE) -> Any:
    """Symmetric outlier interval ±iqr_factor·IQR around 0 of each dimension.

    The quartiles are type-7 (linear interpolation; R's default and numpy's
    ``percentile(method="linear")``). The interval is centred on 0, not on
    the quartiles or the median.

    Parameters
    ----------
    points : array-like (units × dimensions)
        One row per unit of the group.
    iqr_factor : float, default 1.5
        Multiplier of the interquartile range; finite and not negative.
    nan_policy : {"propagate", "omit", "raise"}, keyword-only
        "propagate": a dimension holding a NaN gives [NaN, NaN] there (the
        other dimensions are exact). "omit": each dimension uses its present
        values. "raise": a NaN is an error.

    Returns
    -------
    ndarray (dimensions × 2)
        Columns [lower, upper]; a DataFrame indexed by the input's columns
        when `points` is one. No units give NaN.

    Raises
    ------
    ValueError
        `iqr_factor` negative or not finite; a NaN with ``nan_policy="raise"``.

    Examples
    --------
    >>> import norv
    >>> norv.outlier_ci([[1.0], [2.0], [3.0], [4.0]])
    array([[-2.25,  2.25]])
    """
    array, labels = matrix(points, "points", _UNITS)
    if not (type(iqr_factor) is float and _IQR_MIN <= iqr_factor < _INF):
        iqr_factor = check_finite(iqr_factor, "iqr_factor", minimum=_IQR_MIN)
    policy = PROPAGATE if nan_policy is PROPAGATE else \
        check_nan_policy(nan_policy, array, "points", labels)
    try:
        result = _core.outlier_ci(array, iqr_factor)
    except RuntimeError:
        # The core refuses NaN (its quartiles need every value). Whether that
        # was the reason is read from the data, which is only scanned here,
        # so the ordinary call pays nothing for it.
        if not has_nan(array):
            raise
        result = _outlier_ci_by_dimension(array, iqr_factor, policy)
    if labels is NO_LABELS:
        return result
    return frame(result, dimension_index(labels, array.shape[1]), ["lower", "upper"])


def _outlier_ci_by_dimension(array: FloatArray, iqr_factor: float, policy: str) -> FloatArray:
    bad = nan_columns(array)
    result = np.full((array.shape[1], 2), np.nan)
    if (~bad).any():
        result[~bad] = _core.outlier_ci(np.ascontiguousarray(array[:, ~bad]), iqr_factor)
    if policy == "omit":
        for d in np.flatnonzero(bad):
            result[d] = _core.outlier_ci(_present(array[:, d]), iqr_factor)[0]
    return result


def group_stats(g1: ArrayLike | DataFrame, g2: ArrayLike | DataFrame, *,
                nan_policy: NanPolicy = PROPAGATE) -> GroupStatsResult:
    """Compare two groups dimension by dimension: Welch t-test and rank-sum test.

    For every dimension (column): means, sample SDs and medians of both
    groups, Welch's t statistic with its Welch-Satterthwaite degrees of
    freedom and two-tailed p-value, Cohen's d with the pooled SD, and the
    Wilcoxon rank-sum test of group 1 (U, R's W) in its normal approximation
    with tie and continuity correction, with the rank-biserial effect.
    Signs: t and Cohen's d are positive when group 1's mean is higher; the
    rank-biserial ``effect_r`` = 1 - 2U / (n1 n2) is positive when group 1
    tends to lie lower.

    Parameters
    ----------
    g1, g2 : array-like (units × dimensions)
        Unit points of group 1 and group 2, with the same number of columns
        (and, as DataFrames, the same column labels in the same order).
    nan_policy : {"propagate", "omit", "raise"}, keyword-only
        "propagate": a dimension holding a NaN in either group gets NaN
        statistics, every other dimension its exact figures. "omit": each
        dimension drops its NaN values in each group (``n1``, ``n2`` then
        count the values used). "raise": a NaN is an error naming the group
        and the column.

    Returns
    -------
    GroupStatsResult
        Attributes ``n1``, ``n2``, ``t``, ``df``, ``pvalue_t``, ``cohens_d``,
        ``means``, ``sds``, ``U``, ``pvalue_u``, ``effect_r``, ``medians``
        (read-only arrays) and ``to_frame()``, one row per dimension.

    Raises
    ------
    ValueError
        Column counts (or DataFrame columns) that differ; a NaN with
        ``nan_policy="raise"``.

    Notes
    -----
    Degenerate groups are not errors: fewer than two units or zero spread
    give NaN for the t-test entries, and Cohen's d is 0 when both SDs are 0.
    The p-values match R's ``t.test`` (unequal variances) and
    ``wilcox.test(exact=FALSE, correct=TRUE)``.

    Examples
    --------
    >>> import norv
    >>> r = norv.group_stats([[1.0], [2.0], [3.0]], [[4.0], [5.0], [6.0]])
    >>> r.t, r.df, r.effect_r
    (array([-3.67423461]), array([4.]), array([1.]))
    >>> r.n1, r.means
    (array([3]), array([[2.],
           [5.]]))
    """
    if type(g1) is _ndarray and type(g2) is _ndarray and g1.ndim == 2 and g2.ndim == 2 \
            and g1.dtype is F64 and g2.dtype is F64:
        a1, a2, l1, l2 = g1, g2, NO_LABELS, NO_LABELS      # the ordinary call, checked in O(1)
    else:
        a1, l1 = matrix(g1, "g1", _UNITS)
        a2, l2 = matrix(g2, "g2", _UNITS)
    if a1.shape[1] != a2.shape[1]:
        raise ValueError(f"g2 must have {a1.shape[1]} column{'s' if a1.shape[1] != 1 else ''} "
                         f"(one per dimension, as g1), got an array of shape {a2.shape}")
    names = None
    if l1 is not NO_LABELS or l2 is not NO_LABELS:
        same_columns(l1, l2, "g2", "g1")
        names = labels_list(l1.columns if l1.columns is not None else l2.columns)
    policy = PROPAGATE if nan_policy is PROPAGATE else check_nan_policy(nan_policy)
    if policy == "raise":   # a column named by the other group's labels, if only it has them
        dims = Labels(None, names)
        refuse_nan(a1, "g1", l1 if l1.columns is not None else dims)
        refuse_nan(a2, "g2", l2 if l2.columns is not None else dims)
    # Results keep the core's state tuple (its arrays in field order), not the
    # core's object, so they may outlive the extension at interpreter exit.
    if policy != "omit":
        try:
            return GroupStatsResult._lazy(_core.group_stats(a1, a2).__getstate__(), names)
        except RuntimeError:
            # The core refuses NaN (its medians); the data say whether that
            # was the reason, scanned only here so the ordinary call pays nothing.
            if not has_nan(a1, a2):
                raise
    return GroupStatsResult._lazy(_group_stats_by_dimension(a1, a2, policy), names)


_VECTORS = ("t", "df", "pvalue_t", "cohens_d", "U", "pvalue_u", "effect_r")
_MATRICES = ("means", "sds", "medians")


def _group_stats_by_dimension(a1: FloatArray, a2: FloatArray, policy: str) -> dict[str, Any]:
    """The core's figures for the dimensions without NaN (one call), and NaN
    ("propagate") or the figures of the present values ("omit") elsewhere."""
    n_dims = a1.shape[1]
    bad = nan_columns(a1) | nan_columns(a2)
    fields: dict[str, Any] = {name: np.full(n_dims, np.nan) for name in _VECTORS}
    fields.update({name: np.full((2, n_dims), np.nan) for name in _MATRICES})
    fields["n1"] = np.full(n_dims, a1.shape[0], dtype=np.int64)
    fields["n2"] = np.full(n_dims, a2.shape[0], dtype=np.int64)

    def put(where: Any, result: Any) -> None:
        for name in _VECTORS:
            fields[name][where] = getattr(result, name)
        for name in _MATRICES:
            fields[name][:, where] = getattr(result, name)

    good = ~bad
    if good.any():
        put(good, _core.group_stats(np.ascontiguousarray(a1[:, good]),
                                    np.ascontiguousarray(a2[:, good])))
    if policy == "omit":
        for d in np.flatnonzero(bad):
            x, y = _present(a1[:, d]), _present(a2[:, d])
            put([d], _core.group_stats(x, y))
            fields["n1"][d], fields["n2"][d] = len(x), len(y)
    return fields
