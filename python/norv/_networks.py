# Stand-in for the native unit_networks kernel, in plain numpy/pandas; replaced by the native one.
"""Unit networks from coded lines: connections within a moving window of lines."""
from __future__ import annotations

from collections.abc import Sequence
from typing import Any

import numpy as np

import _norv


def _names(value: str | Sequence[str], name: str) -> list[str]:
    names = [value] if isinstance(value, str) else list(value)
    if not names:
        raise ValueError(f"{name} must name at least one column, got none")
    return names


def unit_networks(data: Any, *, units: str | Sequence[str], conversations: str | Sequence[str],
                  codes: Sequence[str], window: int | None = 4, binary: bool = False,
                  nan_as_zero: bool = False) -> Any:
    """Each unit's network: the connections its lines make within a window.

    For a line, C is the set of codes with a value > 0 on it, R the codes
    with a value > 0 on it or on any of the ``window - 1`` lines before it in
    the same conversation (``window=None``: every earlier line). The line
    adds 1 to each connection {i, j} with one of i, j in C and the other in
    R. A unit's network is the sum over its own lines (``binary=True``: 1
    where that sum is positive).
    """
    import pandas as pd

    unit_columns = _names(units, "units")
    conversation_columns = _names(conversations, "conversations")
    code_columns = list(codes)
    if len(code_columns) < 2:
        raise ValueError(f"codes must name at least 2 columns, got {len(code_columns)}")
    if not isinstance(data, pd.DataFrame):
        raise TypeError(f"data must be a pandas DataFrame of coded lines, got {type(data).__name__}")
    for argument, columns in (("units", unit_columns), ("conversations", conversation_columns),
                              ("codes", code_columns)):
        for column in columns:
            if column not in data.columns:
                raise ValueError(f"{argument}: no column {column!r} in data")
    if len(data) == 0:
        raise ValueError("data must have at least one line, got an empty table")
    if window is not None:
        if isinstance(window, bool) or not isinstance(window, (int, np.integer)) or window < 1:
            raise ValueError(f"window must be a positive integer or None, got {window!r}")
    for column in code_columns:
        if data[column].dtype.kind not in "biuf":
            raise ValueError(f"codes: column {column!r} is not numeric (dtype {data[column].dtype})")

    values = data[code_columns].to_numpy(dtype=np.float64)
    if np.isnan(values).any():
        if not nan_as_zero:
            row, col = np.argwhere(np.isnan(values))[0]
            raise ValueError(f"codes: column {code_columns[col]!r} is missing a value on line "
                             f"{data.index[row]!r} (nan_as_zero=True counts it as 0)")
        values = np.nan_to_num(values, nan=0.0)
    present = (values > 0).astype(np.float64)

    pairs = _norv.adjacency.connection_indices(len(code_columns))
    first, second = pairs[0], pairs[1]
    contributions = np.zeros((len(data), pairs.shape[1]))
    conversation_of = data.groupby(conversation_columns, sort=False, dropna=False).indices
    for rows in conversation_of.values():
        rows = np.sort(rows)
        current = present[rows]
        running = np.cumsum(current, axis=0)
        recent = running.copy()
        if window is not None and window < len(rows):
            recent[window:] -= running[:-window]
        recent = (recent > 0).astype(np.float64)
        # {i, j} counts when i is on this line and j in the window, or the other way round.
        contributions[rows] = (current[:, first] * recent[:, second]
                               + recent[:, first] * current[:, second]
                               - current[:, first] * current[:, second])
    names = _norv.adjacency.connection_names(code_columns)
    frame = pd.DataFrame(contributions, columns=names, index=data.index)
    keys = [data[c] for c in unit_columns]
    networks = frame.groupby(keys, sort=True, dropna=False).sum()
    if binary:
        networks = (networks > 0).astype(np.float64)
    networks.columns = pd.Index(names)
    return networks
