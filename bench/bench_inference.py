"""The refit permutation test and compare_networks' max-T: against the numpy
loop a user writes to refit the group axis (or the per-connection t) for
each relabelling, on the same relabellings, and against scipy's
permutation_test where it applies (Welch t per connection)."""
import numpy as np
import scipy.stats

import norv
from norv import _inference
from harness import Case

R = 10_000


def study(units=1000, connections=45, seed=3):
    rng = np.random.default_rng(seed)
    networks = rng.poisson(2.0, size=(units, connections)).astype(float)
    groups = rng.permutation(np.repeat(["a", "b"], units // 2))
    rows = networks / np.linalg.norm(networks, axis=1, keepdims=True)
    return networks, groups, rows


def relabellings(groups, count, seed):
    """permutation_test's draws: group 1 is the pooled units at order[:n1]."""
    rng = np.random.default_rng(seed)
    pooled = np.concatenate([np.flatnonzero(groups == "a"), np.flatnonzero(groups == "b")])
    n1 = int((groups == "a").sum())
    for _ in range(count):
        first = np.zeros(len(groups), bool)
        first[pooled[rng.permutation(len(groups))[:n1]]] = True
        yield first


def welch(x, y):
    return (x.mean(0) - y.mean(0)) / np.sqrt(x.var(0, ddof=1) / len(x) + y.var(0, ddof=1) / len(y))


def refit_loop(rows, groups, count, seed):
    """Per relabelling (the same draws): group 1's sum as its indicator times
    the networks, the axis between the group means, the projection, Welch's
    t from the scores of each group, and U exactly (ties as half) by counting
    the other group's sorted scores below and at each of group 1's."""
    rng = np.random.default_rng(seed)
    centred = rows - rows.mean(axis=0)
    total = centred.sum(axis=0)
    pooled = np.concatenate([np.flatnonzero(groups == "a"), np.flatnonzero(groups == "b")])
    n = len(groups)
    n1 = int((groups == "a").sum())
    n2 = n - n1
    first = np.zeros(n, dtype=bool)
    out = np.empty((count, 2))
    for k in range(count):
        first[:] = False
        first[pooled[rng.permutation(n)[:n1]]] = True
        sum1 = first @ centred
        axis = (total - sum1) / n2 - sum1 / n1
        scores = centred @ axis
        x, y = scores[first], scores[~first]
        t = (x.mean() - y.mean()) / np.sqrt(x.var(ddof=1) / n1 + y.var(ddof=1) / n2)
        y.sort()
        u = (np.searchsorted(y, x, "left").sum() + np.searchsorted(y, x, "right").sum()) / 2
        out[k] = t, u
    return out


def maxt_loop(rows, groups, count, seed):
    """Per relabelling: every connection's Welch t and the largest |t|."""
    out = np.empty(count)
    for k, first in enumerate(relabellings(groups, count, seed)):
        out[k] = np.nanmax(np.abs(welch(rows[first], rows[~first])))
    return out


def same_refit(ours, peer):
    np.testing.assert_allclose(ours, peer, rtol=1e-8)


def cases():
    networks, groups, rows = study()
    centred = rows - rows.mean(axis=0)
    design = _inference.resolve_design(groups, ("a", "b"), None)
    refit = norv._kernels.RefitAxis(np.ascontiguousarray(centred))

    def ours_refit():
        # The same relabellings through the kernel, statistics returned for the check.
        return np.concatenate(list(_inference._drawn(refit, design, np.random.default_rng(1), R)))

    label = "1000 x 45, 10k relabellings"
    yield Case("refit permutation (t, U)", label, ours_refit,
               lambda: refit_loop(rows, groups, R, 1), "numpy loop refitting the axis",
               same_refit)
    space = norv.project(networks, groups=groups)
    yield Case("compare_groups refit", label,
               lambda: norv.compare_groups(space, permutations=R, rng=1),
               lambda: refit_loop(rows, groups, R, 1), "numpy loop refitting the axis")

    network = norv._kernels.NetworkTest(np.ascontiguousarray(rows), 2)

    def ours_maxt():
        return np.concatenate([block[:, -1] for block in
                               _inference._drawn(network, design, np.random.default_rng(1), R)])

    yield Case("max-T over connections", "1000 x 45, 10k relabellings", ours_maxt,
               lambda: maxt_loop(rows, groups, R, 1), "numpy loop of Welch t",
               lambda ours, peer: np.testing.assert_allclose(ours, peer, rtol=1e-8))

    def scipy_t():
        rng = np.random.default_rng(1)
        return scipy.stats.permutation_test(
            (rows[groups == "a"], rows[groups == "b"]),
            lambda x, y, axis: scipy.stats.ttest_ind(x, y, axis=axis, equal_var=False).statistic,
            vectorized=True, axis=0, n_resamples=R, rng=rng, batch=200)

    yield Case("compare_networks", "1000 x 45, 10k relabellings",
               lambda: norv.compare_networks(networks, groups, permutations=R, n_boot=1, rng=1),
               scipy_t, "scipy permutation_test, t per connection")
