"""Units' networks from a Dask DataFrame of coded lines.

Each partition is counted in memory by :func:`norv.unit_networks` (one task
per partition); the unit sums are then added up in a tree of tasks, so no
task ever holds more than one partition's lines. The result, units ×
connections, is small and comes back as a pandas DataFrame equal, count for
count, to the in-memory call on the concatenated partitions.

Windows never cross a conversation, so partitions may be counted apart as
long as no conversation is split between two of them. That is checked in the
same pass: without ``order`` the lines are taken in file order, and a
conversation whose lines run on from one partition into the next is an error
(naming it, the two partitions and their files); with ``order`` the lines of
a conversation are regrouped wherever they are, so conversations found in
several partitions are first brought together by a shuffle on the
conversation key.
"""
from __future__ import annotations

import sys
from collections.abc import Hashable, Sequence
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

import numpy as np
import pandas as pd

# Partial results added up per task of the reduction tree.
FAN_IN = 8

# The files behind the Dask frames that norv.read_lines made, by graph name,
# so that an error in a partition can name its file.
_FILES: dict[str, list[str]] = {}


def is_dask_frame(value: object) -> bool:
    dd = sys.modules.get("dask.dataframe")
    return dd is not None and isinstance(value, dd.DataFrame)


def require_dask() -> Any:
    try:
        import dask
        import dask.dataframe  # noqa: F401
    except ImportError:
        raise ImportError('a Dask DataFrame needs dask: pip install "norv[dask]"') from None
    return dask


def remember_files(frame: Any, files: Sequence[str]) -> Any:
    """Record which file each partition of `frame` was read from."""
    _FILES[frame._name] = [str(f) for f in files]
    return frame


@dataclass
class _Partial:
    """What one partition, or a subtree of them, contributes."""
    counts: Any                    # DataFrame, units × connections
    lines: Any                     # Series, lines per unit
    # (partition, first key, last key) of every non-empty partition, in order.
    edges: list[tuple[int, tuple[Any, ...], tuple[Any, ...]]] = field(default_factory=list)
    # Distinct conversation keys (with `order`), a column "__partition__" beside them.
    keys: Any = None


def _where(partition: int, files: list[str] | None) -> str:
    if files is not None and partition < len(files):
        return f"partition {partition} (file {files[partition]})"
    return f"partition {partition}"


def _count_partition(frame: Any, partition: int, files: list[str] | None,
                     columns: dict[str, list[Hashable]], options: dict[str, Any],
                     with_keys: bool) -> _Partial:
    from norv._networks import unit_networks

    missing = [c for group in columns.values() for c in group if c not in frame.columns]
    if missing:
        raise ValueError(f"{_where(partition, files)} lacks the column(s) "
                         f"{', '.join(map(repr, missing))} (columns: "
                         f"{', '.join(map(repr, frame.columns[:20]))})")
    units, conversations = columns["units"], columns["conversations"]
    if len(frame) == 0:
        return _Partial(counts=None, lines=None)
    try:
        counts = unit_networks(frame, units=units if len(units) > 1 else units[0],
                               conversations=conversations, codes=columns["codes"], **options)
    except (ValueError, TypeError) as error:
        raise type(error)(f"{_where(partition, files)}: {error}") from None
    lines = frame.groupby(units if len(units) > 1 else units[0], sort=True).size()
    key = frame[conversations]
    first = tuple(key.iloc[0])
    last = tuple(key.iloc[-1])
    keys = None
    if with_keys:
        keys = key.drop_duplicates().assign(__partition__=partition)
    return _Partial(counts=counts, lines=lines, edges=[(partition, first, last)], keys=keys)


def _combine(binary: bool, *parts: _Partial) -> _Partial:
    found = [p for p in parts if p.counts is not None]
    if not found:
        return _Partial(counts=None, lines=None)
    levels = list(range(found[0].counts.index.nlevels))
    stacked = pd.concat([p.counts for p in found])
    grouped = stacked.groupby(level=levels, sort=True)
    counts = grouped.max() if binary else grouped.sum()
    lines = pd.concat([p.lines for p in found]).groupby(level=levels, sort=True).sum()
    edges = [edge for p in found for edge in p.edges]
    keys = None
    if found[0].keys is not None:
        keys = pd.concat([p.keys for p in found], ignore_index=True)
    return _Partial(counts=counts, lines=lines, edges=edges, keys=keys)


def _tree(dask: Any, leaves: list[Any], binary: bool) -> Any:
    combine = dask.delayed(_combine, pure=True)
    while len(leaves) > 1:
        leaves = [combine(binary, *leaves[i:i + FAN_IN]) for i in range(0, len(leaves), FAN_IN)]
    return leaves[0]


def _run(dask: Any, data: Any, files: list[str] | None, columns: dict[str, list[Hashable]],
         options: dict[str, Any], with_keys: bool) -> _Partial:
    count = dask.delayed(_count_partition, pure=True)
    leaves = [count(part, i, files, columns, options, with_keys)
              for i, part in enumerate(data.to_delayed())]
    binary = options.get("binary") is True
    (result,) = dask.compute(_tree(dask, leaves, binary))
    return result


def _split_conversation(result: _Partial, files: list[str] | None,
                        columns: dict[str, list[Hashable]]) -> str | None:
    """Without `order`: the first conversation that runs on from one
    partition into the next, described, or None."""
    for (p, _, last), (q, first, _) in zip(result.edges, result.edges[1:]):
        if last == first:
            key = dict(zip(columns["conversations"], last))
            return (f"conversation {key} runs on from {_where(p, files)} into "
                    f"{_where(q, files)}")
    return None


def _shared_conversations(result: _Partial, columns: dict[str, list[Hashable]]) -> bool:
    keys = result.keys
    return bool(keys is not None and keys.duplicated(subset=columns["conversations"]).any())


def dask_unit_networks(data: Any, *, units: Any, conversations: Any, codes: Any,
                       min_lines: int = 1, **options: Any) -> Any:
    """:func:`norv.unit_networks` of a Dask DataFrame (see the module's notes)."""
    dask = require_dask()
    from norv._networks import _column_list

    columns = {"units": _column_list(data, units, "units"),
               "conversations": _column_list(data, conversations, "conversations"),
               "codes": _column_list(data, codes, "codes")}
    files = _FILES.get(data._name)
    ordered = options.get("order") is not None
    result = _run(dask, data, files, columns, options, with_keys=ordered)
    if result.counts is None:
        raise ValueError("data must have at least one line, got an empty table")
    if ordered:
        if _shared_conversations(result, columns):
            # Some conversation has lines in several partitions: bring each
            # conversation's lines into one partition, then count again.
            shuffled = data.shuffle(on=columns["conversations"])
            result = _run(dask, shuffled, None, columns, options, with_keys=False)
    else:
        split = _split_conversation(result, files, columns)
        if split is not None:
            raise ValueError(
                f"conversations: {split}, so its windows would be cut at the partition's end. "
                "Give order= (a column ordering the lines within a conversation) to regroup "
                "the lines, or repartition so that no conversation spans two partitions")
    counts, lines = result.counts, result.lines
    if min_lines > 1:
        kept = (lines >= min_lines).to_numpy()
        counts, lines = counts[kept], lines[kept]
    counts.columns.name = None
    return counts, lines


def files_of(path: Any) -> list[str] | None:
    """The files a folder or a glob pattern names, sorted; None for one file."""
    import glob
    import os

    text = os.fspath(path)
    if os.path.isdir(text):
        found = sorted(str(p) for p in Path(text).iterdir() if p.is_file()
                       and not p.name.startswith("."))
    elif glob.has_magic(text):
        found = sorted(glob.glob(text))
    else:
        return None
    if not found:
        raise ValueError(f"path: no files match {text!r}")
    return found


def read_files(files: list[str], read_one: Any) -> Any:
    """A Dask DataFrame with one partition per file, each read by `read_one`."""
    require_dask()
    import dask.dataframe as dd

    frame = dd.from_map(read_one, files, enforce_metadata=False, label="norv-read-lines")
    return remember_files(frame, files)
