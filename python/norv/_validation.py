"""Argument checks shared by the public functions.

Every check runs before any computation and raises with the argument's name,
what was expected and what came, as in ``ValueError: g2 must have 2 columns
(one per dimension, as g1), got an array of shape (5, 3)``.
"""
from __future__ import annotations

import operator
import sys
from collections.abc import Collection, Hashable, Sequence
from typing import Any, Final, NamedTuple

import numpy as np
from numpy.typing import ArrayLike, NDArray

FloatArray = NDArray[np.float64]
# What the first overload of a labelled function takes: arrays and nested
# sequences give arrays; pandas objects (matched after it) give pandas.
ArrayInput = NDArray[Any] | Sequence[Any]
IntArray = NDArray[np.int64]
F64 = np.dtype(np.float64)
NAN_POLICIES = ("propagate", "omit", "raise")

_REAL_KINDS = "biuf"
_INF = float("inf")   # bool, signed and unsigned integers, floats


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


def loaded_pandas() -> Any:
    """pandas if it is loaded, else None: an argument can only be a pandas
    object if pandas has been imported already, so the checks of a numpy
    call never import it."""
    return sys.modules.get("pandas")


def pandas() -> Any:
    """pandas, imported on first use: it doubles the import time of norv, and
    a numpy call never needs it."""
    import pandas
    return pandas


def labels_of(value: object) -> Labels:
    """The index and columns of a DataFrame, the index and name of a Series."""
    pd = loaded_pandas()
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
    if type(value) is np.ndarray and value.ndim == ndim and (
            value.dtype is F64 or value.dtype == F64):
        return value
    if isinstance(value, np.ma.MaskedArray):
        if value.dtype.kind not in _REAL_KINDS:
            raise TypeError(f"{name} must hold real numbers, got {describe(value)}")
        value = np.ma.filled(value.astype(np.float64), np.nan)
    pd = loaded_pandas()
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
    return array  # type: ignore[no-any-return]


def check_choice(value: object, name: str, choices: Collection[str]) -> str:
    """`value` lower-cased, if it is one of `choices` (which are lower case).

    Case is ignored ("AIC" is "aic"); any other word is an error listing the
    valid ones, never a silent default.
    """
    if type(value) is str and value in choices:
        return value
    if not isinstance(value, str):
        raise TypeError(f"{name} must be a string, one of {_listed(choices)}, got {describe(value)}")
    word = value.lower()
    if word not in choices:
        raise ValueError(f"{name} must be one of {_listed(choices)}, got {value!r}")
    return word


def _listed(choices: Collection[str]) -> str:
    return ", ".join(repr(c) for c in choices)


# Each check opens with the ordinary case (a Python int or float inside its
# bounds), so a call with good arguments costs one test, not the full check.

def check_int(value: object, name: str, *, minimum: int | None = None,
              maximum: int | None = None) -> int:
    """`value` as a Python int (bools refused), within the given bounds."""
    if type(value) is int and (minimum is None or minimum <= value) \
            and (maximum is None or value <= maximum):
        return value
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
    if type(value) is bool:
        return value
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


PROPAGATE: Final = "propagate"  # the default object itself: the ordinary call skips the check


def check_nan_policy(value: object, array: FloatArray | None = None, name: str = "",
                     labels: Labels = NO_LABELS) -> str:
    """`nan_policy` lower-cased: one of "propagate", "omit", "raise".

    With "raise", a NaN in `array` (the argument `name`, with its `labels`)
    is refused. The default passed as :data:`PROPAGATE` itself is taken
    without a look.
    """
    if value is PROPAGATE:
        return PROPAGATE
    policy = check_choice(value, "nan_policy", NAN_POLICIES)
    if policy == "raise" and array is not None:
        refuse_nan(array, name, labels)
    return policy


def refuse_nan(array: FloatArray, name: str, labels: Labels) -> None:
    """Refuse a NaN in `array` (nan_policy="raise"), naming the argument and column."""
    bad = np.flatnonzero(nan_columns(array))
    if len(bad):
        raise ValueError(f"{name} has a NaN in {column_label(labels, int(bad[0]))} "
                         f"(nan_policy='raise'); pass nan_policy='omit' to leave missing "
                         f"values out, or 'propagate' for NaN statistics there")


def has_nan(*arrays: FloatArray) -> bool:
    """Whether any of `arrays` holds a NaN."""
    return any(nan_columns(array).any() for array in arrays)


def check_interval(value: object, name: str, low: float, high: float, *,
                   low_open: bool = True, high_open: bool = True, example: str = "") -> float:
    """`value` as a float inside the interval from `low` to `high` (NaN refused)."""
    if type(value) is float and (low < value if low_open else low <= value) \
            and (value < high if high_open else value <= high):
        return value
    number = check_real(value, name)
    below = number <= low if low_open else number < low
    above = number >= high if high_open else number > high
    if below or above or number != number:
        interval = f"{'(' if low_open else '['}{low:g}, {high:g}{')' if high_open else ']'}"
        hint = f" ({example})" if example else ""
        raise ValueError(f"{name} must be in {interval}{hint}, got {number!r}")
    return number


def check_finite(value: object, name: str, *, minimum: float = -_INF) -> float:
    """`value` as a finite float, at least `minimum`."""
    if type(value) is float and minimum <= value < _INF:
        return value
    number = check_real(value, name)
    if not (minimum <= number < _INF):
        bound = f" >= {minimum:g}" if minimum > -_INF else ""
        raise ValueError(f"{name} must be a finite number{bound}, got {number!r}")
    return number


def check_rows(array: FloatArray, name: str, expected: int, reason: str) -> None:
    """Refuses an `array` whose row count (its length) is not `expected`."""
    if array.shape[0] != expected:
        raise ValueError(f"{name} must have {expected} row{'s' if expected != 1 else ''} "
                         f"({reason}), got an array of shape {array.shape}")


def nan_columns(array: FloatArray) -> NDArray[np.bool_]:
    """Which columns of a 2-D array hold a NaN, without a full-size temporary
    when there is none (the common case costs one pass of a sum)."""
    if array.size == 0 or not np.isnan(np.add.reduce(array, axis=None)):
        # A NaN sum has a NaN or an inf of both signs in it; no NaN sum, no NaN.
        return np.zeros(array.shape[1], dtype=bool)
    return np.asarray(np.isnan(array).any(axis=0))


def column_label(labels: Labels, position: int) -> str:
    """How an error message names column `position`: by its label, if any."""
    if labels.columns is not None:
        return f"column {labels.columns[position]!r}"
    return f"column {position}"


def segment_codes(ids: object, name: str, n_rows: int) -> Any:
    """`ids` as the int32 segment codes the core reads, one per row.

    Any sequence of hashable labels is accepted (ints, strings, a Series, a
    numpy array); a new segment starts wherever the label differs from the
    row before, exactly as the core compares its ids. An empty sequence means
    one segment. Lists and tuples of small ints are returned as they are, for
    the core to read (it refuses what is not a 32-bit int, and the caller
    then passes `run_codes(object_labels(ids))`); everything else becomes an
    int32 array of run numbers.
    """
    if type(ids) is list or type(ids) is tuple:
        if len(ids) != n_rows and len(ids) != 0:
            raise ValueError(f"{name} must have one label per row of block ({n_rows}), "
                             f"or none, got {len(ids)}")
        return ids
    if isinstance(ids, (str, bytes)) or not hasattr(ids, "__len__"):
        raise TypeError(f"{name} must be a sequence of labels, one per row, got {describe(ids)}")
    pd = loaded_pandas()
    if pd is not None and isinstance(ids, (pd.Series, pd.Index)):
        labels = ids.to_numpy()
    elif isinstance(ids, np.ndarray):
        labels = ids
    else:
        labels = object_labels(ids)
    if labels.ndim != 1:
        raise ValueError(f"{name} must be one-dimensional, got {describe(labels)}")
    if len(labels) != n_rows and len(labels) != 0:
        raise ValueError(f"{name} must have one label per row of block ({n_rows}), "
                         f"or none, got {len(labels)}")
    return run_codes(labels)


def object_labels(ids: Any) -> Any:
    """A 1-D object array of the items of a sequence (tuples stay items)."""
    try:
        return np.fromiter(ids, dtype=object, count=len(ids))
    except TypeError as error:
        raise TypeError(f"segment_ids must be a sequence of labels, got {describe(ids)}") from error


def run_codes(labels: Any) -> NDArray[np.int32]:
    """0, 0, 1, 1, 2, ...: the number of the run of equal labels each row is in."""
    codes = np.zeros(len(labels), dtype=np.int32)
    if len(labels) > 1:
        changed = np.asarray(labels[1:] != labels[:-1], dtype=bool)
        if changed.shape != (len(labels) - 1,):
            raise TypeError("segment_ids labels must compare as single values")
        np.cumsum(changed, out=codes[1:])
    return codes


def as_names(value: object, name: str) -> list[str]:
    """Code names as a list of str (a list, tuple, numpy array, Index or Series)."""
    if isinstance(value, (str, bytes)):
        raise TypeError(f"{name} must be a sequence of code names, got a single {type(value).__name__} "
                        f"{value!r}")
    if type(value) is list:
        names = value
    else:
        try:
            names = list(value)  # type: ignore[call-overload]
        except TypeError:
            raise TypeError(f"{name} must be a sequence of code names, got {describe(value)}") from None
    for position, item in enumerate(names):
        if not isinstance(item, str):
            raise TypeError(f"{name} must hold strings, got {describe(item)} at position {position}")
    return names


_ndarray = np.ndarray


def matrix(value: object, name: str, what: str = "") -> tuple[FloatArray, Labels]:
    """A 2-D argument as float64 with its pandas labels; O(1) for a float64 ndarray."""
    if type(value) is _ndarray and value.ndim == 2 and value.dtype is F64:
        return value, NO_LABELS
    return as_float_array(value, name, ndim=2, what=what), labels_of(value)  # type: ignore[arg-type]


def vector(value: object, name: str, what: str = "") -> tuple[FloatArray, Labels]:
    """A 1-D argument as float64 with its pandas labels; O(1) for a float64 ndarray."""
    if type(value) is _ndarray and value.ndim == 1 and value.dtype is F64:
        return value, NO_LABELS
    return as_float_array(value, name, ndim=1, what=what), labels_of(value)  # type: ignore[arg-type]


def same_columns(first: Labels, second: Labels, name: str, other: str) -> None:
    """Two DataFrames compared dimension by dimension must name their columns alike."""
    if first.columns is None or second.columns is None:
        return
    if list(first.columns) != list(second.columns):
        raise ValueError(f"{name} must have the same columns as {other}, in the same order "
                         f"({list(first.columns)!r}), got {list(second.columns)!r}")


def frame(result: Any, index: Any, columns: Any) -> Any:
    """`result` as a DataFrame (pandas is loaded: a pandas argument came in)."""
    return sys.modules["pandas"].DataFrame(result, index=index, columns=columns, copy=False)


def series(result: Any, index: Any, name: Any = None) -> Any:
    return sys.modules["pandas"].Series(result, index=index, name=name, copy=False)


def dimension_index(labels: Labels, n: int) -> Any:
    pd = sys.modules["pandas"]
    if labels.columns is not None:
        return pd.Index(labels.columns, name=getattr(labels.columns, "name", None))
    return pd.RangeIndex(n, name="dimension")
