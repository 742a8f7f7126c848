"""Units' networks of co-occurring codes from coded lines of conversations."""
from __future__ import annotations

import datetime
import warnings
from collections.abc import Hashable, Iterable
from dataclasses import dataclass
from typing import Any

import numpy as np

from . import _dispatch, _kernels
from ._validation import check_bool, check_int, describe
from ._validation import pandas as _pandas
from .adjacency import connection_names

# Words a code cell may hold, in any case and with surrounding blanks; a blank
# cell is an absent code.
TRUE_WORDS = ("true", "t", "yes", "y", "x")
FALSE_WORDS = ("false", "f", "no", "n")
_WINDOW_LIMIT = 2**63 - 1
_ONCE = {False: 0, True: 1, "conversation": 2}


def unit_networks(data: Any, *, units: Any, conversations: Any, codes: Any,
                  window: int | str | datetime.timedelta | None = 4,
                  binary: bool | str = False, directed: bool = False, order: Any = None,
                  time: Hashable | None = None, min_lines: int = 1,
                  nan_as_zero: bool = False, true_values: Iterable[str] | None = None,
                  false_values: Iterable[str] | None = None,
                  return_line_counts: bool = False) -> Any:
    """Connection counts of every unit's network, from coded lines.

    Parameters
    ----------
    data : pandas.DataFrame
        One row per line. **The rows are read in table order** unless `order`
        names the column(s) giving the order of lines within a conversation:
        a table sorted by speaker, or shuffled, gives other (wrong) networks
        without `order`.
    units, conversations, codes : column name or list of column names
        The unit that speaks each line, the conversation it belongs to, and
        the code columns. A missing unit or conversation key (NaN, None,
        ``NaT``, ``pd.NA``) is an error. Without `order`, a change of the
        conversation key from one line to the next starts a new
        conversation, also when an earlier key comes back (with a warning
        naming the key and the line: the table is almost surely unsorted).
        A code is present on a line when its value is > 0. Code columns hold
        numbers (≥ 0; NaN is an error unless `nan_as_zero`), booleans, or
        words as spreadsheets write them, in any case: present
        ``true, t, yes, y, x``, absent ``false, f, no, n``, a blank cell, or
        a number written as text. Any other word is an error naming the
        column, the word and its line.
    window : int ≥ 1, "all", None or a span of time, default 4
        Lines a window spans, the current one included; "all" (or None):
        every earlier line of the conversation. With `time`, a span such as ``"30s"`` (a
        pandas Timedelta string, a ``datetime.timedelta`` or a
        ``pandas.Timedelta``): the lines of the conversation up to the
        current one whose time is less than that span before its time.
    binary : bool or "conversation", default False
        True: 1 where a unit's count is > 0, else 0. ``"conversation"``: a
        connection counts at most once per unit and conversation.
    directed : bool, default False
        Count ordered pairs: line ℓ adds 1 to i → j (i ≠ j) of its unit when
        j is present on ℓ and i on one of the window's lines (ℓ itself
        included). Columns are named ``"i -> j"``, by source then target.
    order : column name or list of column names, optional
        The order of lines within a conversation: lines are grouped by
        conversation key and sorted stably by these columns within each.
        Two lines of one conversation with the same order are an error
        naming them.
    time : column name, optional
        Each line's time, in seconds (numbers) or as datetimes or
        timedeltas, for a `window` of time. It must not decrease within a
        conversation in reading order (pass ``order=time`` to sort by it).
    min_lines : int ≥ 1, default 1
        Units with fewer lines are left out of the result. Their lines still
        count as context for the others'.
    nan_as_zero : bool, default False
        Read NaN in a numeric code column as 0 (absent).
    true_values, false_values : iterable of str, optional
        More words for present and absent codes (any case).
    return_line_counts : bool, default False
        Also return the number of lines of every unit, including those that
        `min_lines` leaves out.

    Returns
    -------
    networks : pandas.DataFrame of int64
        One row per unit, indexed by the unit column(s) (a MultiIndex for
        several), sorted by key; one column per connection in the connection
        order ((0,1), (0,2), (1,2), (0,3), … over `codes`), named by
        :func:`norv.connection_names`, or one per ordered pair when
        `directed`.
    line_counts : pandas.Series of int64, only with `return_line_counts`
        Lines per unit, named ``"lines"``, indexed as the networks would be
        with ``min_lines=1``: ``line_counts[line_counts < k]`` lists what
        ``min_lines=k`` drops. (A second result, as with
        ``numpy.unique(return_counts=True)``, rather than a column, so that
        the networks hold only connections, and rather than
        ``DataFrame.attrs``, which pandas does not keep through every
        operation.)

    Notes
    -----
    For each line ℓ let C be the codes present on ℓ and R the codes present
    on ℓ or on one of the ``window − 1`` lines before it in the same
    conversation (reading order). Line ℓ adds 1 to the connection {i, j}
    (i ≠ j) of its unit when one of i, j is in C and the other in R. Earlier
    lines by anyone in the conversation count as context, and each
    co-occurrence is counted on the line that completes it, not again on
    later lines.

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

    ``binary="conversation"`` counts each of a unit's connections once in
    each conversation where the unit has it: above, v's A & B is 1 (lines 1
    and 3 complete it in one conversation) against 2 by line, and A & C and
    B & C stay 1. With lines 0–1 and 2–3 as two conversations, v's A & B is
    2 again, once in each.

    ``directed=True`` counts i → j on the line where j is present, from
    every other code of the window: above, line 1 adds A -> B to v, line 2
    adds B -> C to u, and line 3 (A and B, with C before) adds B -> A, C -> A,
    A -> B and C -> B to v, so v has A -> B 2, B -> A 1, C -> A 1, C -> B 1.
    Folding a row (i → j plus j → i) gives a count at least the undirected
    one: a pair present on one line counts twice. ``fold_directed_network``
    folds a row once its n × n square is put back::

        square = np.zeros((n, n)); square[~np.eye(n, dtype=bool)] = row
        norv.fold_directed_network(square.ravel())

    A window of time, ``window="30s", time="t"``: the lines of ℓ's
    conversation up to ℓ whose time is after t(ℓ) − 30 s. Lines at 0, 10,
    30 and 40 s: the window of the line at 30 s holds the lines at 10 and
    30 s (0 s is 30 s before, so it is out), that of the line at 40 s the
    lines at 30 and 40 s.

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
    pd = _pandas()
    arguments = dict(units=units, conversations=conversations, codes=codes, window=window,
                     binary=binary, directed=directed, order=order, time=time,
                     min_lines=min_lines, nan_as_zero=nan_as_zero, true_values=true_values,
                     false_values=false_values)
    if _dispatch.is_dask_frame(data):
        counts, lines = _dispatch.dask_path("unit_networks")(
            data, return_line_counts=return_line_counts, **arguments)
        return (counts, lines) if return_line_counts else counts
    if not isinstance(data, pd.DataFrame):
        raise TypeError(f"data must be a pandas DataFrame of coded lines, got {describe(data)}")
    plan, columns, min_lines = checked_plan(data, return_line_counts=return_line_counts,
                                            **arguments)
    if len(data) == 0:
        raise ValueError("data must have at least one line, got an empty table")
    counts, index, line_counts = count_lines(data, plan)
    networks, lines = networks_frame(counts, index, line_counts, columns, min_lines)
    return (networks, lines) if return_line_counts else networks


def networks_frame(counts: np.ndarray, index: Any, line_counts: np.ndarray,
                   columns: list[str], min_lines: int) -> tuple[Any, Any]:
    """The counted networks as unit_networks returns them, with the units
    of fewer than min_lines lines left out, and every unit's lines."""
    pd = _pandas()
    networks = pd.DataFrame(counts, index=index, columns=pd.Index(columns), copy=False)
    lines = pd.Series(line_counts, index=index, name="lines")
    if min_lines > 1:
        keep = line_counts >= min_lines
        if not keep.any():
            raise ValueError(f"min_lines={min_lines} leaves no unit: the largest has "
                             f"{int(line_counts.max())} lines")
        if not keep.all():
            networks = networks.loc[keep]
    return networks, lines


def checked_plan(data: Any, *, units: Any, conversations: Any, codes: Any, window: Any,
                 binary: Any, directed: Any, order: Any, time: Any, min_lines: Any,
                 nan_as_zero: Any, true_values: Any, false_values: Any,
                 return_line_counts: Any) -> tuple[_Plan, list[str], int]:
    """The arguments of unit_networks checked in the order the call checks
    them (`data` needs only its columns): what to count, the connections'
    names and min_lines. The Dask path checks them here too, before any task."""
    unit_columns = _column_list(data, units, "units")
    conversation_columns = _column_list(data, conversations, "conversations")
    code_columns = _column_list(data, codes, "codes")
    order_columns = None if order is None else _column_list(data, order, "order")
    time_column = None if time is None else _column_list(data, time, "time", single=True)[0]
    if binary not in (False, True, "conversation") or not isinstance(binary, (bool, str)):
        raise ValueError(f"binary must be True, False or 'conversation', got {binary!r}")
    directed = check_bool(directed, "directed")
    nan_as_zero = check_bool(nan_as_zero, "nan_as_zero")
    return_line_counts = check_bool(return_line_counts, "return_line_counts")
    min_lines = check_int(min_lines, "min_lines", minimum=1)
    words = _code_words(true_values, false_values)
    span = _window(window, time_column)
    names = [str(c) for c in code_columns]
    if len(set(names)) != len(names):
        first = next(c for c in code_columns if names.count(str(c)) > 1)
        twins = [c for c in code_columns if str(c) == str(first)]
        raise ValueError(f"codes {twins[0]!r} and {twins[1]!r} would both be named "
                         f"{str(first)!r} in the connections; rename one of the columns")
    plan = _Plan(units=unit_columns, conversations=conversation_columns, codes=code_columns,
                 order=order_columns, time=time_column, span=span, once=_ONCE[binary],
                 directed=directed, nan_as_zero=nan_as_zero, words=words)
    if directed:
        columns = [f"{a} -> {b}" for a in names for b in names if a != b]
    else:
        columns = connection_names(names)
    return plan, columns, min_lines


@dataclass(frozen=True)
class _Plan:
    """What to count: the checked arguments of unit_networks."""

    units: list[Hashable]
    conversations: list[Hashable]
    codes: list[Hashable]
    order: list[Hashable] | None
    time: Hashable | None
    span: Any            # a pandas Timedelta for windows of time, else lines (0: all)
    once: int
    directed: bool
    nan_as_zero: bool
    words: dict[str, bool]


def count_lines(data: Any, plan: _Plan) -> tuple[np.ndarray, Any, np.ndarray]:
    """One table's counts (units × columns, int64), its unit index and the
    lines of each unit: the whole computation on one frame, so that parts of
    a table split by conversation can be counted one by one and added."""
    pd = _pandas()
    _refuse_duplicate_columns(data, plan)
    masks = _presence(data, plan)
    unit_ids, n_units, index = _unit_keys(pd, data, plan.units)
    conversation_ids, n_conversations = _keys(
        pd, data, plan.conversations, "conversations", "every line must belong to a conversation")
    if plan.order is not None and plan.time is None:
        # Sorted and counted in one call: the kernel carries each line's
        # codes and unit into reading order as it sorts.
        keys = _order_keys(pd, data, plan.order)
        counts, tie_first, tie_second = _kernels.unit_counts_in_order(
            masks, len(plan.codes), conversation_ids, n_conversations, keys, unit_ids, n_units,
            plan.span, plan.once, plan.directed)
        _refuse_tie(data, plan, tie_first, tie_second)
        return counts, index, np.bincount(unit_ids, minlength=n_units)
    reading = None
    if plan.order is not None:
        reading = _reading_order(pd, data, plan, conversation_ids, n_conversations)
    else:
        _warn_returning_key(data, plan.conversations, conversation_ids, n_conversations)
    window_starts, window = None, plan.span
    if plan.time is not None:
        window_starts = _time_windows(pd, data, plan, conversation_ids, reading)
        window = 0
    counts = _kernels.unit_counts(masks, len(plan.codes), conversation_ids, unit_ids, n_units,
                                  reading, window_starts, window, plan.once, plan.directed)
    line_counts = np.bincount(unit_ids, minlength=n_units)
    return counts, index, line_counts


def _column_list(data: Any, value: Any, name: str, single: bool = False) -> list[Hashable]:
    columns = list(value) if isinstance(value, (list, tuple)) and not single else [value]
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


def _refuse_duplicate_columns(data: Any, plan: _Plan) -> None:
    if not data.columns.has_duplicates:
        return
    twice = set(data.columns[data.columns.duplicated()])
    named = [("units", plan.units), ("conversations", plan.conversations),
             ("codes", plan.codes), ("order", plan.order or []),
             ("time", [] if plan.time is None else [plan.time])]
    for name, columns in named:
        for column in columns:
            if column in twice:
                raise ValueError(f"{name}: data has more than one column named {column!r}; "
                                 "rename or drop the duplicates")


def _code_words(true_values: Any, false_values: Any) -> dict[str, bool]:
    """Each word of a code cell (lower case) and whether it means present."""
    words = dict.fromkeys(TRUE_WORDS, True) | dict.fromkeys(FALSE_WORDS, False)
    given: dict[str, bool] = {}
    for name, extra, meaning in (("true_values", true_values, True),
                                 ("false_values", false_values, False)):
        if extra is None:
            continue
        if isinstance(extra, str) or not isinstance(extra, Iterable):
            raise TypeError(f"{name} must be a list of words, got {describe(extra)}")
        for word in extra:
            if not isinstance(word, str) or not word.strip():
                raise TypeError(f"{name} must hold non-blank words, got {word!r}")
            key = word.strip().lower()
            if given.get(key, meaning) != meaning:
                raise ValueError(f"false_values: {word!r} is in true_values too")
            given[key] = meaning
    return words | given


def _window(window: Any, time_column: Hashable | None) -> Any:
    """Lines per window (0: the whole conversation), or a span of time."""
    pd = _pandas()
    if isinstance(window, str) and window == "all":
        window = None
    if time_column is not None:
        if window is None or isinstance(window, (bool, int, np.integer)):
            raise ValueError(f"window must be a span of time such as '30s' with time=, "
                             f"got {window!r}")
        try:
            span = pd.Timedelta(window)
        except (ValueError, TypeError):
            raise ValueError(f"window must be a span of time such as '30s', got {window!r}") from None
        if span is pd.NaT or span <= pd.Timedelta(0):
            raise ValueError(f"window must be a positive span of time, got {window!r}")
        return span
    if isinstance(window, (str, datetime.timedelta, np.timedelta64)):
        raise ValueError(f"window {window!r} is a span of time: name the column of each "
                         "line's time with time=")
    if window is None:
        return 0
    window = check_int(window, "window")
    if window < 1:
        raise ValueError(f"window must be at least 1, got {window}")
    if window > _WINDOW_LIMIT:
        raise ValueError(f"window must be at most {_WINDOW_LIMIT} lines (2**63 - 1), got "
                         f"{window}; window=None spans every earlier line of the conversation")
    return window


# --- Code columns ---------------------------------------------------------------

def _presence(data: Any, plan: _Plan) -> np.ndarray:
    """Each line's present codes as bits (lines × words), the code columns
    read in their own element type where the kernel can."""
    columns = [_code_values(data, column, plan.words) for column in plan.codes]
    masks, problems = _kernels.presence_masks(columns, len(data))
    for column, values, (first_nan, first_negative) in zip(plan.codes, columns, problems):
        if first_nan >= 0 and not plan.nan_as_zero:
            raise ValueError(f"codes column {column!r} has NaN on line {_plain(data.index[first_nan])!r}; "
                             "pass nan_as_zero=True to read NaN as an absent code")
        if first_negative >= 0:
            raise ValueError(f"codes column {column!r} has the negative value "
                             f"{values[first_negative].item()!r} on line "
                             f"{_plain(data.index[first_negative])!r}; code values must be >= 0")
    return masks


def _code_values(data: Any, column: Hashable, words: dict[str, bool]) -> np.ndarray:
    series = data[column]
    dtype = series.dtype
    if isinstance(dtype, np.dtype) and dtype.kind in "biuf":
        values = series.to_numpy()
        if dtype.kind == "f" and dtype.itemsize not in (4, 8):
            return values.astype(np.float64)
        return values if dtype.isnative else values.astype(dtype.newbyteorder("="))
    if getattr(dtype, "kind", "O") in "biuf" and not isinstance(dtype, np.dtype):
        # pandas' nullable numbers and booleans: a missing value reads as NaN.
        return series.to_numpy(dtype=np.float64, na_value=np.nan)
    if dtype.kind in "mMc" or str(dtype).startswith(("datetime", "timedelta", "period")):
        raise ValueError(f"codes column {column!r} must hold numbers, booleans or words for "
                         f"present and absent, got dtype {dtype}")
    return _words_as_presence(series, column, words)


def _words_as_presence(series: Any, column: Hashable, words: dict[str, bool]) -> np.ndarray:
    """A column of words, booleans and numbers as 0/1 (each distinct cell
    read once); a blank or missing cell is 0."""
    pd = _pandas()
    positions, distinct = pd.factorize(series, use_na_sentinel=True)
    table = np.zeros(len(distinct) + 1, dtype=np.uint8)  # the last entry: missing cells
    for k, cell in enumerate(distinct):
        table[k] = _cell_presence(cell, column, words, lambda k=k: _plain(series.index[
            int(np.argmax(positions == k))]))
    return table[positions]


def _cell_presence(cell: Any, column: Hashable, words: dict[str, bool], line: Any) -> int:
    if isinstance(cell, (bool, np.bool_)):
        return int(cell)
    if isinstance(cell, (int, float, np.integer, np.floating)):
        number = float(cell)
    elif isinstance(cell, str):
        word = cell.strip().lower()
        if word == "":
            return 0
        if word in words:
            return int(words[word])
        try:
            number = float(word)
        except ValueError:
            raise ValueError(
                f"codes column {column!r} has the word {cell!r} on line {line()!r}, which "
                f"reads as neither present nor absent (present: "
                f"{', '.join(w for w, v in words.items() if v)}; absent: "
                f"{', '.join(w for w, v in words.items() if not v)}, or a blank cell; more "
                "with true_values= and false_values=)") from None
    else:
        raise ValueError(f"codes column {column!r} has the value {cell!r} on line {line()!r}; "
                         "code cells must be numbers, booleans or words")
    if number != number:
        return 0
    if number < 0:
        raise ValueError(f"codes column {column!r} has the negative value {cell!r} on line "
                         f"{line()!r}; code values must be >= 0")
    return int(number > 0)


# --- Keys -----------------------------------------------------------------------

def _codes_of(pd: Any, series: Any, sort: bool) -> tuple[np.ndarray, Any]:
    """Each value's position among the distinct values (sorted when `sort`;
    -1 for a missing one) and those values. Integer keys in a compact range
    are counted rather than hashed (the same result as
    pandas.factorize(sort=True), several times faster)."""
    values = series.to_numpy() if isinstance(series.dtype, np.dtype) else None
    if values is not None and values.dtype.kind in "iu" and len(values):
        low, high = int(values.min()), int(values.max())
        if high - low <= 4 * len(values):
            offsets = (values - low).astype(np.intp, copy=False)
            seen = np.bincount(offsets, minlength=high - low + 1) > 0
            rank = np.cumsum(seen) - 1
            return rank[offsets], pd.Index(np.flatnonzero(seen) + low, dtype=values.dtype)
    return pd.factorize(series, sort=sort)


def _dense(pd: Any, ids: np.ndarray, size: int) -> tuple[np.ndarray, int]:
    """Ids 0 … size − 1 renumbered to 0 … n − 1 over those present, in order."""
    if size <= 4 * len(ids) + 1024:
        seen = np.bincount(ids, minlength=size) > 0
        rank = np.cumsum(seen) - 1
        return rank[ids], int(rank[-1]) + 1
    dense, distinct = pd.factorize(ids, sort=True)
    return dense.astype(np.int64, copy=False), len(distinct)


def _combined(pd: Any, codes: list[np.ndarray], sizes: list[int]) -> tuple[np.ndarray, int]:
    """One id per line for several key columns, in the order of the keys'
    tuples when each column's codes are sorted."""
    ids = codes[0].astype(np.int64)
    size = sizes[0]
    for more, n in zip(codes[1:], sizes[1:]):
        if size * n >= 2**62:
            ids, size = _dense(pd, ids, size)
        ids *= n
        ids += more
        size *= n
    return _dense(pd, ids, size) if len(codes) > 1 else (ids, size)


def _key_codes(pd: Any, data: Any, columns: list[Hashable], name: str, reason: str,
               sort: bool) -> tuple[list[np.ndarray], list[int], list[Any]]:
    codes, sizes, distinct = [], [], []
    for column in columns:
        try:
            positions, values = _codes_of(pd, data[column], sort)
        except TypeError as error:
            raise ValueError(f"{name} column {column!r} holds keys that cannot be sorted "
                             f"together ({error})") from None
        missing = positions < 0
        if missing.any():
            line = _plain(data.index[int(np.argmax(missing))])
            raise ValueError(f"{name} column {column!r} has no value on line {line!r}: {reason}")
        codes.append(positions)
        sizes.append(len(values))
        distinct.append(values)
    return codes, sizes, distinct


def _key_column(pd: Any, series: Any, name: str, column: Hashable) -> tuple:
    """One key column as the kernel reads it: integers and booleans as they
    are, text of Arrow-backed strings in its buffers, anything else as the
    codes of pandas.factorize (−1: missing)."""
    dtype = series.dtype
    if isinstance(dtype, np.dtype) and dtype.kind in "biu":
        values = series.to_numpy()
        return ("integers", values if dtype.isnative else values.astype(dtype.newbyteorder("=")),
                False)
    if isinstance(dtype, pd.CategoricalDtype):
        return ("integers", series.cat.codes.to_numpy(), True)
    text = _arrow_text(pd, series)
    if text is not None:
        return text
    try:
        positions, _ = pd.factorize(series, sort=False)
    except TypeError as error:
        raise ValueError(f"{name} column {column!r} holds keys that cannot be sorted "
                         f"together ({error})") from None
    return ("integers", positions, True)


def _arrow_text(pd: Any, series: Any) -> tuple | None:
    """The buffers of a column of Arrow-backed strings in one chunk, or None."""
    dtype = series.dtype
    if not ((isinstance(dtype, pd.StringDtype) and dtype.storage == "pyarrow")
            or (getattr(dtype, "pyarrow_dtype", None) is not None)):
        return None
    import pyarrow as pa
    try:
        array = series.array.__arrow_array__()
        if isinstance(array, pa.ChunkedArray):
            array = array.combine_chunks() if array.num_chunks != 1 else array.chunk(0)
    except (pa.ArrowException, TypeError, AttributeError):
        return None
    if pa.types.is_string(array.type):
        offset_type = np.int32
    elif pa.types.is_large_string(array.type):
        offset_type = np.int64
    else:
        return None
    n = len(array)
    valid, offsets, data = array.buffers()[:3]
    offsets = np.frombuffer(offsets, dtype=offset_type)[array.offset:array.offset + n + 1] \
        if offsets is not None else np.zeros(n + 1, dtype=offset_type)
    data = np.frombuffer(data, dtype=np.uint8) if data is not None and data.size else \
        np.zeros(1, dtype=np.uint8)
    bits = None if valid is None or array.null_count == 0 else np.frombuffer(valid, dtype=np.uint8)
    return ("text", data, offsets, bits, array.offset)


def _line_keys(pd: Any, data: Any, columns: list[Hashable], name: str,
               reason: str) -> tuple[np.ndarray, np.ndarray]:
    """Each line's key over `columns` as an id, in order of first appearance,
    and the first line of each key."""
    kernel_columns = [_key_column(pd, data[column], name, column) for column in columns]
    ids, first_line, first_missing = _kernels.line_keys(kernel_columns, len(data))
    for column, line in zip(columns, first_missing.tolist()):
        if line >= 0:
            raise ValueError(f"{name} column {column!r} has no value on line "
                             f"{_plain(data.index[line])!r}: {reason}")
    return ids, first_line


def _keys(pd: Any, data: Any, columns: list[Hashable], name: str,
          reason: str) -> tuple[np.ndarray, int]:
    ids, first_line = _line_keys(pd, data, columns, name, reason)
    return ids, len(first_line)


def _unit_keys(pd: Any, data: Any, columns: list[Hashable]) -> tuple[np.ndarray, int, Any]:
    """Each line's unit as an id in the order of the units' keys (the order
    of pandas.factorize(sort=True) of each column, then of the tuples), the
    number of units and their index. The keys are hashed in the kernel and
    only the distinct ones are sorted, by pandas."""
    ids, first_line = _line_keys(pd, data, columns, "units", "every line must belong to a unit")
    ranks, distinct = [], []
    for column in columns:
        series = data[column]
        dtype = series.dtype
        try:
            if isinstance(dtype, np.dtype) and dtype.kind in "biu":
                values, rank = np.unique(series.to_numpy()[first_line], return_inverse=True)
            elif _arrow_text(pd, series.iloc[:0]) is not None:
                rank, values = pd.factorize(series.array.take(first_line), sort=True)
            else:
                rank, values = pd.factorize(series.iloc[first_line], sort=True)
        except TypeError as error:
            raise ValueError(f"units column {column!r} holds keys that cannot be sorted "
                             f"together ({error})") from None
        ranks.append(rank.reshape(-1))
        distinct.append(values)
    n_units = len(first_line)
    by_key = np.lexsort(ranks[::-1]) if len(columns) > 1 else np.argsort(ranks[0], kind="stable")
    place = np.empty(n_units, dtype=np.int64)
    place[by_key] = np.arange(n_units)
    ids = place[ids]
    if len(columns) == 1:
        return ids, n_units, pd.Index(distinct[0], name=columns[0])
    index = pd.MultiIndex(levels=distinct, codes=[r[by_key] for r in ranks], names=columns)
    return ids, n_units, index


def _plain(value: Any) -> Any:
    return value.item() if isinstance(value, np.generic) else value


def _key_at(data: Any, columns: list[Hashable], line: int) -> Any:
    values = tuple(_plain(data[c].iloc[line]) for c in columns)
    return values[0] if len(values) == 1 else values


def _warn_returning_key(data: Any, columns: list[Hashable], ids: np.ndarray, n: int) -> None:
    change = np.flatnonzero(ids[1:] != ids[:-1]) + 1
    if len(change) + 1 <= n:
        return
    run_starts = np.concatenate(([0], change))
    _, first_runs = np.unique(ids[run_starts], return_index=True)
    again = np.ones(len(run_starts), dtype=bool)
    again[first_runs] = False
    line = int(run_starts[int(np.argmax(again))])
    warnings.warn(
        f"conversations: the key {_key_at(data, columns, line)!r} comes back on line "
        f"{_plain(data.index[line])!r} after other conversations, and starts a new conversation there; "
        "if the table is not in conversation order, pass order= (the column(s) ordering the "
        "lines)", UserWarning, stacklevel=4)


# --- Order and time ---------------------------------------------------------------

def _order_keys(pd: Any, data: Any, columns: list[Hashable]) -> np.ndarray:
    """int64 or float64 keys ordering the lines as the order columns do."""
    if len(columns) == 1:
        series = data[columns[0]]
        missing = series.isna().to_numpy()
        if missing.any():
            raise ValueError(f"order column {columns[0]!r} has no value on line "
                             f"{_plain(data.index[int(np.argmax(missing))])!r}")
        dtype = series.dtype
        if isinstance(dtype, np.dtype):
            if dtype.kind in "ib":
                return series.to_numpy().astype(np.int64, copy=False)
            if dtype.kind == "f":
                return series.to_numpy().astype(np.float64, copy=False)
            if dtype.kind in "mM":
                return series.to_numpy().view(np.int64)
    codes, sizes, _ = _key_codes(pd, data, columns, "order", "every line needs its place",
                                 sort=True)
    return _combined(pd, codes, sizes)[0]


def _reading_order(pd: Any, data: Any, plan: _Plan, conversation_ids: np.ndarray,
                   n_conversations: int) -> np.ndarray:
    assert plan.order is not None
    keys = _order_keys(pd, data, plan.order)
    reading, tie_first, tie_second = _kernels.reading_order(conversation_ids, n_conversations,
                                                            keys)
    _refuse_tie(data, plan, tie_first, tie_second)
    return reading


def _refuse_tie(data: Any, plan: _Plan, tie_first: int, tie_second: int) -> None:
    if tie_first >= 0:
        assert plan.order is not None
        value = _key_at(data, plan.order, tie_first)
        raise ValueError(
            f"order: lines {_plain(data.index[tie_first])!r} and {_plain(data.index[tie_second])!r} of the "
            f"conversation {_key_at(data, plan.conversations, tie_first)!r} have the same "
            f"order {value!r}; the order columns must tell the lines of a conversation apart")


def _time_windows(pd: Any, data: Any, plan: _Plan, conversation_ids: np.ndarray,
                  reading: np.ndarray | None) -> np.ndarray:
    column = plan.time
    series = data[column]
    missing = series.isna().to_numpy()
    if missing.any():
        raise ValueError(f"time column {column!r} has no value on line "
                         f"{_plain(data.index[int(np.argmax(missing))])!r}")
    span_ns = int(plan.span.value)
    dtype = series.dtype
    if getattr(dtype, "tz", None) is not None:
        series = series.dt.tz_convert("UTC").dt.tz_localize(None)
        dtype = series.dtype
    if isinstance(dtype, np.dtype) and dtype.kind in "mM":
        times = series.to_numpy()
        unit_ns = int(np.timedelta64(1, np.datetime_data(times.dtype)[0]) / np.timedelta64(1, "ns"))
        times, span = times.view(np.int64), -(-span_ns // unit_ns)
    elif isinstance(dtype, np.dtype) and dtype.kind in "iu":
        times, span = series.to_numpy().astype(np.int64), -(-span_ns // 10**9)
    elif isinstance(dtype, np.dtype) and dtype.kind == "f":
        times, span = series.to_numpy().astype(np.float64, copy=False), span_ns / 1e9
        if not np.isfinite(times).all():
            line = _plain(data.index[int(np.argmax(~np.isfinite(times)))])
            raise ValueError(f"time column {column!r} has an infinite time on line {line!r}")
    else:
        raise ValueError(f"time column {column!r} must hold seconds (numbers), datetimes or "
                         f"timedeltas, got dtype {dtype}")
    starts, first_decrease = _kernels.time_window_starts(conversation_ids, reading, times, span)
    if first_decrease >= 0:
        raise ValueError(
            f"time column {column!r} goes back on line {_plain(data.index[first_decrease])!r} within "
            f"its conversation ({series.iloc[first_decrease]!r} after a later time); pass "
            f"order={column!r} to read the lines in time order")
    return starts
