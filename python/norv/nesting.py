"""Nested-code candidates: which codes are coded on lines that also carry another."""
from __future__ import annotations

from typing import TYPE_CHECKING, Any

from numpy.typing import ArrayLike

from _norv import nesting as _core

from ._results import NestingCandidatesResult
from ._validation import check_int, check_interval, matrix

if TYPE_CHECKING:
    from pandas import DataFrame

__all__ = ["nesting_candidates", "NestingCandidatesResult"]

# Each argument's bounds, written once: the inline guard at the call takes the
# ordinary value without a call, the checking helper all the rest.
_THRESHOLD_LOW, _THRESHOLD_HIGH = 0.0, 1.0   # threshold in (low, high]
_MIN_ROWS_MIN, _MIN_ROWS_MAX = 0, 2**31 - 1


def nesting_candidates(codes: ArrayLike | DataFrame, threshold: float = 0.95,
                       min_rows: int = 5) -> NestingCandidatesResult:
    """Pairs of codes where one is (nearly) always coded with another.

    A value is present when it is finite and > 0 (0, negative values, NaN
    and infinities are absent: NaN is a missing code). A pair (sub, parent)
    is reported when the sub occurs on at least `min_rows` lines, at least
    `threshold` of them also carry the parent, and the parent occurs on
    more lines than the two share. Codes with identical presence are
    duplicates, never pairs.

    Parameters
    ----------
    codes : array-like (lines × codes)
        0/1 or counts, one row per coded line; a DataFrame's columns name
        the codes.
    threshold : float, default 0.95
        Share of the sub's lines that must carry the parent, in (0, 1].
    min_rows : int, default 5
        Fewest lines a sub must occur on; not negative (0 acts as 1).

    Returns
    -------
    NestingCandidatesResult
        ``cooccurrence`` (int64, codes × codes), ``pairs`` (int64, k × 2:
        sub, parent), ``containment`` (k,), ``duplicates`` (int64, d × 2),
        ``codes`` (the names, if any) and ``to_frame()``, one row per pair.

    Raises
    ------
    ValueError
        `threshold` outside (0, 1]; `min_rows` negative.

    Examples
    --------
    >>> import norv
    >>> r = norv.nesting_candidates([[1, 1, 0], [1, 1, 0], [0, 1, 1], [1, 1, 0], [0, 1, 0]],
    ...                             min_rows=1)
    >>> r.pairs
    array([[0, 1],
           [2, 1]])
    >>> r.containment
    array([1., 1.])
    """
    array, labels = matrix(codes, "codes", "(lines × codes)")
    if not (type(threshold) is float and _THRESHOLD_LOW < threshold <= _THRESHOLD_HIGH):
        threshold = check_interval(threshold, "threshold", _THRESHOLD_LOW, _THRESHOLD_HIGH,
                                   high_open=False)
    if not (type(min_rows) is int and _MIN_ROWS_MIN <= min_rows <= _MIN_ROWS_MAX):
        min_rows = check_int(min_rows, "min_rows", minimum=_MIN_ROWS_MIN, maximum=_MIN_ROWS_MAX)
    # The core's state tuple holds its arrays in field order; keeping it, not
    # the core's object, lets a result outlive the extension at exit.
    columns = labels.columns
    return NestingCandidatesResult._lazy(
        _core.nesting_candidates(array, threshold, min_rows).__getstate__(),
        None if columns is None else list(columns))
