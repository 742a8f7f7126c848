"""Units' networks from a Dask DataFrame of coded lines.

The arguments are checked once, as :func:`norv.unit_networks` checks them,
before any task; each partition is then counted in memory by the same count
the in-memory call runs (one task per partition), and the unit sums are added
up in a tree of tasks, so no task ever holds more than one partition's lines. The result, units ×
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

from ._dispatch import is_dask_frame, register_dask

# Partial results added up per task of the reduction tree.
FAN_IN = 8


@dataclass(frozen=True)
class _Source:
    """The files behind a Dask frame that norv.read_lines made, and the
    function that reads one of them."""
    files: list[str]
    read_one: Any


# By graph name, so that a frame still as read is counted file by file (each
# file read in the task that counts it) and an error names the file.
_SOURCES: dict[str, _Source] = {}


def require_dask() -> Any:
    try:
        import dask
        import dask.dataframe  # noqa: F401
    except ImportError:
        raise ImportError('a Dask DataFrame needs dask: pip install "norv[dask]"') from None
    return dask


def remember_files(frame: Any, files: Sequence[str], read_one: Any = None) -> Any:
    """Record which file each partition of `frame` was read from (and how)."""
    _SOURCES[frame._name] = _Source([str(f) for f in files], read_one)
    return frame


@dataclass
class _Partial:
    """What one partition, or a subtree of them, contributes: plain arrays
    keyed by the units, which travel between workers and add up cheaply."""
    index: Any = None              # pandas Index of the units (None: no lines)
    counts: Any = None             # units × connections, int32 while the sums fit, else int64
    lines: Any = None              # int64 array, lines per unit
    largest: int = 0               # the largest count (a bound for sums of parts)
    # (partition, first key, last key) of every non-empty partition, in order.
    edges: list[tuple[int, tuple[Any, ...], tuple[Any, ...]]] = field(default_factory=list)
    # Distinct conversation keys (with `order`), a column "__partition__" beside them.
    keys: Any = None


def _where(partition: int, files: list[str] | None) -> str:
    if files is not None and partition < len(files):
        return f"partition {partition} (file {files[partition]})"
    return f"partition {partition}"


def _plan_columns(plan: Any) -> list[Any]:
    """Every column the count reads."""
    extra = [] if plan.time is None else [plan.time]
    return list(dict.fromkeys([*plan.units, *plan.conversations, *plan.codes,
                               *(plan.order or []), *extra]))


def _count_partition(frame: Any, partition: int, files: list[str] | None, plan: Any,
                     with_keys: bool) -> _Partial:
    from norv._networks import _plain, count_lines

    missing = [c for c in _plan_columns(plan) if c not in frame.columns]
    if missing:
        raise ValueError(f"{_where(partition, files)} lacks the column(s) "
                         f"{', '.join(map(repr, missing))} (columns: "
                         f"{', '.join(map(repr, frame.columns[:20]))})")
    if len(frame) == 0:
        return _Partial()
    try:
        # The in-memory call's own count, its arguments checked once before any task.
        counts, index, lines = count_lines(frame, plan)
    except (ValueError, TypeError) as error:
        raise type(error)(f"{_where(partition, files)}: {error}") from None
    conversations = plan.conversations
    first = tuple(_plain(frame[c].iloc[0]) for c in conversations)
    last = tuple(_plain(frame[c].iloc[-1]) for c in conversations)
    keys = None
    if with_keys:
        keys = frame[conversations].drop_duplicates().assign(__partition__=partition)
    largest = int(counts.max()) if counts.size else 0
    return _Partial(index=index, counts=_narrow(counts, largest), lines=lines,
                    largest=largest, edges=[(partition, first, last)], keys=keys)


def _narrow(counts: np.ndarray, bound: int) -> np.ndarray:
    """int32 counts when every count is below 2**31: half the bytes to send
    and to add up (the sum is exact; the result is int64 again)."""
    return counts.astype(np.int32) if bound < 2**31 and counts.dtype != np.int32 else counts


def _read_for_counting(file: str, read_one: Any, needed: list[Any]) -> Any:
    """The lines of one file as read_lines gives them, or for Parquet only the
    columns the count needs (and the stored index), decoded on this worker's
    one thread (a worker runs one task per core; a pool of decoding threads
    would fight the others)."""
    if Path(file).suffix.lower() in (".parquet", ".pq") and all(isinstance(c, str)
                                                                 for c in needed):
        import pyarrow.parquet as pq

        with pq.ParquetFile(file, memory_map=True) as parquet:
            schema = parquet.schema_arrow
            meta = schema.pandas_metadata or {}
            index_columns = [c for c in meta.get("index_columns", []) if isinstance(c, str)]
            if not set(needed) & set(index_columns):
                present = [c for c in needed if c in schema.names]
                # As pandas.read_parquet converts it (with the stored index),
                # without the dataset layer it reads one file through.
                table = parquet.read(columns=present, use_threads=False,
                                     use_pandas_metadata=True)
                return table.to_pandas()
    return read_one(file)


def _count_file(file: str, partition: int, source: _Source, shared: tuple[Any, ...]) -> _Partial:
    plan, with_keys = shared
    frame = _read_for_counting(file, source.read_one, _plan_columns(plan))
    return _count_partition(frame, partition, source.files, plan, with_keys)


def _count_part(frame: Any, partition: int, files: list[str] | None,
                shared: tuple[Any, ...]) -> _Partial:
    return _count_partition(frame, partition, files, *shared)


def _sorted_union(pd: Any, units: Any) -> tuple[np.ndarray, Any]:
    """Each entry's position among the distinct units, and those units,
    sorted as unit_networks sorts them (a MultiIndex level by level, each
    keeping its dtype)."""
    if not isinstance(units, pd.MultiIndex):
        positions, union = units.factorize(sort=True)
        return positions, union.rename(units.name)
    codes, levels = [], []
    for level in range(units.nlevels):
        found, values = units.get_level_values(level).factorize(sort=True)
        codes.append(found)
        levels.append(values)
    order = np.lexsort(codes[::-1])
    ranked = [c[order] for c in codes]
    starts = np.ones(len(order), dtype=bool)
    starts[1:] = np.any([r[1:] != r[:-1] for r in ranked], axis=0)
    positions = np.empty(len(order), dtype=np.intp)
    positions[order] = np.cumsum(starts) - 1
    union = pd.MultiIndex(levels=levels, codes=[r[starts] for r in ranked], names=units.names)
    return positions, union


def _combine(binary: bool, *parts: _Partial) -> _Partial:
    import pandas as pd

    found = [p for p in parts if p.index is not None]
    if not found:
        return _Partial()
    first = found[0]
    units = first.index.append([p.index for p in found[1:]]) if len(found) > 1 else first.index
    # The union of the units, sorted as unit_networks sorts them; a unit
    # appears at most once in each part, so its rows add up without a buffer.
    positions, union = _sorted_union(pd, units)
    # A sum of parts is at most the sum of their largest counts.
    largest = sum(p.largest for p in found)
    counts = np.zeros((len(union), first.counts.shape[1]),
                      dtype=np.int32 if largest < 2**31 else np.int64)
    lines = np.zeros(len(union), dtype=np.int64)
    start = 0
    for part in found:
        at = positions[start:start + len(part.index)]
        start += len(part.index)
        if len(at) == len(union):
            # A part holding every unit holds them in the union's order:
            # added in place, without gathering and scattering its rows.
            if binary:
                np.maximum(counts, part.counts, out=counts)
            else:
                counts += part.counts
            lines += part.lines
            continue
        if binary:
            counts[at] = np.maximum(counts[at], part.counts)
        else:
            counts[at] += part.counts
        lines[at] += part.lines
    edges = [edge for p in found for edge in p.edges]
    keys = None
    if first.keys is not None:
        keys = pd.concat([p.keys for p in found], ignore_index=True)
    return _Partial(index=union, counts=counts, lines=lines, largest=largest, edges=edges,
                    keys=keys)


def _run(dask: Any, data: Any, source: _Source | None, plan: Any, with_keys: bool) -> _Partial:
    """Count every partition (or file) in a task and add the partial results
    up in a tree of tasks, FAN_IN a task. The graph is written out as one
    layer of plain tasks (a Delayed call per task costs a millisecond)."""
    import uuid

    from dask.delayed import Delayed
    from dask.highlevelgraph import HighLevelGraph

    # New keys per call: files may have changed since a call still in memory.
    token = uuid.uuid4().hex
    # What every task shares goes into the graph once, not once per task.
    shared = f"norv-plan-{token}"
    graph: dict[Any, Any] = {shared: (plan, with_keys)}
    dependencies: list[Any] = []
    count = f"norv-count-{token}"
    if source is not None and source.read_one is not None:
        # Still the frame as read: each task reads its file and counts it, so
        # the lines never leave the worker that reads them.
        files = f"norv-source-{token}"
        graph[files] = source
        for i, file in enumerate(source.files):
            graph[(count, i)] = (_count_file, file, i, files, shared)
        n = len(source.files)
    else:
        dependencies = data.to_delayed()
        files = f"norv-files-{token}"
        graph[files] = None if source is None else source.files
        for i, part in enumerate(dependencies):
            graph[(count, i)] = (_count_part, part.key, i, files, shared)
        n = len(dependencies)
    leaves = [(count, i) for i in range(n)]
    level = 0
    while len(leaves) > 1:
        level += 1
        name = f"norv-combine-{level}-{token}"
        upper = []
        for k in range(0, len(leaves), FAN_IN):
            graph[(name, k // FAN_IN)] = (_combine, plan.once == 1, *leaves[k:k + FAN_IN])
            upper.append((name, k // FAN_IN))
        leaves = upper
    top = leaves[0]
    layer = f"norv-unit-networks-{token}"
    graph = HighLevelGraph.from_collections(layer, graph, dependencies=dependencies)
    (result,) = dask.compute(Delayed(top, graph, layer=layer))
    return result


def _split_conversation(result: _Partial, files: list[str] | None, plan: Any) -> str | None:
    """Without `order`: the first conversation that runs on from one
    partition into the next, described, or None."""
    for (p, _, last), (q, first, _) in zip(result.edges, result.edges[1:]):
        if last == first:
            key = dict(zip(plan.conversations, last))
            return (f"conversation {key} runs on from {_where(p, files)} into "
                    f"{_where(q, files)}")
    return None


def _shared_conversations(result: _Partial, plan: Any) -> bool:
    keys = result.keys
    return bool(keys is not None and keys.duplicated(subset=plan.conversations).any())


def dask_unit_networks(data: Any, **arguments: Any) -> Any:
    """:func:`norv.unit_networks` of a Dask DataFrame (see the module's notes).
    Every argument is checked as the in-memory call checks it, before any task."""
    dask = require_dask()
    from norv._networks import checked_plan, networks_frame

    plan, connections, min_lines = checked_plan(data, **arguments)
    source = _SOURCES.get(data._name)
    files = None if source is None else source.files
    ordered = plan.order is not None
    result = _run(dask, data, source, plan, with_keys=ordered)
    if result.index is None:
        raise ValueError("data must have at least one line, got an empty table")
    if ordered:
        if _shared_conversations(result, plan):
            # Some conversation has lines in several partitions: bring each
            # conversation's lines into one partition, then count again.
            shuffled = data.shuffle(on=plan.conversations)
            result = _run(dask, shuffled, None, plan, with_keys=False)
    else:
        split = _split_conversation(result, files, plan)
        if split is not None:
            raise ValueError(
                f"conversations: {split}, so its windows would be cut at the partition's end. "
                "Give order= (a column ordering the lines within a conversation) to regroup "
                "the lines, or repartition so that no conversation spans two partitions")
    return networks_frame(result.counts.astype(np.int64, copy=False), result.index,
                          result.lines, connections, min_lines)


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
    return remember_files(frame, files, read_one)


# ----------------------------------------------------------------------------- projection

def _sum_tree(dask: Any, leaves: list[Any]) -> Any:
    add = dask.delayed(_add_all, pure=True)
    while len(leaves) > 1:
        leaves = [add(*leaves[i:i + FAN_IN]) for i in range(0, len(leaves), FAN_IN)]
    return leaves[0]


def _add_all(*parts: tuple[Any, ...]) -> tuple[Any, ...]:
    return tuple(sum(values[1:], values[0]) for values in zip(*parts))


def _partition_rows(frame: Any, connections: list[Any], normalize: bool) -> Any:
    from norv._validation import as_float_array
    from norv.normalization import normalize_networks

    matrix = as_float_array(frame[connections], "networks", ndim=2,
                            what="(units × connections)")
    if not np.isfinite(matrix).all():
        row, col = np.argwhere(~np.isfinite(matrix))[0]
        raise ValueError(f"networks must hold finite numbers, got {matrix[row, col]} at "
                         f"unit {frame.index[row]!r}, connection {connections[col]!r}")
    return normalize_networks(matrix) if normalize and len(matrix) else matrix


def _largest(frame: Any, connections: list[Any], normalize: bool) -> tuple[Any, ...]:
    rows = _partition_rows(frame, connections, normalize)
    return (np.float64(np.max(np.abs(rows))) if rows.size else np.float64(0.0), len(rows))


def _group_sums(frame: Any, codes: Any, connections: list[Any], normalize: bool,
                exponent: int, n_groups: int) -> tuple[Any, ...]:
    from norv._projection import _scaled

    rows = _scaled(_partition_rows(frame, connections, normalize), exponent)
    sums = np.zeros((n_groups, rows.shape[1]))
    np.add.at(sums, codes, rows)
    return sums, np.bincount(codes, minlength=n_groups)


def _centred_gram(frame: Any, connections: list[Any], normalize: bool, exponent: int,
                  center: Any) -> tuple[Any, ...]:
    from norv._projection import _scaled

    centred = _scaled(_partition_rows(frame, connections, normalize), exponent) - center
    return (centred.T @ centred,)


def _partition_points(frame: Any, connections: list[Any], normalize: bool, center: Any,
                      axes: Any, axis_names: list[str]) -> Any:
    import pandas as pd

    from norv._projection import _project_rows

    rows = _partition_rows(frame, connections, normalize)
    return pd.DataFrame(_project_rows(rows - center, axes) if len(rows) else
                        np.empty((0, axes.shape[1])), index=frame.index, columns=axis_names)


def _dask_labels(groups: Any, networks: Any, lengths: list[int]) -> tuple[np.ndarray, list[Any]]:
    """Every unit's group label (computed), and the connection columns."""
    import pandas as pd

    connections = list(networks.columns)
    n_units = sum(lengths)
    if isinstance(groups, str):
        if groups not in networks.columns:
            raise ValueError(f"groups: {groups!r} is not a column of networks (with Dask "
                             "networks, groups names a column, or gives one label per unit)")
        connections.remove(groups)
        labels = networks[groups].compute().to_numpy(dtype=object)
    elif isinstance(groups, sys.modules["dask.dataframe"].Series):
        if groups.npartitions != networks.npartitions:
            raise ValueError(f"groups: a Dask Series must be partitioned like networks "
                             f"({networks.npartitions} partitions), got {groups.npartitions}")
        labels = groups.compute().to_numpy(dtype=object)
    else:
        labels = np.asarray(groups, dtype=object)
    if labels.ndim != 1 or len(labels) != n_units:
        raise ValueError(f"groups must have one label per unit ({n_units}), got "
                         f"{labels.shape[0] if labels.ndim else 'a scalar'}")
    if pd.isna(labels).any():
        raise ValueError("groups: every unit needs a group, got a missing label")
    return labels, connections


@dataclass(frozen=True)
class DaskProjection:
    """A projection of Dask networks; returned by :func:`norv.project` for a
    Dask DataFrame.

    The axes are those :func:`norv.project` finds for the same networks in
    memory (to rounding: here they come from the connections' Gram matrix).

    Attributes
    ----------
    points : dask.dataframe.DataFrame (units × axes)
        One partition per partition of the networks, computed when asked
        (``points.compute()`` or :meth:`compute`).
    loadings : DataFrame (connections × axes)
    explained : Series (axes)
        Each axis's share of the total variance.
    center : Series (connections)
        The mean (normalised) network.
    axis_names : list of str
    group_names : tuple or None
        The groups, the reference first.
    normalize : bool
    """
    points: Any
    loadings: Any
    explained: Any
    center: Any
    axis_names: list[str]
    group_names: tuple[Any, ...] | None
    normalize: bool

    def transform(self, networks: Any) -> Any:
        """Project other networks (pandas or Dask, the same connections) into this space."""
        import pandas as pd

        connections = list(self.loadings.index)
        center = self.center.to_numpy()
        axes = self.loadings.to_numpy()
        if is_dask_frame(networks):
            meta = pd.DataFrame(np.empty((0, len(self.axis_names))), columns=self.axis_names)
            return networks.map_partitions(_partition_points, connections, self.normalize,
                                           center, axes, self.axis_names, meta=meta)
        return _partition_points(networks, connections, self.normalize, center, axes,
                                 self.axis_names)

    def compute(self) -> Any:
        """The points as a pandas DataFrame."""
        return self.points.compute()

    def __repr__(self) -> str:
        shares = ", ".join(f"{name} {share:.1%}" for name, share in self.explained.items())
        return (f"<DaskProjection {self.points.npartitions} partitions, {shares}"
                + (f", groups {', '.join(map(repr, self.group_names))}>" if self.group_names
                   else ">"))


def dask_project(networks: Any, *, groups: Any = None, dims: int = 2, normalize: bool = True,
                 reference: Any = None) -> DaskProjection:
    """:func:`norv.project` of Dask networks: the column sums, group sums and
    the connections' Gram matrix of the centred networks by map-reduce, one
    small decomposition, the points as a Dask DataFrame."""
    import pandas as pd

    dask = require_dask()
    from norv._projection import (_all_axes, _group_axes_from_means, _ordered_groups,
                                  _power_of_two_scale, _shares)
    from norv._validation import check_bool, check_int

    normalize = check_bool(normalize, "normalize")
    parts = networks.to_delayed()
    lengths = list(dask.compute(*[dask.delayed(len)(p) for p in parts]))
    n_units = int(sum(lengths))
    names = None
    if groups is not None:
        labels, connections = _dask_labels(groups, networks, lengths)
        names, codes = _ordered_groups(labels, reference)
    else:
        if reference is not None:
            raise ValueError("reference: a reference group needs groups")
        connections, codes = list(networks.columns), np.zeros(n_units, dtype=np.intp)
    n_connections = len(connections)
    if n_units == 0 or n_connections == 0:
        raise ValueError("networks must have at least one unit and one connection")
    dims = check_int(dims, "dims", minimum=1, maximum=min(n_units, n_connections))
    n_groups = 1 if names is None else len(names)
    offsets = np.cumsum([0, *lengths])
    slices = [codes[a:b] for a, b in zip(offsets, offsets[1:])]

    largest = dask.delayed(_largest, pure=True)
    top = max(value for value, _ in dask.compute(*[largest(p, connections, normalize)
                                                   for p in parts]))
    exponent = _power_of_two_scale(np.array([top]))
    sums = dask.delayed(_group_sums, pure=True)
    group_sums, sizes = dask.compute(_sum_tree(dask, [
        sums(p, s, connections, normalize, exponent, n_groups) for p, s in zip(parts, slices)]))[0]
    center_scaled = group_sums.sum(axis=0) / n_units
    gram_task = dask.delayed(_centred_gram, pure=True)
    (gram,) = dask.compute(_sum_tree(dask, [gram_task(p, connections, normalize, exponent,
                                                      center_scaled) for p in parts]))[0]
    # A square root of the Gram matrix has the centred networks' right
    # singular vectors, so the in-memory decomposition applies to it.
    values, vectors = np.linalg.eigh((gram + gram.T) / 2)
    root = np.sqrt(np.clip(values, 0, None))[:, None] * vectors.T
    total = float(np.trace(gram))

    group_axes = None
    if names is not None:
        means = group_sums / sizes[:, None] - center_scaled
        group_axes = _group_axes_from_means(means, sizes, names, min(len(names) - 1, dims))
    axes, axis_names = _all_axes(root, group_axes, dims, 0 if names is None else len(names))
    carried = np.einsum("ji,jk,ki->i", axes, gram, axes)  # each axis's sum of squared points
    explained = _shares(carried, total) if total > 0 else np.full(dims, np.nan)
    center = np.ldexp(center_scaled, exponent) if exponent else center_scaled

    meta = pd.DataFrame(np.empty((0, len(axis_names))), columns=axis_names)
    points = networks.map_partitions(_partition_points, connections, normalize, center, axes,
                                     axis_names, meta=meta)
    return DaskProjection(
        points=points,
        loadings=pd.DataFrame(axes, index=pd.Index(connections), columns=axis_names),
        explained=pd.Series(explained, index=axis_names, name="explained"),
        center=pd.Series(center, index=pd.Index(connections), name="center"),
        axis_names=axis_names, group_names=names, normalize=normalize)


register_dask("unit_networks", dask_unit_networks)
register_dask("project", dask_project)
