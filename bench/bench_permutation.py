"""permutation_test: against the Python loop over group_stats with the same
relabellings, against scipy's permutation_test (t and U), and four studies
on four threads against the same four one after another."""
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import scipy.stats

import norv
from _norv import modeling
from harness import Case


def loop(g1, g2, n_resamples, seed):
    """What a user writes: the same relabellings, group_stats on each."""
    rng = np.random.default_rng(seed)
    pooled = np.concatenate([g1, g2])
    n1 = len(g1)
    ts, us = [], []
    for _ in range(n_resamples):
        order = rng.permutation(len(pooled))
        r = modeling.group_stats(pooled[order[:n1]], pooled[order[n1:]])
        ts.append(r.t)
        us.append(r.U)
    return np.array(ts), np.array(us)


def welch_t(x, y, axis):
    return scipy.stats.ttest_ind(x, y, axis=axis, equal_var=False).statistic


def rank_sum_u(x, y, axis):
    return scipy.stats.mannwhitneyu(x, y, axis=axis, method="asymptotic").statistic


def scipy_both(g1, g2, n_resamples, seed):
    rng = np.random.default_rng(seed)
    return [scipy.stats.permutation_test((g1, g2), statistic, vectorized=True, axis=0,
                                         n_resamples=n_resamples, rng=rng)
            for statistic in (welch_t, rank_sum_u)]


def same_null(ours, peer):
    np.testing.assert_array_equal(ours.null_t, peer[0])
    np.testing.assert_array_equal(ours.null_u, peer[1])


def close_p(ours, peer):
    # Different relabellings: the p-values agree to within sampling error.
    np.testing.assert_allclose(ours.pvalue_t, peer[0].pvalue, atol=0.03)
    np.testing.assert_allclose(ours.pvalue_u, peer[1].pvalue, atol=0.03)


def cases():
    rng = np.random.default_rng(11)
    g1 = rng.normal(0.1, size=(500, 10))
    g2 = rng.normal(size=(500, 10))
    R = 10_000
    label = "500+500 x 10, 10k"
    yield Case("permutation_test", label,
               lambda: norv.permutation_test(g1, g2, n_resamples=R, rng=1, return_null=True),
               lambda: loop(g1, g2, R, 1), "loop over group_stats", same_null)
    yield Case("permutation_test", label,
               lambda: norv.permutation_test(g1, g2, n_resamples=R, rng=1),
               lambda: scipy_both(g1, g2, R, 1), "scipy permutation_test t+U", close_p)

    studies = [(rng.normal(size=(500, 10)), rng.normal(size=(500, 10)), seed) for seed in range(4)]

    def one(study):
        a, b, seed = study
        return norv.permutation_test(a, b, n_resamples=R, rng=seed).pvalue_t

    pool = ThreadPoolExecutor(4)
    yield Case("permutation_test", "4 studies " + label, lambda: list(pool.map(one, studies)),
               lambda: [one(s) for s in studies], "the same 4 one after another",
               lambda ours, peer: np.testing.assert_array_equal(ours, peer))

    # Past the caches: two axes, as a projection gives them. Fewer
    # relabellings at the larger sizes keep scipy's side to minutes; the
    # cost per relabelling is what the ratio compares.
    for units, relabellings in ((40_000, 999), (395_000, 99), (3_950_000, 9)):
        a, b = rng.normal(0.01, size=(units // 2, 2)), rng.normal(size=(units - units // 2, 2))
        yield Case("permutation_test", f"{units:,} x 2, {relabellings}",
                   lambda a=a, b=b, r=relabellings: norv.permutation_test(a, b, n_resamples=r,
                                                                          rng=1),
                   lambda a=a, b=b, r=relabellings: scipy_both(a, b, r, 1),
                   "scipy permutation_test t+U")
