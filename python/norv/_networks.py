"""Units' networks of co-occurring codes from coded lines of conversations."""
from __future__ import annotations

from collections.abc import Hashable
from typing import Any

import numpy as np

from _norv import adjacency

from . import _kernels
from ._validation import check_bool, check_int, describe


def unit_networks(data: Any, *, units: Any, conversations: Any, codes: Any,
                  window: int | str | None = 4, binary: bool = False,
                  nan_as_zero: bool = False) -> Any:
    """Connection counts of every unit's network, from coded lines.

    Parameters
    ----------
    data : pandas.DataFrame
        One row per line, in conversation order.
    units, conversations, codes : column name or list of column names
        The unit that speaks each line, the conversation it belongs to, and
        the code columns (numeric, ≥ 0; a code is present on a line when its
        value is > 0). A change of the conversation key from one line to the
        next starts a new conversation, also when an earlier key comes back.
    window : int ≥ 1, "all" or None, default 4
        Lines a window spans, the current one included; "all" (or None):
        every earlier line of the conversation.
    binary : bool, default False
        1 where a count is > 0, else 0.
    nan_as_zero : bool, default False
        Read NaN in a code column as 0 (absent); by default NaN is an error.

    Returns
    -------
    pandas.DataFrame of int64
        One row per unit, indexed by the unit column(s) (a MultiIndex for
        several), sorted by key; one column per connection in the connection
        order ((0,1), (0,2), (1,2), (0,3), … over `codes`), named by
        ``_norv.adjacency.connection_names(codes)``.

    Notes
    -----
    For each line ℓ let C be the codes present on ℓ and R the codes present
    on ℓ or on one of the ``window − 1`` lines before it in the same
    conversation. Line ℓ adds 1 to the connection {i, j} (i ≠ j) of its
    unit when one of i, j is in C and the other in R. Earlier lines by
    anyone in the conversation count as context, and each co-occurrence is
    counted on the line that completes it, not again on later lines.

    Example with codes A, B, C, window 2, one conversation:

    ====  ====  =====  ==========================================
    line  unit  codes  adds to its unit
    ====  ====  =====  ==========================================
    0     u     A      nothing (R = {A})
    1     v     B      A & B (R = {A, B})
    2     u     C      B & C (R = {B, C}; line 0 is outside)
    3     v     A, B   A & B, A & C, B & C (R = {A, B, C})
    ====  ====  =====  ==========================================

    so u has A & B 0, A & C 0, B & C 1 and v has 2, 1, 1.

    >>> import pandas as pd, norv
    >>> lines = pd.DataFrame({"unit": ["u", "v", "u", "v"], "talk": 1,
    ...                       "A": [1, 0, 0, 1], "B": [0, 1, 0, 1], "C": [0, 0, 1, 0]})
    >>> norv.unit_networks(lines, units="unit", conversations="talk",
    ...                    codes=["A", "B", "C"], window=2)
          A & B  A & C  B & C
    unit
    u         0      0      1
    v         2      1      1
    """
    try:
        import pandas as pd
    except ImportError as error:
        raise ImportError("unit_networks needs pandas (pip install pandas)") from error
    if isinstance(window, str) and window == "all":
        window = None
    from . import _dask
    if _dask.is_dask_frame(data):
        counts, _ = _dask.dask_unit_networks(data, units=units, conversations=conversations,
                                             codes=codes, window=window, binary=binary,
                                             nan_as_zero=nan_as_zero)
        return counts
    if not isinstance(data, pd.DataFrame):
        raise TypeError(f"data must be a pandas DataFrame of coded lines, got {describe(data)}")
    unit_columns = _column_list(data, units, "units")
    conversation_columns = _column_list(data, conversations, "conversations")
    code_columns = _column_list(data, codes, "codes")
    if window is not None:
        window = check_int(window, "window", minimum=1)
    binary = check_bool(binary, "binary")
    nan_as_zero = check_bool(nan_as_zero, "nan_as_zero")
    if len(data) == 0:
        raise ValueError("data must have at least one line, got an empty table")

    code_values = [_code_values(data, column, nan_as_zero) for column in code_columns]
    for column in unit_columns:
        _refuse_missing(data, column, "units", "every line must belong to a unit")
    for column in conversation_columns:
        _refuse_missing(data, column, "conversations",
                        "every line must belong to a conversation")

    starts = np.zeros(len(data), dtype=np.uint8)
    starts[0] = 1
    for column in conversation_columns:
        key = data[column].to_numpy()
        starts[1:] |= key[1:] != key[:-1]

    if len(unit_columns) == 1:
        ids, uniques = _sorted_codes(pd, data[unit_columns[0]])
        index = pd.Index(uniques, name=unit_columns[0])
    else:
        keys = pd.MultiIndex.from_arrays([data[c] for c in unit_columns], names=unit_columns)
        ids, uniques = pd.factorize(keys, sort=True)
        index = pd.MultiIndex.from_tuples(list(uniques), names=unit_columns)
    counts = _kernels.line_network_counts(code_values, starts, ids.astype(np.int64, copy=False),
                                          len(index), 0 if window is None else window, binary)
    names = adjacency.connection_names([str(c) for c in code_columns])
    return pd.DataFrame(counts, index=index, columns=pd.Index(names), copy=False)


def _sorted_codes(pd: Any, keys: Any) -> tuple[np.ndarray, Any]:
    """Each key's position among the sorted distinct keys, and those keys.
    Integer keys in a compact range are counted rather than hashed (the same
    result as pandas.factorize(sort=True), several times faster)."""
    values = keys.to_numpy()
    if values.dtype.kind in "iu" and len(values):
        low, high = int(values.min()), int(values.max())
        if high - low <= 4 * len(values):
            offsets = (values - low).astype(np.intp, copy=False)
            seen = np.bincount(offsets, minlength=high - low + 1) > 0
            rank = np.cumsum(seen) - 1
            return rank[offsets], pd.Index(np.flatnonzero(seen) + low, dtype=values.dtype)
    return pd.factorize(keys, sort=True)


def _column_list(data: Any, value: Any, name: str) -> list[Hashable]:
    columns = list(value) if isinstance(value, (list, tuple)) else [value]
    if not columns:
        raise ValueError(f"{name} must name at least one column, got an empty list")
    for column in columns:
        try:
            found = column in data.columns
        except TypeError:
            found = False
        if not found:
            raise ValueError(f"{name} names the column {column!r}, which data lacks "
                             f"(columns: {', '.join(map(repr, data.columns[:20]))})")
    if len(set(columns)) != len(columns):
        raise ValueError(f"{name} names a column more than once: {columns!r}")
    return columns


def _code_values(data: Any, column: Hashable, nan_as_zero: bool) -> np.ndarray:
    """The column as float64 (a view when it is float64 already), checked in
    one native pass. NaN may stay: the kernel reads it as absent."""
    series = data[column]
    if series.dtype.kind not in "biuf" and not _is_nullable_number(series.dtype):
        raise ValueError(f"codes column {column!r} must be numeric, got dtype {series.dtype}")
    if isinstance(series.dtype, np.dtype) and series.dtype == np.float64:
        values = np.ascontiguousarray(series.to_numpy())
    else:
        values = np.ascontiguousarray(series.to_numpy(dtype=np.float64, na_value=np.nan))
    first_nan, first_negative = _kernels.code_column_problems(values)
    if first_nan >= 0 and not nan_as_zero:
        raise ValueError(f"codes column {column!r} has NaN on line {data.index[first_nan]!r}; "
                         "pass nan_as_zero=True to read NaN as an absent code")
    if first_negative >= 0:
        raise ValueError(f"codes column {column!r} has the negative value "
                         f"{float(values[first_negative])!r} on line "
                         f"{data.index[first_negative]!r}; code values must be >= 0")
    return values


def _is_nullable_number(dtype: Any) -> bool:
    import pandas as pd
    return isinstance(dtype, pd.api.extensions.ExtensionDtype) and getattr(
        dtype, "kind", "O") in "biuf"


def _refuse_missing(data: Any, column: Hashable, name: str, reason: str) -> None:
    missing = data[column].isna().to_numpy()
    if missing.any():
        line = data.index[np.argmax(missing)]
        raise ValueError(f"{name} column {column!r} has no value on line {line!r}: {reason}")
