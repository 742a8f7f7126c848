"""norv.permutation_test: every relabelling gives group_stats' t and U bit for
bit, the relabellings are those of a plain loop over the same Generator, and
the p-values agree with scipy's permutation test where every split can be
listed."""
import math
import threading
import warnings

import numpy as np
import pytest

import norv
from _norv import modeling


def separated(a, b, t):
    """group_stats' t with the test's rule: two constant groups are a perfect
    separation (±inf), a constant pooled sample undefined (NaN)."""
    if len(a) < 2 or len(b) < 2:
        return t
    constant = ((a == a[0]).all(axis=0) & (b == b[0]).all(axis=0)
                & np.isfinite(a[0]) & np.isfinite(b[0]))
    separation = np.where(a[0] > b[0], np.inf, np.where(a[0] < b[0], -np.inf, np.nan))
    return np.where(constant, separation, t)


def user_loop(g1, g2, n_resamples, rng):
    """The documented recipe, written out."""
    pooled = np.concatenate([g1, g2])
    n1 = len(g1)
    ts, us = [], []
    for _ in range(n_resamples):
        order = rng.permutation(len(pooled))
        a, b = pooled[order[:n1]], pooled[order[n1:]]
        r = modeling.group_stats(a, b)
        ts.append(separated(a, b, r.t))
        us.append(r.U)
    return np.array(ts), np.array(us)


def tied(rng, shape):
    return rng.integers(0, 4, size=shape) * 0.5


def with_specials(rng, shape):
    x = rng.normal(size=shape)
    x[rng.random(shape) < 0.1] = np.inf
    x[rng.random(shape) < 0.05] = -np.inf
    return x


def huge(rng, shape):
    return rng.choice([1e308, -1e308, 1.5e308, 3.0], size=shape)


def tiny(rng, shape):
    # Spreads whose squares underflow: group_stats takes its scaled route.
    return rng.normal(size=shape) * 1e-160


@pytest.mark.parametrize("n1, n2", [(1, 1), (1, 4), (2, 2), (3, 7), (40, 25)])
@pytest.mark.parametrize("draw", [tied, with_specials, huge, tiny,
                                  lambda rng, s: rng.normal(size=s)],
                         ids=["ties", "infinities", "overflowing", "underflowing", "normal"])
def test_every_relabelling_is_group_stats_of_the_users_loop(n1, n2, draw):
    data = np.random.default_rng(n1 * 100 + n2)
    g1, g2 = draw(data, (n1, 3)), draw(data, (n2, 3))
    ours_rng, loop_rng = np.random.default_rng(9), np.random.default_rng(9)
    r = norv.permutation_test(g1, g2, n_resamples=60, rng=ours_rng, return_null=True)
    null_t, null_u = user_loop(g1, g2, 60, loop_rng)
    np.testing.assert_array_equal(r.null_t, null_t)
    np.testing.assert_array_equal(r.null_u, null_u)
    observed = modeling.group_stats(g1, g2)
    np.testing.assert_array_equal(r.t, separated(g1, g2, observed.t))
    np.testing.assert_array_equal(r.U, observed.U)
    assert ours_rng.integers(2**62) == loop_rng.integers(2**62)  # the same draws consumed


@pytest.mark.parametrize("dims", [2, 6])
def test_large_studies_give_the_users_loop_too(dims):
    # From 2^17 units the kernel shuffles the units' rows (up to four
    # dimensions) or prefetches their gathers: the same relabellings, the
    # same bits, huge values taking the gathered route.
    data = np.random.default_rng(dims)
    g1, g2 = data.normal(size=(70_000, dims)), data.normal(size=(66_000, dims))
    g1[:5, 0] = [1e308, -1e308, 1.5e308, 3.0, 0.0]
    r = norv.permutation_test(g1, g2, n_resamples=3, rng=4, return_null=True)
    null_t, null_u = user_loop(g1, g2, 3, np.random.default_rng(4))
    np.testing.assert_array_equal(r.null_t, null_t)
    np.testing.assert_array_equal(r.null_u, null_u)


def test_seeds_and_chunks_give_the_same_relabellings():
    data = np.random.default_rng(1)
    g1, g2 = data.normal(size=(300, 2)), data.normal(size=(400, 2))
    # More relabellings than one chunk holds.
    a = norv.permutation_test(g1, g2, n_resamples=1500, rng=5, return_null=True)
    b = norv.permutation_test(g1, g2, n_resamples=1500, rng=np.random.default_rng(5),
                              return_null=True)
    np.testing.assert_array_equal(a.null_t, b.null_t)
    np.testing.assert_array_equal(a.pvalue_u, b.pvalue_u)
    np.testing.assert_array_equal(a.null_t[-50:], user_loop(g1, g2, 1500, np.random.default_rng(5))[0][-50:])


@pytest.mark.parametrize("alternative", ["two-sided", "less", "greater"])
def test_exact_p_values_match_scipy(alternative):
    scipy_stats = pytest.importorskip("scipy.stats")
    data = np.random.default_rng(3)
    x = np.round(data.normal(size=(5, 2)), 1)
    y = np.round(data.normal(0.8, size=(6, 2)), 1)
    x[0, 1] = y[0, 1]  # a tie across the groups
    ours = norv.permutation_test(x, y, exact=True, alternative=alternative)
    assert ours.n_resamples == math.comb(11, 5)
    for d in range(2):
        def welch(a, b):
            return scipy_stats.ttest_ind(a, b, equal_var=False).statistic

        def rank_sum(a, b):
            return scipy_stats.mannwhitneyu(a, b, method="asymptotic").statistic

        for statistic, p in ((welch, ours.pvalue_t), (rank_sum, ours.pvalue_u)):
            theirs = scipy_stats.permutation_test((x[:, d], y[:, d]), statistic,
                                                  permutation_type="independent",
                                                  n_resamples=np.inf, alternative=alternative)
            assert p[d] == pytest.approx(theirs.pvalue, rel=1e-12)


def test_perfect_separations_count_as_extreme():
    # The splits of 1, 0 | 1, 0: four with t = 0, then 1, 1 | 0, 0 (+inf) and 0, 0 | 1, 1 (-inf).
    g = [[1.0], [0.0]]
    r = norv.permutation_test(g, g, exact=True, alternative="less", return_null=True)
    assert r.pvalue_t[0] == 5 / 6
    assert sorted(r.null_t[:, 0]) == [-np.inf, 0, 0, 0, 0, np.inf]
    # Observed as a perfect separation: it ties itself and the other +inf split only.
    apart = norv.permutation_test([[1.0], [1.0]], [[0.0], [0.0]], exact=True,
                                  alternative="greater")
    assert apart.t[0] == np.inf and apart.pvalue_t[0] == 1 / 6
    # Constant overall: every split undefined.
    same = norv.permutation_test([[2.0], [2.0]], [[2.0], [2.0]], exact=True)
    assert np.isnan(same.t[0]) and np.isnan(same.pvalue_t[0])


def exact_case(seed):
    """One small exact study: 2-5 units a group, few distinct values, so that
    many splits have constant groups."""
    data = np.random.default_rng(seed)
    n1, n2 = data.integers(2, 6, size=2)
    draw = (lambda n: data.integers(0, 3, size=n) * 1.0) if seed % 3 else \
        (lambda n: np.round(data.normal(size=n), 1))
    return draw(n1), draw(n2), ("two-sided", "less", "greater")[seed % 3]


@pytest.mark.parametrize("block", range(6))
def test_exact_p_values_match_scipy_on_small_studies(block):
    """600 random exact studies against scipy's permutation test of Welch's t.
    Where the observed t is infinite, scipy's tie allowance (a relative one)
    becomes inf - inf and counts no split, not even the observed one; there
    the p-value is counted on scipy's own null distribution."""
    scipy_stats = pytest.importorskip("scipy.stats")

    def welch(a, b, axis):
        return scipy_stats.ttest_ind(a, b, equal_var=False, axis=axis).statistic

    for seed in range(block * 100, block * 100 + 100):
        x, y, alternative = exact_case(seed)
        ours = norv.permutation_test(x[:, None], y[:, None], exact=True, alternative=alternative)
        with np.errstate(divide="ignore", invalid="ignore"), warnings.catch_warnings():
            warnings.simplefilter("ignore")  # scipy's warnings for zero spreads
            theirs = scipy_stats.permutation_test((x, y), welch, permutation_type="independent",
                                                  n_resamples=np.inf, alternative=alternative,
                                                  vectorized=True)
        observed = theirs.statistic
        if np.isnan(observed):
            assert np.isnan(ours.pvalue_t[0]), seed
            continue
        assert ours.t[0] == pytest.approx(observed, rel=1e-12), seed
        if np.isinf(observed):
            null = theirs.null_distribution
            less, greater = np.mean(null <= observed), np.mean(null >= observed)
            expected = {"less": less, "greater": greater,
                        "two-sided": min(1.0, 2 * min(less, greater))}[alternative]
        else:
            expected = theirs.pvalue
        assert ours.pvalue_t[0] == pytest.approx(expected, rel=1e-12), (seed, x, y)


@pytest.mark.parametrize("alternative", ["less", "greater", "two-sided"])
def test_exact_p_values_are_valid_on_null_studies_with_separations(alternative):
    """2,000 null studies of 4 + 4 units valued 0 or 1, where perfect
    separations (and observed infinite t) are common: at every level the
    share of p-values at or below it stays within it."""
    data = np.random.default_rng(8)
    p = np.array([norv.permutation_test(x[:4], x[4:], exact=True,
                                        alternative=alternative).pvalue_t[0]
                  for x in data.integers(0, 2, size=(2000, 8, 1)) * 1.0])
    p = p[~np.isnan(p)]  # constant pooled samples have no t
    assert len(p) > 1900
    for level in (0.05, 0.1, 0.2, 0.3):
        assert np.mean(p <= level) <= level + 3 * math.sqrt(level * (1 - level) / len(p))


def test_p_values_count_the_observed_labelling_and_ties():
    # Two units per group with equal values: every relabelling ties the observed U.
    g = np.ones((2, 1))
    r = norv.permutation_test(g, g, n_resamples=19, rng=0, alternative="greater")
    assert r.pvalue_u[0] == 1.0
    assert np.isnan(r.pvalue_t[0])  # t is NaN when both groups are constant
    data = np.random.default_rng(2)
    far = norv.permutation_test(data.normal(10, size=(30, 1)), data.normal(size=(30, 1)),
                                n_resamples=99, rng=1)
    assert far.pvalue_t[0] == far.pvalue_u[0] == 2 / 100   # two-sided: twice 1 / (1 + 99)


def test_nan_policies():
    data = np.random.default_rng(4)
    g1, g2 = data.normal(size=(12, 3)), data.normal(size=(9, 3))
    g1[[2, 5], 1] = np.nan
    g2[0, 1] = np.nan
    kept = norv.permutation_test(g1, g2, n_resamples=40, rng=1, return_null=True)
    clean = norv.permutation_test(g1[:, [0, 2]], g2[:, [0, 2]], n_resamples=40, rng=1,
                                  return_null=True)
    assert np.isnan(kept.t[1]) and np.isnan(kept.pvalue_u[1]) and np.isnan(kept.null_t[:, 1]).all()
    np.testing.assert_array_equal(kept.null_t[:, [0, 2]], clean.null_t)
    np.testing.assert_array_equal(kept.pvalue_u[[0, 2]], clean.pvalue_u)

    omitted = norv.permutation_test(g1, g2, n_resamples=40, rng=np.random.default_rng(1),
                                    nan_policy="omit", return_null=True)
    x, y = g1[:, 1][~np.isnan(g1[:, 1])], g2[:, 1][~np.isnan(g2[:, 1])]
    observed = modeling.group_stats(x[:, None], y[:, None])
    assert omitted.t[1] == observed.t[0] and omitted.U[1] == observed.U[0]
    pooled, rng = np.concatenate([g1, g2])[:, 1], np.random.default_rng(1)
    for k in range(40):
        order = rng.permutation(len(pooled))
        kept_units = order[~np.isnan(pooled[order])]
        r = modeling.group_stats(pooled[kept_units[:len(x)], None], pooled[kept_units[len(x):], None])
        assert omitted.null_t[k, 1] == r.t[0] and omitted.null_u[k, 1] == r.U[0]
    np.testing.assert_array_equal(omitted.null_t[:, [0, 2]], clean.null_t)

    with pytest.raises(ValueError, match=r"g1 has a NaN in column 1 "):
        norv.permutation_test(g1, g2, nan_policy="raise")


@pytest.mark.parametrize("args, kwargs, match", [
    ((np.ones((3, 2)), np.ones((3, 3))), {}, "g2 must have 2 columns"),
    ((np.ones((0, 2)), np.ones((3, 2))), {}, "g1 must have at least one unit"),
    ((np.ones((3, 2)), np.ones((0, 2))), {}, "g2 must have at least one unit"),
    ((np.ones((3, 1)), np.ones((3, 1))), {"n_resamples": 0}, "n_resamples must be at least 1"),
    ((np.ones((3, 1)), np.ones((3, 1))), {"n_resamples": 2**31}, "n_resamples must be at most"),
    ((np.ones((3, 1)), np.ones((3, 1))), {"alternative": "both"}, "alternative must be one of"),
    ((np.ones((3, 1)), np.ones((3, 1))), {"nan_policy": "drop"}, "nan_policy must be one of"),
    ((np.ones((20, 1)), np.ones((20, 1))), {"exact": True}, "exact=True lists every split"),
    ((np.ones((3, 1)), np.ones((3, 1))), {"rng": -1}, "rng must be a non-negative seed"),
])
def test_bad_arguments_are_named(args, kwargs, match):
    with pytest.raises(ValueError, match=match):
        norv.permutation_test(*args, **kwargs)


def test_rng_of_another_kind_is_refused():
    with pytest.raises(TypeError, match="rng must be a numpy.random.Generator"):
        norv.permutation_test(np.ones((3, 1)), np.ones((3, 1)), rng=np.random.RandomState(0))


def test_frame_carries_the_dimension_labels():
    pd = pytest.importorskip("pandas")
    data = np.random.default_rng(5)
    g1 = pd.DataFrame(data.normal(size=(8, 2)), columns=["x", "y"])
    g2 = pd.DataFrame(data.normal(size=(6, 2)), columns=["x", "y"])
    r = norv.permutation_test(g1, g2, n_resamples=30, rng=0)
    frame = r.to_frame()
    assert list(frame.index) == ["x", "y"]
    assert list(frame.columns) == ["t", "pvalue_t", "U", "pvalue_u"]
    np.testing.assert_array_equal(frame["U"], r.U)
    assert r.null_t is None and repr(r).startswith("PermutationTestResult(\n    dimensions=['x', 'y'],")
    assert norv.modeling.permutation_test is norv.permutation_test if hasattr(norv, "modeling") else True


def test_threads_run_studies_side_by_side_with_the_serial_results():
    data = np.random.default_rng(6)
    studies = [(data.normal(size=(50, 3)), data.normal(size=(60, 3)), seed) for seed in range(4)]
    serial = [norv.permutation_test(a, b, n_resamples=300, rng=s).pvalue_t for a, b, s in studies]
    results = [None] * 4

    def run(i):
        a, b, s = studies[i]
        results[i] = norv.permutation_test(a, b, n_resamples=300, rng=s).pvalue_t

    threads = [threading.Thread(target=run, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for ours, expected in zip(results, serial):
        np.testing.assert_array_equal(ours, expected)


@pytest.mark.parametrize("bit_generator", [np.random.MT19937, np.random.Philox, np.random.SFC64])
def test_other_bit_generators_give_the_users_relabellings_too(bit_generator):
    data = np.random.default_rng(8)
    g1, g2 = data.normal(size=(9, 2)), data.normal(size=(14, 2))
    ours = norv.permutation_test(g1, g2, n_resamples=30, rng=np.random.Generator(bit_generator(2)),
                                 return_null=True)
    null_t, null_u = user_loop(g1, g2, 30, np.random.Generator(bit_generator(2)))
    np.testing.assert_array_equal(ours.null_t, null_t)
    np.testing.assert_array_equal(ours.null_u, null_u)


@pytest.mark.parametrize("words_before", [0, 1, 3])
@pytest.mark.parametrize("n1, n2, n_resamples", [(1, 1, 5), (3, 4, 1), (300, 401, 7)])
def test_the_generator_is_left_where_the_loop_leaves_it(words_before, n1, n2, n_resamples):
    # An odd number of 32-bit words leaves half of PCG64's last output waiting.
    data = np.random.default_rng(4)
    g1, g2 = data.normal(size=(n1, 2)), data.normal(size=(n2, 2))
    ours, loop = np.random.default_rng(12), np.random.default_rng(12)
    for rng in (ours, loop):
        rng.integers(0, 2**32, size=words_before, dtype=np.uint32)
    r = norv.permutation_test(g1, g2, n_resamples=n_resamples, rng=ours, return_null=True)
    null_t, _ = user_loop(g1, g2, n_resamples, loop)
    np.testing.assert_array_equal(r.null_t, null_t)
    assert ours.bit_generator.state == loop.bit_generator.state


def test_result_is_read_only_and_pickles_as_such():
    import pickle
    rng = np.random.default_rng(3)
    r = norv.permutation_test(rng.normal(size=(6, 2)), rng.normal(size=(5, 2)), n_resamples=20,
                              rng=4, return_null=True)
    for copy in (r, pickle.loads(pickle.dumps(r))):
        for name in ("t", "U", "pvalue_t", "pvalue_u", "null_t", "null_u"):
            with pytest.raises(ValueError, match="read-only"):
                getattr(copy, name)[0] = 0.0
    restored = pickle.loads(pickle.dumps(r))
    np.testing.assert_array_equal(restored.null_t, r.null_t)
    assert restored.n_resamples == r.n_resamples
