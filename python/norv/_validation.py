"""Argument checks shared by the public functions.

Every check runs before any computation and raises with the argument's name,
what was expected and what came, as in ``ValueError: g2 must have 2 columns
(one per dimension, as g1), got an array of shape (5, 3)``.
"""
from __future__ import annotations

import operator
import sys
from collections.abc import Collection, Hashable, Sequence
from typing import Any, NamedTuple

import numpy as np
from numpy.typing import ArrayLike, NDArray

FloatArray = NDArray[np.float64]

_REAL_KINDS = "biuf"   # bool, signed and unsigned integers, floats


class Labels(NamedTuple):
    """Row and column labels of a pandas argument (None when it had none)."""

    index: Any
    columns: Any


NO_LABELS = Labels(None, None)


def describe(value: object) -> str:
    """A short account of what came, for error messages."""
    if isinstance(value, np.ndarray):
        return f"an array of shape {value.shape} and dtype {value.dtype}"
    shape = getattr(value, "shape", None)
    if shape is not None and hasattr(value, "dtype"):
        return f"a {type(value).__name__} of shape {tuple(shape)}"
    if isinstance(value, (list, tuple)):
        return f"a {type(value).__name__} of length {len(value)}"
    return f"{type(value).__name__} {value!r}" if np.isscalar(value) else type(value).__name__


def _pandas() -> Any:
    # pandas is optional: an argument can only be a pandas object if pandas
    # has been imported already, so this never imports it.
    return sys.modules.get("pandas")


def labels_of(value: object) -> Labels:
    """The index and columns of a DataFrame, the index and name of a Series."""
    pd = _pandas()
    if pd is None:
        return NO_LABELS
    if isinstance(value, pd.DataFrame):
        return Labels(value.index, value.columns)
    if isinstance(value, pd.Series):
        return Labels(value.index, None if value.name is None else [value.name])
    return NO_LABELS


def as_float_array(value: ArrayLike, name: str, *, ndim: int, what: str = "") -> FloatArray:
    """`value` as a float64 numpy array of `ndim` dimensions.

    A float64 ndarray of the right dimension passes through untouched (the
    core converts its memory order itself); other real dtypes, lists and
    pandas objects are converted with at most one copy. Masked entries
    become NaN. A 1-D argument where 2-D is wanted is refused, not reshaped,
    because rows and columns would be a guess. `what` describes the axes in
    the field's words, e.g. "(units × dimensions)".
    """
    if type(value) is np.ndarray and value.dtype == np.float64 and value.ndim == ndim:
        return value
    if isinstance(value, np.ma.MaskedArray):
        if value.dtype.kind not in _REAL_KINDS:
            raise TypeError(f"{name} must hold real numbers, got {describe(value)}")
        value = value.astype(np.float64).filled(np.nan)
    pd = _pandas()
    if pd is not None and isinstance(value, (pd.DataFrame, pd.Series)):
        kinds = (value.dtypes if isinstance(value, pd.DataFrame) else [value.dtype])
        for dtype in kinds:
            if getattr(dtype, "kind", "O") not in _REAL_KINDS:
                raise TypeError(f"{name} must hold real numbers, got a column of dtype {dtype}")
        array = value.to_numpy(dtype=np.float64, na_value=np.nan)
    else:
        try:
            array = np.asarray(value)
        except (ValueError, TypeError) as error:
            raise TypeError(f"{name} must be an array of real numbers, got {describe(value)}") from error
        if array.dtype.kind not in _REAL_KINDS:
            raise TypeError(f"{name} must hold real numbers, got {describe(value)}")
        array = array.astype(np.float64, copy=False)
    if array.ndim != ndim:
        axes = f" {what}" if what else ""
        raise ValueError(f"{name} must be a {ndim}-D array{axes}, got a {array.ndim}-D array "
                         f"of shape {array.shape}")
    return array


def check_choice(value: object, name: str, choices: Collection[str]) -> str:
    """`value` lower-cased, if it is one of `choices` (which are lower case).

    Case is ignored ("AIC" is "aic"); any other word is an error listing the
    valid ones, never a silent default.
    """
    if not isinstance(value, str):
        raise TypeError(f"{name} must be a string, one of {_listed(choices)}, got {describe(value)}")
    word = value.lower()
    if word not in choices:
        raise ValueError(f"{name} must be one of {_listed(choices)}, got {value!r}")
    return word


def _listed(choices: Collection[str]) -> str:
    return ", ".join(repr(c) for c in choices)


def check_int(value: object, name: str, *, minimum: int | None = None,
              maximum: int | None = None) -> int:
    """`value` as a Python int (bools refused), within the given bounds."""
    if isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{name} must be an integer, got {describe(value)}")
    try:
        number = operator.index(value)  # type: ignore[arg-type]
    except TypeError:
        raise TypeError(f"{name} must be an integer, got {describe(value)}") from None
    if minimum is not None and number < minimum:
        raise ValueError(f"{name} must be at least {minimum}, got {number}")
    if maximum is not None and number > maximum:
        raise ValueError(f"{name} must be at most {maximum}, got {number}")
    return number


def check_real(value: object, name: str) -> float:
    """`value` as a Python float (bools and strings refused)."""
    if isinstance(value, (bool, np.bool_, str, bytes)) or not np.isscalar(value) and not (
            isinstance(value, np.ndarray) and value.ndim == 0):
        raise TypeError(f"{name} must be a real number, got {describe(value)}")
    try:
        return float(value)  # type: ignore[arg-type]
    except (TypeError, ValueError):
        raise TypeError(f"{name} must be a real number, got {describe(value)}") from None


def check_bool(value: object, name: str) -> bool:
    if not isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{name} must be True or False, got {describe(value)}")
    return bool(value)


def check_columns(array: FloatArray, name: str, expected: int, reason: str) -> None:
    """Refuses a 2-D `array` whose column count is not `expected`."""
    if array.shape[1] != expected:
        raise ValueError(f"{name} must have {expected} column{'s' if expected != 1 else ''} "
                         f"({reason}), got an array of shape {array.shape}")


def check_length(array: Sequence[Hashable] | FloatArray, name: str, expected: int, reason: str) -> None:
    if len(array) != expected:
        raise ValueError(f"{name} must have {expected} entries ({reason}), got {len(array)}")
