"""Pooling of connection counts over time: lookback windows and EMA smoothing.

A block has one row per time step, in time order, and one column per
connection; NaN marks a missing value. `segment_ids` gives each row a label
(a conversation, a speaker turn, ...): windows and averages never reach back
across a row whose label differs from the row before it.
"""
from __future__ import annotations

from collections.abc import Hashable, Sequence
from typing import TYPE_CHECKING, Any, overload

import numpy as np
from numpy.typing import ArrayLike

from _norv import door as _core

from ._validation import (NO_LABELS, ArrayInput, FloatArray, check_bool, check_int,
                          check_interval, frame,
                          matrix, object_labels, run_codes, segment_codes)

if TYPE_CHECKING:
    from pandas import DataFrame

__all__ = ["lookback_block", "ema_block"]

_BLOCK = "(time steps × connections)"
_INT32_MAX = 2**31 - 1
# Each argument's bounds, written once: the inline guard at the call takes the
# ordinary value without a call, the checking helper all the rest.
_LOOKBACK_MIN, _LOOKBACK_MAX = 1, _INT32_MAX
_ALPHA_LOW, _ALPHA_HIGH = 0.0, 1.0   # alpha in (low, high]
SegmentIds = Sequence[Hashable] | ArrayLike


def _retry_ids(ids: Any) -> Any:
    """After the core refused a list or tuple of labels (strings, large or
    float labels are not 32-bit ints): the numbers of its runs of equal labels."""
    if type(ids) is not list and type(ids) is not tuple:
        raise  # noqa: PLE0704 - the core's own TypeError, re-raised
    return run_codes(object_labels(ids))


@overload
def lookback_block(block: ArrayInput, lookback_size: int = ..., aggregate_mean: bool = ...,
                   weighting_linear: bool = ..., segment_ids: SegmentIds = ...) -> FloatArray: ...
@overload
def lookback_block(block: DataFrame, lookback_size: int = ..., aggregate_mean: bool = ...,
                   weighting_linear: bool = ..., segment_ids: SegmentIds = ...) -> DataFrame: ...
@overload
def lookback_block(block: ArrayLike, lookback_size: int = ..., aggregate_mean: bool = ...,
                   weighting_linear: bool = ..., segment_ids: SegmentIds = ...) -> FloatArray: ...


def lookback_block(block: Any, lookback_size: int = 20, aggregate_mean: bool = False,
                   weighting_linear: bool = False, segment_ids: Any = []) -> Any:  # noqa: B006
    """Sliding lookback window over a block of connection counts.

    Each output row pools the current row and the rows before it in its
    window: at most `lookback_size` rows, never reaching back past a change
    of segment.

    Parameters
    ----------
    block : array-like (time steps × connections)
        Connection counts, one row per time step in time order.
    lookback_size : int, default 20
        Window length in rows, the current row included; at least 1.
    aggregate_mean : bool, default False
        False: the (weighted) sum of the window; True: the (weighted) mean.
    weighting_linear : bool, default False
        False: every row weighs 1. True: weights 1, 2, 3, ... from the oldest
        row of the actual window up to the current row.
    segment_ids : sequence of hashable labels, default []
        One label per row of `block` (ints, strings, a Series, a numpy
        array), or none for one segment. A new segment starts wherever the
        label differs from the row before, so a label that returns later
        starts a new segment.

    Returns
    -------
    ndarray (time steps × connections), or a DataFrame with the block's
    labels when `block` is one.

    Raises
    ------
    ValueError
        `lookback_size` below 1; `segment_ids` of a length other than the
        block's row count (or 0).
    TypeError
        A flag that is not True or False; a block that is not real numbers.

    Notes
    -----
    Missing values: a NaN is left out of its window, value and weight. In
    sum mode a window with nothing present gives 0; in mean mode it gives
    NaN. Infinite values are ordinary values.

    Examples
    --------
    >>> import norv
    >>> norv.lookback_block([[1.0], [2.0], [4.0]], 2)
    array([[1.],
           [3.],
           [6.]])
    >>> norv.lookback_block([[1.0], [2.0], [4.0]], 3, segment_ids=["a", "a", "b"])
    array([[1.],
           [3.],
           [4.]])
    """
    array, labels = matrix(block, "block", _BLOCK)
    if not (type(lookback_size) is int and _LOOKBACK_MIN <= lookback_size <= _LOOKBACK_MAX):
        lookback_size = check_int(lookback_size, "lookback_size", minimum=_LOOKBACK_MIN,
                                  maximum=_LOOKBACK_MAX)
    if type(aggregate_mean) is not bool:
        check_bool(aggregate_mean, "aggregate_mean")
    if type(weighting_linear) is not bool:
        check_bool(weighting_linear, "weighting_linear")
    ids = segment_ids
    if type(ids) is not list or (ids and len(ids) != array.shape[0]):
        ids = segment_codes(segment_ids, "segment_ids", array.shape[0])
    try:
        result = _core.lookback_block(array, lookback_size, aggregate_mean, weighting_linear, ids)
    except TypeError:
        result = _core.lookback_block(array, lookback_size, aggregate_mean, weighting_linear,
                                      _retry_ids(ids))
    if labels is NO_LABELS:
        return result
    return frame(result, labels.index, labels.columns)


@overload
def ema_block(block: ArrayInput, alpha: float = ...,
              segment_ids: SegmentIds = ...) -> FloatArray: ...
@overload
def ema_block(block: DataFrame, alpha: float = ...,
              segment_ids: SegmentIds = ...) -> DataFrame: ...
@overload
def ema_block(block: ArrayLike, alpha: float = ...,
              segment_ids: SegmentIds = ...) -> FloatArray: ...


def ema_block(block: Any, alpha: float = 0.1, segment_ids: Any = []) -> Any:  # noqa: B006
    """Exponential moving average of each column, restarting at every segment.

    Output row 0 of a segment is the segment's first row; every later row is
    (1 - alpha) · previous output + alpha · current row. There is no bias
    correction or warm-up.

    Parameters
    ----------
    block : array-like (time steps × connections)
        Connection counts, one row per time step in time order.
    alpha : float, default 0.1
        Weight of the current row, in (0, 1]; 1 returns the block unchanged.
    segment_ids : sequence of hashable labels, default []
        One label per row of `block`, or none for one segment; the average
        restarts wherever the label differs from the row before.

    Returns
    -------
    ndarray (time steps × connections), or a DataFrame with the block's
    labels when `block` is one.

    Raises
    ------
    ValueError
        `alpha` outside (0, 1]; `segment_ids` of the wrong length.

    Notes
    -----
    Missing values: a NaN later in a segment repeats the previous smoothed
    value. A NaN in the first row of a segment stays NaN, and so does every
    later row of that column in the segment (each mixes in the previous
    output); the next segment starts afresh.

    Examples
    --------
    >>> import norv
    >>> norv.ema_block([[0.0], [2.0], [4.0]], alpha=0.5)
    array([[0. ],
           [1. ],
           [2.5]])
    """
    array, labels = matrix(block, "block", _BLOCK)
    if not (type(alpha) is float and _ALPHA_LOW < alpha <= _ALPHA_HIGH):
        alpha = check_interval(alpha, "alpha", _ALPHA_LOW, _ALPHA_HIGH, high_open=False)
    ids = segment_ids
    if type(ids) is not list or (ids and len(ids) != array.shape[0]):
        ids = segment_codes(segment_ids, "segment_ids", array.shape[0])
    try:
        result = _core.ema_block(array, alpha, ids)
    except TypeError:
        result = _core.ema_block(array, alpha, _retry_ids(ids))
    if labels is NO_LABELS:
        return result
    return frame(result, labels.index, labels.columns)
