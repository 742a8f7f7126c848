# Stand-in for the native permutation kernel: a Python loop over group_stats; replaced by the native one.
"""Permutation p-values for the Welch t and rank-sum statistics, per dimension."""
from __future__ import annotations

from dataclasses import dataclass
from typing import Any

import numpy as np
from numpy.typing import ArrayLike

import _norv
from norv._validation import FloatArray, as_float_array, check_choice, check_int, check_columns


@dataclass(frozen=True)
class PermutationResult:
    t: FloatArray
    U: FloatArray
    pvalue_t: FloatArray
    pvalue_u: FloatArray
    n_resamples: int
    null_t: FloatArray | None = None
    null_u: FloatArray | None = None


def _pvalues(observed: FloatArray, null: FloatArray, centre: FloatArray | float,
             alternative: str) -> FloatArray:
    # Relabellings that reach the observed value up to rounding count as reaching it.
    slack = 1e-12 * np.maximum(np.abs(observed - centre), 1.0)
    if alternative == "two-sided":
        hits = np.abs(null - centre) >= np.abs(observed - centre) - slack
    elif alternative == "greater":
        hits = null >= observed - slack
    else:
        hits = null <= observed + slack
    p: FloatArray = (hits.sum(axis=0) + 1.0) / (len(null) + 1.0)
    p[np.isnan(observed)] = np.nan
    return p


def permutation_test(g1: ArrayLike, g2: ArrayLike, *, n_resamples: int = 9999, rng: Any = None,
                     alternative: str = "two-sided", nan_policy: str = "propagate",
                     return_null: bool = False) -> PermutationResult:
    a = as_float_array(g1, "g1", ndim=2, what="(units × dimensions)")
    b = as_float_array(g2, "g2", ndim=2, what="(units × dimensions)")
    check_columns(b, "g2", a.shape[1], "one per dimension, as g1")
    n_resamples = check_int(n_resamples, "n_resamples", minimum=1)
    alternative = check_choice(alternative, "alternative", ("two-sided", "less", "greater"))
    nan_policy = check_choice(nan_policy, "nan_policy", ("propagate", "omit", "raise"))
    generator = np.random.default_rng(rng)
    n_dims = a.shape[1]
    t = np.full(n_dims, np.nan)
    U = np.full(n_dims, np.nan)
    p_t = np.full(n_dims, np.nan)
    p_u = np.full(n_dims, np.nan)
    null_t = np.full((n_resamples, n_dims), np.nan)
    null_u = np.full((n_resamples, n_dims), np.nan)
    missing = np.asarray(np.isnan(a).any(axis=0) | np.isnan(b).any(axis=0))
    if missing.any() and nan_policy == "raise":
        raise ValueError(f"g1 and g2 hold NaN in dimension {int(np.flatnonzero(missing)[0])} "
                         "(nan_policy='raise')")
    # Dimensions without NaN are relabelled together; with nan_policy='omit'
    # each dimension with NaN gets its own relabellings of its complete units.
    batches = [np.flatnonzero(~missing)]
    if nan_policy == "omit":
        batches += [np.array([d]) for d in np.flatnonzero(missing)]
    for dims in batches:
        if len(dims) == 0:
            continue
        x, y = a[:, dims], b[:, dims]
        if len(dims) == 1 and bool(missing[dims[0]]):
            x, y = x[~np.isnan(x[:, 0])], y[~np.isnan(y[:, 0])]
        pooled = np.vstack([x, y])
        n1, n = len(x), len(x) + len(y)
        observed = _norv.modeling.group_stats(x, y)
        t[dims], U[dims] = observed.t, observed.U
        for k in range(n_resamples):
            order = generator.permutation(n)
            shuffled = pooled[order]
            stats = _norv.modeling.group_stats(shuffled[:n1], shuffled[n1:])
            null_t[k, dims], null_u[k, dims] = stats.t, stats.U
        p_t[dims] = _pvalues(observed.t, null_t[:, dims], 0.0, alternative)
        p_u[dims] = _pvalues(observed.U, null_u[:, dims], n1 * (n - n1) / 2.0, alternative)
    return PermutationResult(t, U, p_t, p_u, n_resamples,
                             null_t if return_null else None, null_u if return_null else None)
