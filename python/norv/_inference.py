"""Permutation inference that reruns every label-dependent step per relabelling.

The designs (`clusters`, `strata`, `pairs`) decide which relabellings are
allowed; the native kernels in ``norv._kernels`` recompute the statistic of
each one: the group axis refitted from the relabelled group means, or the
whole-network pseudo-F and the per-connection Welch t.
"""
from __future__ import annotations

import itertools
import math
from dataclasses import dataclass
from functools import partial
from typing import Any, Iterator

import numpy as np

from . import _kernels
from ._permutation import _TIE_TOLERANCE, _generator
from ._result_base import Result, need, result_class
from ._validation import FloatArray, check_int, check_real
from ._checks import group_labels as _group_labels
from ._checks import is_frame as _is_frame
from ._checks import network_matrix as _network_matrix
from .normalization import normalize_networks

__all__ = ["NetworkComparison", "compare_networks"]

_MAX_RESAMPLES = 2**31 - 1


# ----------------------------------------------------------------------------- designs

@dataclass(frozen=True)
class Design:
    """The relabellings a study allows, resolved against its units.

    ``codes`` is each unit's group (0 … k − 1, groups in `names` order);
    ``kernel`` the native design; ``n_distinct`` the number of distinct
    relabellings; ``description`` a few words for notes and tables.
    """

    codes: np.ndarray
    names: tuple[Any, ...]
    kernel: Any
    n_distinct: int
    description: str
    unit_block: np.ndarray
    stratum_blocks: list[np.ndarray]     # per stratum, its blocks, group 0's first
    stratum_counts: list[list[int]]      # per stratum, blocks per group
    block_group: np.ndarray
    paired: bool
    clustered: bool
    stratified: bool


def _first_appearance(labels: np.ndarray) -> tuple[np.ndarray, list[Any]]:
    """Codes 0 … m − 1 numbering the labels in order of first appearance."""
    seen: dict[Any, int] = {}
    codes = np.fromiter((seen.setdefault(label, len(seen)) for label in labels.tolist()),
                        dtype=np.int64, count=len(labels))
    return codes, list(seen)


def _design_labels(value: Any, name: str, source: Any, n_units: int) -> np.ndarray | None:
    if value is None:
        return None
    return _group_labels(value, source, n_units, name)


def group_names(labels: np.ndarray, name: str = "groups") -> tuple[Any, ...]:
    """The groups in sorted order (order of appearance when they do not sort); at least two."""
    found = list(dict.fromkeys(labels.tolist()))
    try:
        found = sorted(found)
    except TypeError:
        pass
    if len(found) < 2:
        raise ValueError(f"{name} must name at least two groups, got {len(found)}: "
                         + ", ".join(repr(g) for g in found))
    return tuple(found)


def resolve_design(labels: np.ndarray, names: tuple[Any, ...], source: Any, *,
                   clusters: Any = None, strata: Any = None, pairs: Any = None) -> Design:
    """Check a design against the group labels and build its relabellings.

    Raises ValueError, naming the argument and the offending label, for a
    group of one unit (of one cluster), a cluster holding two groups, a
    cluster split over strata, a stratum holding one group, a pair that is
    not one unit of each of two groups, or pairs combined with the others.
    """
    n_units = len(labels)
    index = {g: k for k, g in enumerate(names)}
    codes = np.array([index[g] for g in labels.tolist()], dtype=np.int64)
    counts = np.bincount(codes, minlength=len(names))
    for g, count in zip(names, counts):
        if count < 2:
            raise ValueError(f"groups: group {g!r} has {count} unit; every group needs at "
                             "least two")
    cluster_labels = _design_labels(clusters, "clusters", source, n_units)
    strata_labels = _design_labels(strata, "strata", source, n_units)
    pair_labels = _design_labels(pairs, "pairs", source, n_units)
    if pair_labels is not None:
        if cluster_labels is not None or strata_labels is not None:
            raise ValueError("pairs cannot be combined with clusters or strata: each pair is "
                             "its own stratum of two units")
        if len(names) != 2:
            raise ValueError(f"pairs need exactly two groups, got {len(names)}")
        pair_codes, pair_names = _first_appearance(pair_labels)
        sizes = np.bincount(pair_codes)
        for p, size in enumerate(sizes):
            if size != 2:
                raise ValueError(f"pairs: pair {pair_names[p]!r} has {size} unit"
                                 f"{'' if size == 1 else 's'}; each pair holds exactly two "
                                 "(an incomplete pair must be left out)")
        per_group = np.zeros((len(pair_names), 2), dtype=np.int64)
        np.add.at(per_group, (pair_codes, codes), 1)
        bad = np.flatnonzero((per_group != 1).any(axis=1))
        if bad.size:
            raise ValueError(f"pairs: pair {pair_names[bad[0]]!r} holds two units of one "
                             "group; each pair holds one unit of each group")
        block_of_unit = np.arange(n_units)
        stratum_of_block = pair_codes
        description = f"swaps within {len(pair_names)} pairs"
    else:
        if cluster_labels is not None:
            block_of_unit, cluster_names = _first_appearance(cluster_labels)
            per_group = np.zeros((len(cluster_names), len(names)), dtype=np.int64)
            np.add.at(per_group, (block_of_unit, codes), 1)
            mixed = np.flatnonzero((per_group > 0).sum(axis=1) > 1)
            if mixed.size:
                c = mixed[0]
                held = [repr(names[g]) for g in np.flatnonzero(per_group[c])]
                raise ValueError(f"clusters: cluster {cluster_names[c]!r} holds units of groups "
                                 f"{' and '.join(held)}; the groups must be assigned per "
                                 "cluster")
            blocks_per_group = np.bincount(per_group.argmax(axis=1), minlength=len(names))
            for g, count in zip(names, blocks_per_group):
                if count < 2:
                    raise ValueError(f"clusters: group {g!r} has {count} cluster; every group "
                                     "needs at least two")
        else:
            block_of_unit = np.arange(n_units)
        n_blocks = int(block_of_unit.max()) + 1
        if strata_labels is not None:
            unit_strata, strata_names = _first_appearance(strata_labels)
            stratum_of_block = np.full(n_blocks, -1, dtype=np.int64)
            for unit in range(n_units):
                b, s = block_of_unit[unit], unit_strata[unit]
                if stratum_of_block[b] not in (-1, s):
                    raise ValueError(f"strata: cluster {cluster_names[b]!r} lies in strata "
                                     f"{strata_names[stratum_of_block[b]]!r} and "
                                     f"{strata_names[s]!r}; a cluster must lie in one stratum")
                stratum_of_block[b] = s
        else:
            stratum_of_block = np.zeros(n_blocks, dtype=np.int64)
            strata_names = [None]
        parts = []
        if cluster_labels is not None:
            parts.append(f"whole clusters ({n_blocks})")
        if strata_labels is not None:
            parts.append(f"within {len(strata_names)} strata")
        description = "relabels " + (" ".join(parts) if parts else "units")

    n_blocks = len(stratum_of_block)
    block_group = np.empty(n_blocks, dtype=np.int64)
    block_group[block_of_unit] = codes
    n_strata = int(stratum_of_block.max()) + 1
    stratum_blocks, stratum_counts = [], []
    n_distinct = 1
    for s in range(n_strata):
        members = np.flatnonzero(stratum_of_block == s)
        groups_here = block_group[members]
        ordered = members[np.argsort(groups_here, kind="stable")]
        held = np.bincount(groups_here, minlength=len(names)).tolist()
        if pair_labels is None and strata_labels is not None and sum(c > 0 for c in held) < 2:
            only = names[int(groups_here[0])]
            raise ValueError(f"strata: stratum {strata_names[s]!r} holds only group {only!r}; "
                             "every stratum needs units of at least two groups")
        stratum_blocks.append(ordered)
        stratum_counts.append(held)
        n_distinct *= math.factorial(len(members)) // math.prod(math.factorial(c) for c in held)
    kernel = _kernels.Design(block_of_unit.tolist(),
                             np.cumsum([0] + [len(b) for b in stratum_blocks]).tolist(),
                             np.concatenate(stratum_blocks).tolist(),
                             [c for held in stratum_counts for c in held], len(names))
    return Design(codes=codes, names=names, kernel=kernel, n_distinct=n_distinct,
                  description=description, unit_block=block_of_unit,
                  stratum_blocks=stratum_blocks, stratum_counts=stratum_counts,
                  block_group=block_group, paired=pair_labels is not None,
                  clustered=cluster_labels is not None,
                  stratified=strata_labels is not None)


def _arrangements(counts: list[int]) -> list[tuple[int, ...]]:
    """Every distinct sequence holding counts[g] copies of each group g, in
    lexicographic order."""
    total = sum(counts)
    out: list[tuple[int, ...]] = []
    current: list[int] = []

    def place(left: list[int]) -> None:
        if len(current) == total:
            out.append(tuple(current))
            return
        for g, c in enumerate(left):
            if c:
                left[g] -= 1
                current.append(g)
                place(left)
                current.pop()
                left[g] += 1

    place(list(counts))
    return out


def exact_labellings(design: Design, chunk: int) -> Iterator[np.ndarray]:
    """Every distinct relabelling once (the observed one among them), as
    unit labels (relabellings × units, uint8), a chunk at a time: the
    product over strata of each stratum's distinct arrangements of its
    groups over its blocks (first stratum slowest)."""
    per_stratum = [np.array(_arrangements(c), dtype=np.int64) for c in design.stratum_counts]
    sizes = [len(a) for a in per_stratum]
    n_blocks = len(design.block_group)
    for start in range(0, design.n_distinct, chunk):
        rows = np.arange(start, min(start + chunk, design.n_distinct))
        blocks = np.empty((len(rows), n_blocks), dtype=np.uint8)
        rest = rows.copy()
        for s in reversed(range(len(sizes))):
            digit = rest % sizes[s]
            rest //= sizes[s]
            blocks[:, design.stratum_blocks[s]] = per_stratum[s][digit]
        yield np.ascontiguousarray(blocks[:, design.unit_block])


# ----------------------------------------------------------------------------- running

@dataclass(frozen=True)
class NullRun:
    """Observed statistics and their permutation counts."""

    observed: FloatArray
    at_least: np.ndarray
    at_most: np.ndarray
    n_resamples: int
    exact: bool

    def pvalue(self, position: slice | int, alternative: str) -> FloatArray:
        """p-values of the outputs at `position`; with random relabellings the
        observed one counts as one of them."""
        extra = 0 if self.exact else 1
        total = self.n_resamples + extra
        greater = (self.at_least[position] + extra) / total
        less = (self.at_most[position] + extra) / total
        if alternative == "greater":
            p = greater
        elif alternative == "less":
            p = less
        else:
            p = np.minimum(1.0, 2.0 * np.minimum(less, greater))
        return np.where(np.isnan(self.observed[position]), np.nan, p)


def _slack(observed: FloatArray) -> FloatArray:
    # Statistics this close to the observed one (relative) count as ties, as
    # in permutation_test: the same split reached through other sums can
    # round differently in the last bits.
    return np.where(np.isfinite(observed), np.abs(observed) * _TIE_TOLERANCE, 0.0)


def run(statistic: Any, design: Design, permutations: int, rng: Any,
        transform: Any = None, on_null: Any = None, client: Any = None,
        recipe: Any = None) -> NullRun:
    """The statistic's observed outputs and how many relabellings reach them.

    Exact enumeration when the design has at most `permutations` distinct
    relabellings; otherwise `permutations` relabellings drawn from `rng`.
    `transform` maps each block of outputs (e.g. to absolute values) before
    counting; `on_null` sees each block after that. With a Dask `client`,
    the relabellings are drawn here, the same ones in the same order, and
    their statistics computed on its workers, each rebuilding the statistic
    from `recipe` (a picklable callable that returns it); the counts and the
    Generator's state come out as without a client.
    """
    observed_labels = np.asarray(_kernels.design_observed(design.kernel), dtype=np.uint8)
    observed = _kernels.given_statistics(statistic, observed_labels[None, :],
                                         len(design.names))[0]
    if transform is not None:
        observed = transform(observed)
    slack = _slack(observed)
    at_least = np.zeros(len(observed), dtype=np.int64)
    at_most = np.zeros(len(observed), dtype=np.int64)
    exact = design.n_distinct <= permutations
    if client is not None:
        work = design.kernel.n_units * max(1, statistic.n_outputs)
        chunk = max(1, (1 << 24) // work)
        labellings = (exact_labellings(design, chunk) if exact else
                      drawn_labellings(design, _generator(rng), permutations, chunk))
        blocks = _on_workers(client, recipe, labellings, len(design.names))
    elif exact:
        chunk = max(1, (1 << 22) // max(1, len(observed_labels)))
        blocks = (_kernels.given_statistics(statistic, labels, len(design.names))
                  for labels in exact_labellings(design, chunk))
    else:
        blocks = _drawn(statistic, design, _generator(rng), permutations)
    n_resamples = design.n_distinct if exact else permutations
    for null in blocks:
        if transform is not None:
            null = transform(null)
        if on_null is not None:
            on_null(null)
        at_least += np.count_nonzero(null >= observed - slack, axis=0)
        at_most += np.count_nonzero(null <= observed + slack, axis=0)
    return NullRun(observed, at_least, at_most, n_resamples, exact)


def drawn_labellings(design: Design, generator: np.random.Generator, n_draws: int,
                     chunk: int) -> Iterator[np.ndarray]:
    """The relabellings the kernel draws (relabellings × units, uint8), a
    chunk at a time, drawn here: for each relabelling and each stratum in
    turn ``generator.permutation(m)`` of its m blocks, the block at position
    o[j] taking the group that position j holds as observed (group 0's
    blocks first). The same calls as the kernel's, so the same relabellings
    and the Generator's same end state."""
    positions = [np.repeat(np.arange(len(counts), dtype=np.uint8), counts)
                 for counts in design.stratum_counts]
    n_blocks = len(design.block_group)
    left = n_draws
    while left:
        size = min(chunk, left)
        orders = [np.empty((size, len(b)), dtype=np.intp) for b in design.stratum_blocks]
        for r in range(size):
            for order, blocks in zip(orders, design.stratum_blocks):
                order[r] = generator.permutation(len(blocks))
        groups = np.empty((size, n_blocks), dtype=np.uint8)
        rows = np.arange(size)[:, None]
        for order, blocks, dealt in zip(orders, design.stratum_blocks, positions):
            groups[rows, np.asarray(blocks)[order]] = dealt
        yield np.ascontiguousarray(groups[:, design.unit_block])
        left -= size


def _statistics_of(recipe: Any, labellings: np.ndarray, n_groups: int) -> FloatArray:
    """One task on a worker: the statistic rebuilt from its recipe, then its
    outputs for each labelling."""
    out: FloatArray = _kernels.given_statistics(recipe(), labellings, n_groups)
    return out


def _on_workers(client: Any, recipe: Any, labellings: Iterator[np.ndarray],
                n_groups: int) -> Iterator[FloatArray]:
    """The statistics of each chunk of labellings, computed on the client's
    workers, in the chunks' order; at most a few chunks a worker in flight."""
    if recipe is None:
        raise ValueError("client: this statistic cannot be sent to workers")
    # The recipe's data go to every worker once; a fresh key per study.
    [shared] = client.scatter([recipe], broadcast=True, hash=False)
    in_flight = max(2, 4 * len(client.scheduler_info().get("workers", ())))
    pending: list[Any] = []
    for labels in labellings:
        pending.append(client.submit(_statistics_of, shared, labels, n_groups, pure=False))
        if len(pending) >= in_flight:
            yield pending.pop(0).result()
    for future in pending:
        yield future.result()


def _drawn(statistic: Any, design: Design, generator: np.random.Generator,
           n_draws: int) -> Iterator[FloatArray]:
    """The statistic of n_draws relabellings, a chunk at a time (Ctrl-C is
    seen between chunks). For each relabelling and each stratum in turn the
    kernel draws ``generator.permutation(m)`` of the stratum's m blocks with
    numpy's own shuffle and 32-bit draws, so the Generator ends where those
    calls leave it."""
    work = design.kernel.n_units * max(1, statistic.n_outputs)
    per_chunk = min(n_draws, max(1, min(1 << 14, (1 << 24) // work)))
    bit_generator = generator.bit_generator
    left = n_draws
    while left:
        size = min(per_chunk, left)
        with bit_generator.lock:
            if type(bit_generator) is np.random.PCG64:
                yield _pcg64_drawn(statistic, design, bit_generator, size)
            else:
                yield _kernels.drawn_statistics(design.kernel, statistic,
                                                bit_generator.capsule, size)
        left -= size


def _pcg64_drawn(statistic: Any, design: Design, bit_generator: np.random.PCG64,
                 size: int) -> FloatArray:
    state = bit_generator.state
    lcg = state["state"]
    mask = (1 << 64) - 1
    out, (high, low, has_uint32, uinteger) = _kernels.pcg64_drawn_statistics(
        design.kernel, statistic, lcg["state"] >> 64, lcg["state"] & mask, lcg["inc"] >> 64,
        lcg["inc"] & mask, bool(state["has_uint32"]), state["uinteger"], size)
    lcg["state"] = (high << 64) | low
    state["has_uint32"] = int(has_uint32)
    state["uinteger"] = uinteger
    bit_generator.state = state
    return out


def check_conf_level(value: Any) -> float:
    level = check_real(value, "conf_level")
    if not 0 < level < 1:
        raise ValueError(f"conf_level must lie between 0 and 1 (0.95, not 95), got {level}")
    return level


def check_permutations(value: Any, name: str = "permutations") -> int:
    return check_int(value, name, minimum=1, maximum=_MAX_RESAMPLES)


def refit_axis_pvalues(centred: FloatArray, design: Design, permutations: int,
                       rng: Any, client: Any = None) -> NullRun:
    """Welch t and rank-sum U on the group axis, refitted for every relabelling."""
    recipe = partial(_kernels.RefitAxis, np.ascontiguousarray(centred))
    return run(recipe(), design, permutations, rng, client=client, recipe=recipe)


def fixed_axes_pvalues(points: FloatArray, design: Design, permutations: int,
                       rng: Any, client: Any = None) -> NullRun:
    """Welch t then rank-sum U of each fixed column, under the design's relabellings."""
    recipe = partial(_kernels.FixedAxes, np.ascontiguousarray(points))
    return run(recipe(), design, permutations, rng, client=client, recipe=recipe)


def benjamini_hochberg(pvalues: FloatArray) -> FloatArray:
    """Benjamini–Hochberg q-values (step-up, monotone); NaN stays NaN and is
    not counted among the tests."""
    q = np.full(len(pvalues), np.nan)
    present = np.flatnonzero(~np.isnan(pvalues))
    m = len(present)
    if m:
        order = present[np.argsort(pvalues[present], kind="stable")]
        scaled = pvalues[order] * m / np.arange(1, m + 1)
        q[order] = np.minimum(1.0, np.minimum.accumulate(scaled[::-1])[::-1])
    return q


# ----------------------------------------------------------------------------- compare_networks

@result_class
class NetworkComparison(Result):
    """The whole-network comparison of groups and its connection-level table.

    Attributes
    ----------
    statistic : float
        PERMANOVA's pseudo-F of the (normalised) networks.
    pvalue : float
        Its permutation p-value.
    n_resamples : int
        Relabellings visited (every distinct one when `exact`).
    exact : bool
        True when every distinct relabelling was visited once.
    groups : tuple
        The groups, in the order their columns run.
    design : str
        Which relabellings the design allowed.
    connections : DataFrame
        One row per connection (see :func:`compare_networks`), read-only.
    notes : tuple of str
        What a reader of the numbers must know.
    """

    statistic: float
    pvalue: float
    n_resamples: int
    exact: Any
    groups: Any
    design: str
    connections: Any
    notes: Any = ()

    def _check(self) -> None:
        import pandas as pd
        need(self.n_resamples >= 1, self, "n_resamples", "at least 1", self.n_resamples)
        need(isinstance(self.exact, bool), self, "exact", "a bool", type(self.exact).__name__)
        need(isinstance(self.groups, tuple) and len(self.groups) >= 2, self, "groups",
             "a tuple of at least two groups", repr(self.groups))
        need(isinstance(self.connections, pd.DataFrame), self, "connections", "a DataFrame",
             type(self.connections).__name__)
        need(isinstance(self.notes, tuple) and all(isinstance(n, str) for n in self.notes),
             self, "notes", "a tuple of str", repr(self.notes))
        # The table is the result's own, and read-only.
        table = self.connections.copy()
        for column in table.columns:
            values = table[column].to_numpy()
            if values.dtype.kind == "f":
                values.setflags(write=False)
        object.__setattr__(self, "connections", table)

    def __repr__(self) -> str:
        groups = " vs ".join(repr(g) for g in self.groups)
        kind = "exact" if self.exact else f"{self.n_resamples} relabellings"
        return (f"<NetworkComparison {groups}: pseudo-F {self.statistic:.4g}, "
                f"p = {self.pvalue:.4g} ({kind}), {len(self.connections)} connections>")

    def to_frame(self) -> Any:
        """The connection-level table (a copy)."""
        return self.connections.copy()


def _bootstrap_differences(rows: FloatArray, design: Design, strata_codes: np.ndarray | None,
                           n_boot: int, generator: np.random.Generator) -> FloatArray:
    """n_boot bootstrap differences of the two group means (first − second).

    The resampled things are the design's blocks (units, clusters, or pairs),
    drawn with replacement within each group (within each group and stratum;
    pairs as wholes), each group mean then the mean of every unit drawn.
    """
    p = rows.shape[1]
    resampled = design.unit_block
    if design.paired:
        # A pair is resampled whole: its two units travel together.
        resampled = np.empty(len(design.codes), dtype=np.int64)
        for pair, units in enumerate(design.stratum_blocks):
            resampled[units] = pair
    n_blocks = int(resampled.max()) + 1
    sums = np.zeros((2, n_blocks, p))
    counts = np.zeros((2, n_blocks))
    np.add.at(sums, (design.codes, resampled), rows)
    np.add.at(counts, (design.codes, resampled), 1.0)
    if design.paired:
        cells = [np.arange(n_blocks)]
    else:
        keys = design.block_group.copy()
        if strata_codes is not None:
            block_stratum = np.empty(n_blocks, dtype=np.int64)
            block_stratum[design.unit_block] = strata_codes
            keys = keys * (int(block_stratum.max()) + 1) + block_stratum
        cells = [np.flatnonzero(keys == key) for key in np.unique(keys)]
    out = np.empty((n_boot, p))
    step = max(1, (1 << 22) // max(1, n_blocks))
    for start in range(0, n_boot, step):
        size = min(step, n_boot - start)
        weights = np.zeros((size, n_blocks))
        for cell in cells:
            drawn = cell[generator.integers(0, len(cell), size=(size, len(cell)))]
            flat = (np.arange(size)[:, None] * n_blocks + drawn).ravel()
            weights += np.bincount(flat, minlength=size * n_blocks).reshape(size, n_blocks)
        means = [(weights @ sums[g]) / (weights @ counts[g])[:, None] for g in (0, 1)]
        out[start:start + size] = means[0] - means[1]
    return out


def compare_networks(networks: Any, groups: Any, *, permutations: int = 9999,
                     clusters: Any = None, strata: Any = None, pairs: Any = None,
                     normalize: bool = True, n_boot: int = 2000, conf_level: float = 0.95,
                     rng: Any = None, client: Any = None) -> NetworkComparison:
    """Compare groups of networks as wholes and connection by connection.

    No axis is fitted, so nothing is tested on the labels it was fitted to:
    the statistic is PERMANOVA's pseudo-F (Anderson 2001) on the Euclidean
    distances between the (normalised) networks, computed from the group
    sums, and its p-value comes from relabelling the units as the design
    allows.

    Parameters
    ----------
    networks : DataFrame or 2-D array (units × connections)
        One row per unit, finite numbers.
    groups : str, sequence or Series
        An index level name of `networks` or one label per unit; at least
        two groups of at least two units (clusters) each.
    permutations : int, default 9999
        Relabellings to draw, at least 1. When the design has no more
        distinct relabellings than this, each is visited once instead
        (``exact`` is then True and a note says so).
    clusters : str, sequence or None
        The unit that was assigned to a group (a team, a class): whole
        clusters are relabelled and resampled. A cluster holding units of two
        groups is an error.
    strata : str, sequence or None
        Relabel only within each stratum (a school, a session). A stratum
        holding one group is an error.
    pairs : str, sequence or None
        The same unit under two conditions: each pair (one unit of each of
        two groups) is swapped or kept. An incomplete pair is an error.
    normalize : bool, default True
        Normalise each network to length 1 first, as :func:`project` does.
    n_boot : int, default 2000
        Bootstrap resamples for the connections' intervals, at least 1.
    conf_level : float, default 0.95
        Level of the bootstrap percentile intervals.
    rng : numpy.random.Generator, int, SeedSequence or None
        Source of the relabellings, then of the bootstrap resamples.
    client : distributed.Client or None
        Spread the relabellings' statistics over this Dask client's workers.
        The relabellings are drawn here, the same ones as without a client,
        so the result for a given `rng` does not depend on the client or on
        how many workers it has.

    Returns
    -------
    NetworkComparison
        ``statistic`` (pseudo-F), ``pvalue``, ``n_resamples``, ``exact`` and
        ``connections``: one row per connection with each group's mean
        (``mean_<group>``), and with two groups ``difference`` (first group
        minus second), ``effect`` (the difference over the pooled SD),
        ``ci_lower``/``ci_upper`` (bootstrap percentile interval of the
        difference), ``t`` (Welch), ``pvalue`` (permutation, two-sided on
        ``|t|``), ``pvalue_maxt`` (family-wise, single-step max-T) and
        ``qvalue`` (Benjamini–Hochberg over the connections).

    Notes
    -----
    pseudo-F = (SS_between / (k − 1)) / (SS_within / (N − k)), with
    SS_between = Σ_g ‖S_g‖² / n_g − ‖S‖² / N and SS_within = SS_total −
    SS_between for group sums S_g of the networks: the same number as from
    the matrix of squared Euclidean distances, in O(N · connections) per
    relabelling instead of O(N²).

    p-values count the observed labelling as one relabelling:
    ``(1 + #{null ≥ observed}) / (1 + permutations)``; exact enumeration
    gives ``#{null ≥ observed} / n_distinct`` (the observed labelling among
    them). A connection's ``pvalue`` compares its ``|t|`` with its own
    null ``|t|``; ``pvalue_maxt`` with the largest ``|t|`` over all connections of each
    relabelling (Westfall & Young 1993), which controls the family-wise
    error over the connections, so ``pvalue_maxt ≥ pvalue``. A connection
    without spread in either group has NaN t and p-values and is left out
    of the maximum and of the q-values. With more than two groups the
    table holds the group means only.

    The relabellings are drawn as ``permutation_test`` draws them: for each
    relabelling and each stratum (the whole study when there are none, each
    pair a stratum of its own) ``rng.permutation(m)`` of its m blocks
    (units, or clusters), the blocks at the first positions taking the
    first group. The bootstrap resamples the same blocks within each group
    (and stratum); pairs as wholes.
    """
    import pandas as pd

    matrix = _network_matrix(networks)
    n_units, n_connections = matrix.shape
    labels = _group_labels(groups, networks, n_units)
    names = group_names(labels)
    permutations = check_permutations(permutations)
    n_boot = check_int(n_boot, "n_boot", minimum=1, maximum=_MAX_RESAMPLES)
    conf_level = check_conf_level(conf_level)
    if not isinstance(normalize, bool):
        raise TypeError(f"normalize must be True or False, got {type(normalize).__name__}")
    generator = _generator(rng)
    design = resolve_design(labels, names, networks, clusters=clusters, strata=strata,
                            pairs=pairs)
    rows = np.asarray(normalize_networks(matrix), dtype=np.float64) if normalize else matrix
    rows = np.ascontiguousarray(rows)
    k = len(names)
    recipe = partial(_kernels.NetworkTest, _without_constant_columns(rows), k)
    statistic = recipe()
    absolute = (lambda out: np.concatenate([out[..., :1], np.abs(out[..., 1:])], axis=-1)) \
        if k == 2 else None
    maxima: list[FloatArray] = []
    result = run(statistic, design, permutations, generator, transform=absolute,
                 on_null=(lambda null: maxima.append(null[:, -1].copy())) if k == 2 else None,
                 client=client, recipe=recipe)
    notes = []
    if result.exact:
        notes.append(f"every one of the {design.n_distinct:,} distinct relabellings was "
                     "visited once (exact p-values)")
    pvalue_f = float(result.pvalue(0, "greater"))

    connections = (list(networks.columns) if _is_frame(networks)
                   else [f"connection{j + 1}" for j in range(n_connections)])
    table: dict[str, Any] = {}
    for g, name in enumerate(names):
        table[f"mean_{name}"] = rows[design.codes == g].mean(axis=0)
    if k == 2:
        first, second = rows[design.codes == 0], rows[design.codes == 1]
        difference = first.mean(axis=0) - second.mean(axis=0)
        n1, n2 = len(first), len(second)
        pooled = np.sqrt(((n1 - 1) * first.var(axis=0, ddof=1)
                          + (n2 - 1) * second.var(axis=0, ddof=1)) / (n1 + n2 - 2))
        with np.errstate(divide="ignore", invalid="ignore"):
            effect = np.where(pooled > 0, difference / pooled, np.nan)
        strata_codes = None
        if strata is not None:
            strata_codes, _ = _first_appearance(_group_labels(strata, networks, n_units,
                                                              "strata"))
        boot = _bootstrap_differences(rows, design, strata_codes, n_boot, generator)
        alpha = 1.0 - conf_level
        lower, upper = np.quantile(boot, [alpha / 2, 1 - alpha / 2], axis=0)
        # |t| against its own null (p) and against each relabelling's largest |t| (max-T).
        t = _kernels.given_statistics(
            statistic, np.asarray(_kernels.design_observed(design.kernel),
                                  dtype=np.uint8)[None, :], 2)[0, 1:1 + n_connections]
        pvalue = result.pvalue(slice(1, 1 + n_connections), "greater")
        maxt = _maxt_pvalues(np.abs(t), maxima, result)
        table.update({"difference": difference, "effect": effect, "ci_lower": lower,
                      "ci_upper": upper, "t": t, "pvalue": pvalue, "pvalue_maxt": maxt,
                      "qvalue": benjamini_hochberg(pvalue)})
    else:
        notes.append("with more than two groups the connections table holds the group means; "
                     "the pseudo-F is the test")
    frame = pd.DataFrame(table, index=pd.Index(connections, name="connection"))
    return NetworkComparison(statistic=float(result.observed[0]), pvalue=pvalue_f,
                             n_resamples=int(result.n_resamples), exact=bool(result.exact),
                             groups=tuple(names), design=design.description,
                             connections=frame, notes=tuple(notes))


def _maxt_pvalues(observed: FloatArray, maxima: list[FloatArray], result: NullRun) -> FloatArray:
    """Single-step max-T p-values: how often a relabelling's largest |t| over
    the connections reaches each observed |t| (ties as in `run`)."""
    largest = np.sort(np.concatenate(maxima)) if maxima else np.empty(0)
    largest = largest[~np.isnan(largest)]
    threshold = observed - _slack(observed)
    reached = len(largest) - np.searchsorted(largest, threshold, side="left")
    extra = 0 if result.exact else 1
    p = (reached + extra) / (result.n_resamples + extra)
    return np.where(np.isnan(observed), np.nan, p)


def _without_constant_columns(rows: FloatArray) -> FloatArray:
    """The rows with every constant connection set to exactly zero, so its
    t is NaN rather than a quotient of rounding errors."""
    constant = (rows == rows[:1]).all(axis=0)
    if constant.any():
        rows = rows.copy()
        rows[:, constant] = 0.0
    return rows
