"""Permutation test of the two-group comparison (Welch t and rank-sum U)."""
from __future__ import annotations

import itertools
import math
from collections.abc import Hashable
from typing import Any, ClassVar

import numpy as np
from numpy.typing import ArrayLike

from . import _kernels
from ._result_base import Result, need, need_shape, need_within, pandas, result_class
from ._results import _need_labels
from ._validation import (FloatArray, Labels, as_float_array, check_bool, check_choice,
                          check_columns, check_int, check_nan_policy, describe, labels_of,
                          refuse_nan)

ALTERNATIVES = ("two-sided", "less", "greater")

# Relabellings per kernel call (about 2 MB of indices for exact splits); the
# memory stays O(units · dims + chunk · units) whatever n_resamples is.
_CHUNK_INDICES = 1 << 18
# Every distinct split is listed when exact=True; beyond this many, refuse.
_MAX_EXACT_SPLITS = 1_000_000
_MAX_RESAMPLES = 2**31 - 1
# Statistics this close to the observed one (relative) count as ties.
_TIE_TOLERANCE = 100 * np.finfo(np.float64).eps


@result_class
class PermutationTestResult(Result):
    """Observed statistics and permutation p-values, per dimension.

    Attributes
    ----------
    t, U : ndarray (n_dims,)
        The observed Welch t and rank-sum U of group 1, as
        ``_norv.modeling.group_stats`` gives them, except that two constant
        groups give t = ±inf (see :func:`permutation_test`, Notes).
    pvalue_t, pvalue_u : ndarray (n_dims,)
        Permutation p-values of t and U for `alternative`.
    n_resamples : int
        Relabellings drawn (with ``exact=True``: every distinct split).
    alternative : str
    null_t, null_u : ndarray (n_resamples, n_dims) or None
        t and U of every relabelling, in the order drawn, when asked for
        (``return_null=True``).
    dimensions : list or None
        The column labels of g1 when it was a DataFrame.
    """

    _labels_field: ClassVar[str | None] = "dimensions"

    t: FloatArray
    U: FloatArray
    pvalue_t: FloatArray
    pvalue_u: FloatArray
    n_resamples: int
    alternative: str
    null_t: FloatArray | None = None
    null_u: FloatArray | None = None
    dimensions: list[Hashable] | None = None

    def _check(self) -> None:
        need_shape(self, "t", (None,))
        n = len(self.t)
        for name in ("U", "pvalue_t", "pvalue_u"):
            need_shape(self, name, (n,))
        need_within(self, "pvalue_t", 0.0, 1.0, "p-values")
        need_within(self, "pvalue_u", 0.0, 1.0, "p-values")
        need(self.n_resamples >= 1, self, "n_resamples", "at least 1", self.n_resamples)
        need(self.alternative in ALTERNATIVES, self, "alternative",
             " or ".join(repr(a) for a in ALTERNATIVES), repr(self.alternative))
        for name in ("null_t", "null_u"):
            if getattr(self, name) is not None:
                need_shape(self, name, (self.n_resamples, n))
        _need_labels(self, "dimensions", n)

    def to_frame(self) -> Any:
        """One row per dimension: t, pvalue_t, U, pvalue_u."""
        pd = pandas()
        index = (pd.Index(self.dimensions, name="dimension") if self.dimensions is not None
                 else pd.RangeIndex(len(self.t), name="dimension"))
        return pd.DataFrame({"t": self.t, "pvalue_t": self.pvalue_t,
                             "U": self.U, "pvalue_u": self.pvalue_u}, index=index)


def permutation_test(g1: ArrayLike, g2: ArrayLike, *, n_resamples: int = 9999,
                     rng: Any = None, alternative: str = "two-sided",
                     nan_policy: str = "propagate", return_null: bool = False,
                     exact: bool = False) -> PermutationTestResult:
    """Permutation test of Welch's t and the rank-sum U, dimension by dimension.

    The units of both groups are pooled and relabelled at random into groups
    of the original sizes, `n_resamples` times; for each relabelling the t
    and U of every dimension are those ``_norv.modeling.group_stats`` gives
    on the relabelled pair, bit for bit, but for one rule: a relabelling
    whose two groups are each constant has t = ±inf (see Notes).

    Parameters
    ----------
    g1, g2 : array-like (n1 × n_dims), (n2 × n_dims)
        Unit points of the two groups (rows are units, columns dimensions);
        at least one unit each, the same columns.
    n_resamples : int, default 9999
        Random relabellings, 1 … 2^31 − 1.
    rng : numpy.random.Generator, int, SeedSequence or None
        Source of the relabellings; an int or SeedSequence seeds
        ``numpy.random.default_rng``, None draws fresh entropy. A Generator
        passed in is advanced.
    alternative : {"two-sided", "less", "greater"}
        "greater": large statistics are extreme (group 1 above group 2).
    nan_policy : {"propagate", "omit", "raise"}
        "propagate": a dimension holding NaN gives NaN statistics and
        p-values, the others are exact as usual. "omit": NaN is left out per
        dimension and group (see Notes). "raise": ValueError naming the
        group and column.
    return_null : bool, default False
        Keep the t and U of every relabelling (``null_t``, ``null_u``).
    exact : bool, default False
        Visit every distinct split of the pooled units once instead of
        drawing relabellings (`n_resamples` and `rng` are then unused); at
        most 1,000,000 splits.

    Returns
    -------
    PermutationTestResult

    Notes
    -----
    **Relabellings.** With ``pooled = np.concatenate([g1, g2])`` and
    ``N = n1 + n2``, relabelling k is ``order = rng.permutation(N)``, the
    k-th such call on the Generator: group 1 is ``pooled[order[:n1]]`` and
    group 2 ``pooled[order[n1:]]``, in that row order. So this loop visits
    the same relabellings and gives the same statistics::

        rng = np.random.default_rng(seed)
        for _ in range(n_resamples):
            order = rng.permutation(N)
            r = _norv.modeling.group_stats(pooled[order[:n1]], pooled[order[n1:]])

    (Internally the native kernel draws each relabelling itself from the
    Generator's bit generator, with the same shuffle and the same 32-bit
    draws as ``Generator.permutation``, holding the bit generator's lock, so
    the Generator is left exactly where those calls leave it.) With
    ``exact=True`` the splits are ``itertools.combinations(range(N), n1)``
    in that order, group 1 the combination and group 2 the other units, both
    ascending.

    **Constant groups.** ``group_stats`` gives t = NaN where both groups
    have zero spread (its 0/0). The test instead counts such a split as the
    perfect separation it is: t = +inf when group 1's constant is the
    larger, -inf when it is the smaller, and so as extreme as any split;
    only a split whose pooled values are all equal (the dimension constant
    overall) has an undefined t (NaN, never extreme). The rule holds for the
    observed labelling as for every relabelling, so scipy's permutation
    test of Welch's t (``ttest_ind(equal_var=False)``, which divides by a
    zero standard error the same way) counts the same splits. A group of
    one unit has no SD, and t is NaN as in ``group_stats``.

    **p-values.** The observed labelling counts as one of the relabellings,
    so with random relabellings
    ``pvalue_greater = (1 + #{null >= observed}) / (1 + n_resamples)`` and
    ``pvalue_less = (1 + #{null <= observed}) / (1 + n_resamples)``; with
    ``exact=True``, ``#{null >= observed} / n_splits`` (the observed split is
    among them). Ties count as at least as extreme: a statistic within a
    relative 100·ε (about 2.2e-14) of the observed one is a tie, as scipy
    counts them, since the same split taken in another unit order can round
    t differently in the last bits.
    An infinite observed t ties exactly the splits with the same infinity.
    Two-sided: ``min(1, 2 · min(pvalue_less, pvalue_greater))``. A NaN
    statistic of a relabelling counts as not extreme; a NaN observed
    statistic gives a NaN p-value.

    **omit.** Relabellings are drawn for all units as above; in a dimension
    with NaN, the units without NaN keep the order the relabelling gives
    them, and the first as many of them as group 1 has there form group 1.
    The observed t and U are ``group_stats`` of the two groups' non-NaN
    values.

    The computation runs in native code without the interpreter lock, so
    threads can run studies side by side.
    """
    first = as_float_array(g1, "g1", ndim=2, what="(units × dimensions)")
    second = as_float_array(g2, "g2", ndim=2, what="(units × dimensions)")
    check_columns(second, "g2", first.shape[1], "one per dimension, as g1")
    for name, group in (("g1", first), ("g2", second)):
        if group.shape[0] < 1:
            raise ValueError(f"{name} must have at least one unit (row), got an array of "
                             f"shape {group.shape}")
    alternative = check_choice(alternative, "alternative", ALTERNATIVES)
    dimensions = labels_of(g1).columns
    nan_policy = check_nan_policy(nan_policy)
    if nan_policy == "raise":
        refuse_nan(first, "g1", Labels(None, dimensions))
        refuse_nan(second, "g2", Labels(None, dimensions))
    return_null = check_bool(return_null, "return_null")
    exact = check_bool(exact, "exact")
    n1, n2 = first.shape[0], second.shape[0]
    n_units = n1 + n2
    if exact:
        n_splits = math.comb(n_units, n1)
        if n_splits > _MAX_EXACT_SPLITS:
            raise ValueError(f"exact=True lists every split, at most {_MAX_EXACT_SPLITS:,}; "
                             f"{n1} + {n2} units have {n_splits:,}")
        n_resamples = n_splits
    else:
        n_resamples = check_int(n_resamples, "n_resamples", minimum=1, maximum=_MAX_RESAMPLES)
        generator = _generator(rng)

    study = _kernels.PermutationStudy(np.concatenate([first, second]), n1,
                                      nan_policy == "omit")
    observed_t, observed_u = (s[0] for s in study.observed())
    counter = _Counter(observed_t, observed_u)
    nulls: list[tuple[FloatArray, FloatArray]] = []
    chunks = (_exact_chunks(study, n_units, n1) if exact
              else _random_chunks(study, generator, n_units, n_resamples))
    for null_t, null_u in chunks:
        counter.add(null_t, null_u)
        if return_null:
            nulls.append((null_t, null_u))
    extra = 0 if exact else 1
    pvalue_t = counter.pvalue(0, alternative, extra, n_resamples)
    pvalue_u = counter.pvalue(1, alternative, extra, n_resamples)
    null_t = null_u = None
    if return_null:
        n_dims = first.shape[1]
        null_t = np.concatenate([t for t, _ in nulls]) if nulls else np.empty((0, n_dims))
        null_u = np.concatenate([u for _, u in nulls]) if nulls else np.empty((0, n_dims))
    return PermutationTestResult(observed_t, observed_u, pvalue_t, pvalue_u, n_resamples,
                                 alternative, null_t, null_u,
                                 None if dimensions is None else list(dimensions))


def _generator(rng: Any) -> np.random.Generator:
    if isinstance(rng, np.random.Generator):
        return rng
    if rng is None or isinstance(rng, np.random.SeedSequence) or (
            isinstance(rng, (int, np.integer)) and not isinstance(rng, (bool, np.bool_))):
        if isinstance(rng, (int, np.integer)) and rng < 0:
            raise ValueError(f"rng must be a non-negative seed, got {rng}")
        return np.random.default_rng(rng)
    raise TypeError("rng must be a numpy.random.Generator, a non-negative int seed, a "
                    f"SeedSequence or None, got {describe(rng)}")


def _random_chunks(study: Any, generator: np.random.Generator, n_units: int, n_resamples: int):
    """t and U of the relabellings, a chunk at a time (signals are seen
    between chunks). The kernel draws each relabelling itself from the bit
    generator's 32-bit stream with the shuffle of Generator.permutation, so
    the stream is consumed exactly as by n_resamples calls of
    generator.permutation(n_units)."""
    # About 2^24 unit-dimension visits per call (some 10-20 ms): few trips
    # through the interpreter, and Ctrl-C is seen soon.
    work = n_units * max(1, study.n_dims)
    per_chunk = min(n_resamples, max(1, min(1 << 14, (1 << 24) // work)))
    bit_generator = generator.bit_generator
    # numpy's default PCG64 is stepped in the kernel itself, from its state
    # and back into it: the same words, without a call per word.
    draw = _pcg64_draw if type(bit_generator) is np.random.PCG64 else _capsule_draw
    left = n_resamples
    while left:
        size = min(per_chunk, left)
        with bit_generator.lock:
            yield draw(study, bit_generator, size)
        left -= size


def _capsule_draw(study: Any, bit_generator: np.random.BitGenerator, size: int):
    return study.random_statistics(bit_generator.capsule, size)


def _pcg64_draw(study: Any, bit_generator: np.random.PCG64, size: int):
    state = bit_generator.state
    lcg = state["state"]
    mask = (1 << 64) - 1
    null_t, null_u, (high, low, has_uint32, uinteger) = study.pcg64_statistics(
        lcg["state"] >> 64, lcg["state"] & mask, lcg["inc"] >> 64, lcg["inc"] & mask,
        bool(state["has_uint32"]), state["uinteger"], size)
    lcg["state"] = (high << 64) | low
    state["has_uint32"] = int(has_uint32)
    state["uinteger"] = uinteger
    bit_generator.state = state
    return null_t, null_u


def _exact_chunks(study: Any, n_units: int, n1: int):
    per_chunk = max(1, _CHUNK_INDICES // n_units)
    splits = itertools.combinations(range(n_units), n1)
    while True:
        block = list(itertools.islice(splits, per_chunk))
        if not block:
            return
        in_group1 = np.zeros((len(block), n_units), dtype=bool)
        rows = np.repeat(np.arange(len(block)), n1)
        in_group1[rows, np.array(block, dtype=np.int64).reshape(-1)] = True
        # A stable sort puts each row's group 1 first, both groups ascending.
        yield study.statistics(np.argsort(~in_group1, axis=1, kind="stable").astype(np.int64))


class _Counter:
    """Per statistic and dimension: relabellings at least as large and at
    least as small as observed."""

    def __init__(self, t: FloatArray, u: FloatArray):
        self.observed = (t, u)
        self.slack = tuple(np.where(np.isfinite(s), np.abs(s) * _TIE_TOLERANCE, 0.0)
                           for s in (t, u))
        self.at_least = [np.zeros(len(t), dtype=np.int64) for _ in range(2)]
        self.at_most = [np.zeros(len(t), dtype=np.int64) for _ in range(2)]

    def add(self, null_t: FloatArray, null_u: FloatArray) -> None:
        for which, null in enumerate((null_t, null_u)):
            observed, slack = self.observed[which], self.slack[which]
            self.at_least[which] += np.count_nonzero(null >= observed - slack, axis=0)
            self.at_most[which] += np.count_nonzero(null <= observed + slack, axis=0)

    def pvalue(self, which: int, alternative: str, extra: int, n: int) -> FloatArray:
        return counted_pvalue(self.at_least[which], self.at_most[which], self.observed[which],
                              alternative, extra, n)


def counted_pvalue(at_least: Any, at_most: Any, observed: Any, alternative: str, extra: int,
                   n: int) -> FloatArray:
    """(extra + relabellings at least / at most as extreme) / (extra + n), by
    `alternative`; two-sided is twice the smaller side, at most 1. NaN where
    the observed statistic is NaN. `extra` is 1 for drawn relabellings (the
    observed one counts as one of them) and 0 for an exact enumeration."""
    total = n + extra
    greater = (at_least + extra) / total
    less = (at_most + extra) / total
    if alternative == "greater":
        p = greater
    elif alternative == "less":
        p = less
    else:
        p = np.minimum(1.0, 2.0 * np.minimum(less, greater))
    result: FloatArray = np.where(np.isnan(observed), np.nan, p)
    return result
