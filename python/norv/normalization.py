"""Row-wise L2 normalisation of network vectors (one row per unit)."""
from __future__ import annotations

from typing import TYPE_CHECKING, Any, overload

from numpy.typing import ArrayLike

from _norv import normalization as _core

from ._validation import ArrayInput, NO_LABELS, FloatArray, frame, matrix

if TYPE_CHECKING:
    from pandas import DataFrame

__all__ = ["normalize_networks", "scale_networks"]

_ROWS = "(units × connections)"


@overload
def normalize_networks(m: ArrayInput) -> FloatArray: ...
@overload
def normalize_networks(m: DataFrame) -> DataFrame: ...
@overload
def normalize_networks(m: ArrayLike) -> FloatArray: ...


def normalize_networks(m: Any) -> Any:
    """Divide each row by its own L2 length (project onto the unit sphere).

    Parameters
    ----------
    m : array-like (units × connections)
        One network vector per row.

    Returns
    -------
    ndarray of the same shape, or a DataFrame with the input's labels.
    Rows of length 0 stay zeros; rows whose length is NaN or infinite (a NaN
    or an infinity in the row) come out as zeros as well. Lengths are exact
    for rows of tiny or huge magnitude (no under- or overflow).

    Examples
    --------
    >>> import norv
    >>> norv.normalize_networks([[3.0, 4.0], [0.0, 0.0]])
    array([[0.6, 0.8],
           [0. , 0. ]])
    """
    array, labels = matrix(m, "m", _ROWS)
    result = _core.normalize_networks(array)
    if labels is NO_LABELS:
        return result
    return frame(result, labels.index, labels.columns)


@overload
def scale_networks(m: ArrayInput) -> FloatArray: ...
@overload
def scale_networks(m: DataFrame) -> DataFrame: ...
@overload
def scale_networks(m: ArrayLike) -> FloatArray: ...


def scale_networks(m: Any) -> Any:
    """Divide every entry by the largest row L2 length, keeping rows' relative sizes.

    Parameters
    ----------
    m : array-like (units × connections)
        One network vector per row.

    Returns
    -------
    ndarray of the same shape, or a DataFrame with the input's labels.
    Rows whose length is NaN or infinite do not count for the largest
    length (their entries are still divided); when no row has a positive
    finite length the input comes back unchanged.

    Examples
    --------
    >>> import norv
    >>> norv.scale_networks([[3.0, 4.0], [0.0, 1.0]])
    array([[0.6, 0.8],
           [0. , 0.2]])
    """
    array, labels = matrix(m, "m", _ROWS)
    result = _core.scale_networks(array)
    if labels is NO_LABELS:
        return result
    return frame(result, labels.index, labels.columns)
