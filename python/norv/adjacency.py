"""The connection layout of code networks.

A network over n codes keeps one entry per pair of codes (a connection),
laid out column by column of the upper triangle: (0, 1), (0, 2), (1, 2),
(0, 3), ... -- position j(j-1)/2 + i for the pair (i, j); with the diagonal
(0, 0), (0, 1), (1, 1), ... This is not numpy's row-by-row ``triu_indices``
order.
"""
from __future__ import annotations

import math
import sys
from collections.abc import Sequence
from typing import TYPE_CHECKING, Any, overload

import numpy as np
from numpy.typing import ArrayLike

from _norv import adjacency as _core

from ._validation import (ArrayInput, NO_LABELS, FloatArray, IntArray, as_names, check_bool, check_int,
                          series, vector, matrix)

if TYPE_CHECKING:
    from pandas import DataFrame, Series

__all__ = ["choose_two", "n_connections", "connection_indices", "code_connections",
           "fold_directed_network", "network_to_vector", "connection_names"]

# Each argument's bounds, written once: the inline guard at the call takes the
# ordinary value without a call, the checking helper all the rest.
_COUNT_MIN = 0                 # n and len
_ROW_MIN, _ROW_MAX = -1, 1     # row: -1 both index rows, 0 row indices, 1 column indices


def choose_two(n: int) -> int:
    """Number of unordered pairs of n things, n(n-1)/2.

    Parameters
    ----------
    n : int
        Number of things (codes); not negative.

    Returns
    -------
    int

    Raises
    ------
    ValueError
        `n` negative, or so large that the count leaves 32 bits.

    Examples
    --------
    >>> import norv
    >>> norv.choose_two(4)
    6
    """
    if not (type(n) is int and n >= _COUNT_MIN):
        n = check_int(n, "n", minimum=_COUNT_MIN)
    return _core.choose_two(n)


def n_connections(n: int, diagonal: bool = False) -> int:
    """Number of connections of a network over n codes.

    Parameters
    ----------
    n : int
        Number of codes; not negative.
    diagonal : bool, default False
        Count the self-connections (A & A) as well: n(n+1)/2 instead of n(n-1)/2.

    Returns
    -------
    int

    Examples
    --------
    >>> import norv
    >>> norv.n_connections(4), norv.n_connections(4, diagonal=True)
    (6, 10)
    """
    if type(diagonal) is not bool:
        check_bool(diagonal, "diagonal")
    if not (type(n) is int and n >= _COUNT_MIN):
        n = check_int(n, "n", minimum=_COUNT_MIN)
    return _core.n_connections(n, diagonal)


def connection_indices(len: int, row: int = -1, diagonal: bool = False) -> IntArray:  # noqa: A002
    """Row and column code index of every connection position.

    Parameters
    ----------
    len : int
        Number of codes (the network is len × len); not negative.
    row : {-1, 0, 1}, default -1
        -1: both index rows, shape (2, k); 0: the row indices only; 1: the
        column indices only (shape (1, k)).
    diagonal : bool, default False
        Include the self-connections (i, i).

    Returns
    -------
    int64 ndarray (2, k) or (1, k)

    Raises
    ------
    ValueError
        `len` negative, or `row` other than -1, 0 or 1.

    Examples
    --------
    >>> import norv
    >>> norv.connection_indices(4)
    array([[0, 0, 1, 0, 1, 2],
           [1, 2, 2, 3, 3, 3]], dtype=int64)
    """
    size = len if type(len) is int and len >= _COUNT_MIN else \
        check_int(len, "len", minimum=_COUNT_MIN)
    if not (type(row) is int and _ROW_MIN <= row <= _ROW_MAX):
        row = check_int(row, "row")
        if not _ROW_MIN <= row <= _ROW_MAX:
            raise ValueError(f"row must be -1 (both index rows), 0 (row indices) or 1 "
                             f"(column indices), got {row}")
    if type(diagonal) is not bool:
        check_bool(diagonal, "diagonal")
    return _core.connection_indices(size, row, diagonal)


def _pair_names(labels: Any, diagonal: bool) -> list[str]:
    return _core.connection_names([str(label) for label in labels], diagonal)


@overload
def code_connections(v: ArrayInput) -> FloatArray: ...
@overload
def code_connections(v: Series) -> Series: ...
@overload
def code_connections(v: ArrayLike) -> FloatArray: ...


def code_connections(v: Any) -> Any:
    """One unit's network from its code values: the product of every pair.

    Parameters
    ----------
    v : array-like (codes,)
        One value per code; a Series indexed by code names.

    Returns
    -------
    ndarray (n(n-1)/2,)
        v[i]·v[j] for every pair i < j in the connection order (no
        diagonal); a Series indexed by the pairs' names ("A & B") when `v`
        is a Series. NaN makes every product that uses it NaN.

    Examples
    --------
    >>> import norv
    >>> norv.code_connections([1.0, 2.0, 3.0, 4.0])
    array([ 2.,  3.,  6.,  4.,  8., 12.])
    """
    array, labels = vector(v, "v", "(one value per code)")
    result = _core.code_connections(array)
    if labels is NO_LABELS:
        return result
    return series(result, _pair_names(labels.index, False))


@overload
def fold_directed_network(v: ArrayInput, diagonal: bool = ...) -> FloatArray: ...
@overload
def fold_directed_network(v: Series, diagonal: bool = ...) -> Series: ...
@overload
def fold_directed_network(v: ArrayLike, diagonal: bool = ...) -> FloatArray: ...


def fold_directed_network(v: Any, diagonal: bool = False) -> Any:
    """Fold a flat directed n × n network into its connections, A→B + B→A.

    Parameters
    ----------
    v : array-like (n·n,)
        The directed network flattened column by column (entry (i, j) at
        i + j·n); a row-by-row flattening folds the same way. Its length
        must be a perfect square, with n at least 2 unless `diagonal`.
    diagonal : bool, default False
        Keep each self-connection A→A once: A & A, A & B, B & B, ...

    Returns
    -------
    ndarray (n(n-1)/2,) or (n(n+1)/2,) in the connection order; a Series
    (with a plain position index) when `v` is one. A NaN weight makes the
    connection it belongs to NaN.

    Raises
    ------
    ValueError
        A length that is not n·n, or n < 2 without the diagonal.

    Examples
    --------
    >>> import norv
    >>> norv.fold_directed_network([5.0, 1.0, 2.0, 7.0], diagonal=True)
    array([5., 3., 7.])
    """
    array, labels = vector(v, "v", "(n·n directed weights)")
    if type(diagonal) is not bool:
        check_bool(diagonal, "diagonal")
    length = array.shape[0]
    n = math.isqrt(length)
    if n * n != length:
        raise ValueError(f"v must hold an n×n directed network flattened (n·n values), got "
                         f"{length} values, which is not a square number")
    if n < 2 and not diagonal:
        raise ValueError(f"v must hold a network of at least 2 codes (4 values) without the "
                         f"diagonal, got {length} value{'s' if length != 1 else ''}")
    result = _core.fold_directed_network(array, diagonal)
    if labels is NO_LABELS:
        return result
    return series(result, None, labels.columns[0] if labels.columns else None)


@overload
def network_to_vector(x: ArrayInput, full: bool = ..., diagonal: bool = ...) -> FloatArray: ...
@overload
def network_to_vector(x: DataFrame, full: bool = ..., diagonal: bool = ...) -> Series: ...
@overload
def network_to_vector(x: ArrayLike, full: bool = ..., diagonal: bool = ...) -> FloatArray: ...


def network_to_vector(x: Any, full: bool = True, diagonal: bool = False) -> Any:
    """Flatten a network matrix: every entry, or its upper triangle.

    Parameters
    ----------
    x : array-like (codes × codes)
        The network; entries below the diagonal are ignored when `full` is
        False (nothing is folded). Must be square when `full` is False.
    full : bool, default True
        True: all entries column by column (numpy's ``ravel(order="F")``,
        the directed layout `fold_directed_network` reads). False: the upper
        triangle in the connection order.
    diagonal : bool, default False
        With `full` False, include the diagonal (A & A). Ignored when `full`.

    Returns
    -------
    ndarray
        A Series when `x` is a DataFrame: indexed by (row, column) label
        pairs when `full`, by the connection names ("A & B") of the columns
        otherwise. NaN entries are copied as they are.

    Raises
    ------
    ValueError
        `full` False and `x` not square, or smaller than 2 × 2 without the
        diagonal.

    Examples
    --------
    >>> import norv
    >>> norv.network_to_vector([[1.0, 2.0], [3.0, 4.0]])
    array([1., 3., 2., 4.])
    >>> norv.network_to_vector([[1.0, 2.0], [3.0, 4.0]], full=False)
    array([2.])
    """
    array, labels = matrix(x, "x", "(codes × codes)")
    if type(full) is not bool:
        check_bool(full, "full")
    if type(diagonal) is not bool:
        check_bool(diagonal, "diagonal")
    if not full:
        rows, cols = array.shape
        if rows != cols:
            raise ValueError(f"x must be square (codes × codes) for its upper triangle, got an "
                             f"array of shape {array.shape}")
        if rows < 2 and not diagonal:
            raise ValueError(f"x must have at least 2 codes for connections without the "
                             f"diagonal, got an array of shape {array.shape}")
    result = _core.network_to_vector(array, full, diagonal)
    if labels is NO_LABELS:
        return result
    pd = sys.modules["pandas"]
    if full:
        rows, cols = array.shape
        index = pd.MultiIndex.from_arrays(
            [np.tile(np.asarray(labels.index), cols), np.repeat(np.asarray(labels.columns), rows)],
            names=["row", "column"])
        return series(result, index)
    return series(result, _pair_names(labels.columns, diagonal))


def connection_names(v: Sequence[str] | ArrayLike, diagonal: bool = False) -> list[str]:
    """The "A & B" name of every connection position.

    Parameters
    ----------
    v : sequence of str
        The code names (a list, tuple, numpy string array, pandas Index or
        Series of strings).
    diagonal : bool, default False
        Include the self-connections ("A & A").

    Returns
    -------
    list of str, in the connection order.

    Raises
    ------
    TypeError
        `v` a single string, or holding something other than strings.

    Examples
    --------
    >>> import norv
    >>> norv.connection_names(["X", "Y", "Z"])
    ['X & Y', 'X & Z', 'Y & Z']
    >>> norv.connection_names(["X", "Y"], diagonal=True)
    ['X & X', 'X & Y', 'Y & Y']
    """
    if type(diagonal) is not bool:
        check_bool(diagonal, "diagonal")
    names: object = v
    if type(names) is list or type(names) is tuple:
        try:
            return _core.connection_names(names, diagonal)
        except TypeError:
            pass  # as_names says what is wrong
    return _core.connection_names(as_names(v, "v"), diagonal)
