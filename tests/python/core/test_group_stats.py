"""Per-dimension two-group comparison: Welch t-test, Cohen's d, rank-sum test."""
import math

import numpy as np
import pytest
import scipy.stats

from _norv import modeling

INF, NAN = np.inf, np.nan
FIELDS = ["t", "df", "pvalue_t", "cohens_d", "means", "sds", "U", "pvalue_u", "effect_r",
          "medians"]
VECTORS = ["t", "df", "pvalue_t", "cohens_d", "U", "pvalue_u", "effect_r"]


def assert_all_nan_with_shapes(r, n_dims):
    for name in FIELDS:
        a = getattr(r, name)
        assert a.dtype == np.float64
        assert a.shape == ((n_dims,) if name in VECTORS else (2, n_dims)), name
        assert np.isnan(a).all(), name


@pytest.mark.parametrize("n1, n2, n_dims", [(2, 2, 1), (3, 8, 2), (20, 20, 2), (57, 31, 5)])
def test_matches_scipy_per_column(n1, n2, n_dims):
    rng = np.random.default_rng(n1 * 100 + n2)
    # Rounded values so the rank-sum test meets ties.
    g1 = np.round(rng.normal(0.0, 1.0, size=(n1, n_dims)), 1)
    g2 = np.round(rng.normal(0.4, 1.7, size=(n2, n_dims)), 1)
    r = modeling.group_stats(g1, g2)
    assert (r.n1, r.n2) == (n1, n2)

    welch = scipy.stats.ttest_ind(g1, g2, equal_var=False, axis=0)
    np.testing.assert_allclose(r.t, welch.statistic, rtol=1e-12)
    np.testing.assert_allclose(r.df, welch.df, rtol=1e-12)
    np.testing.assert_allclose(r.pvalue_t, welch.pvalue, rtol=1e-10, atol=1e-15)

    ranks = scipy.stats.mannwhitneyu(g1, g2, method="asymptotic", use_continuity=True,
                                     alternative="two-sided", axis=0)
    np.testing.assert_array_equal(r.U, ranks.statistic)
    np.testing.assert_allclose(r.pvalue_u, ranks.pvalue, rtol=1e-12, atol=1e-15)
    np.testing.assert_allclose(r.effect_r, 1 - 2 * ranks.statistic / (n1 * n2), rtol=1e-14)

    np.testing.assert_allclose(r.means, [g1.mean(0), g2.mean(0)], rtol=1e-14, atol=1e-15)
    # Even counts: the midpoint as a + (b - a) / 2, numpy's (a + b) / 2 may round apart.
    np.testing.assert_allclose(r.medians, [np.median(g1, 0), np.median(g2, 0)], rtol=1e-15,
                               atol=1e-16)
    s1, s2 = g1.std(0, ddof=1), g2.std(0, ddof=1)
    np.testing.assert_allclose(r.sds, [s1, s2], rtol=1e-13)
    pooled = np.sqrt(((n1 - 1) * s1**2 + (n2 - 1) * s2**2) / (n1 + n2 - 2))
    np.testing.assert_allclose(r.cohens_d, (g1.mean(0) - g2.mean(0)) / pooled, rtol=1e-12)


def test_separated_groups():
    # R: t.test(1:3, 4:6) gives t = -3.6742, df = 4, p = 0.02131;
    #    wilcox.test(1:3, 4:6, exact = FALSE, correct = TRUE) gives W = 0, p = 0.08086.
    r = modeling.group_stats(np.array([[1.0], [2.0], [3.0]]), np.array([[4.0], [5.0], [6.0]]))
    t = -3 / math.sqrt(2 / 3)
    np.testing.assert_allclose(r.t, [t], rtol=1e-15)
    np.testing.assert_allclose(r.df, [4.0], rtol=1e-15)
    np.testing.assert_allclose(r.pvalue_t, [2 * scipy.stats.t.sf(abs(t), 4)], rtol=1e-12)
    np.testing.assert_allclose(r.pvalue_t, [0.02131], atol=5e-6)
    np.testing.assert_allclose(r.cohens_d, [-3.0], rtol=1e-15)
    np.testing.assert_array_equal(r.means, [[2.0], [5.0]])
    np.testing.assert_array_equal(r.sds, [[1.0], [1.0]])
    np.testing.assert_array_equal(r.medians, [[2.0], [5.0]])
    assert r.U[0] == 0.0 and r.effect_r[0] == 1.0
    np.testing.assert_allclose(r.pvalue_u, [math.erfc((4 / math.sqrt(5.25)) / math.sqrt(2))],
                               rtol=1e-15)
    np.testing.assert_allclose(r.pvalue_u, [0.08086], atol=5e-6)


def test_equal_groups():
    g = np.array([[1.0], [2.0], [3.0]])
    r = modeling.group_stats(g, g)
    assert (r.t[0], r.pvalue_t[0], r.cohens_d[0]) == (0.0, 1.0, 0.0)
    assert (r.U[0], r.pvalue_u[0], r.effect_r[0]) == (4.5, 1.0, 0.0)


def test_effect_sign_follows_group_one():
    low, high = np.arange(4.0)[:, None], np.arange(10.0, 15.0)[:, None]
    assert modeling.group_stats(high, low).effect_r[0] == -1.0
    assert modeling.group_stats(low, high).effect_r[0] == 1.0


@pytest.mark.parametrize("g1, g2", [(np.zeros((0, 3)), np.ones((4, 3))),
                                    (np.ones((4, 3)), np.zeros((0, 3))),
                                    (np.zeros((0, 3)), np.zeros((0, 3))),
                                    (np.ones((2, 3)), np.zeros((0, 1)))])  # no column read
def test_empty_group_gives_nan_arrays(g1, g2):
    r = modeling.group_stats(g1, g2)
    assert (r.n1, r.n2) == (len(g1), len(g2))
    assert_all_nan_with_shapes(r, 3)


def test_no_dimensions():
    r = modeling.group_stats(np.zeros((3, 0)), np.zeros((2, 0)))
    assert_all_nan_with_shapes(r, 0)


@pytest.mark.parametrize("single", ["g1", "g2"])
def test_single_unit_group(single):
    one = np.array([[2.5, -1.0]])
    many = np.array([[1.0, 0.0], [3.0, 2.0], [4.0, 5.0]])
    g1, g2 = (one, many) if single == "g1" else (many, one)
    r = modeling.group_stats(g1, g2)
    for name in ["t", "df", "pvalue_t", "cohens_d"]:
        assert np.isnan(getattr(r, name)).all(), name
    row = 0 if single == "g1" else 1
    assert np.isnan(r.sds[row]).all() and np.isfinite(r.sds[1 - row]).all()
    np.testing.assert_array_equal(r.means[row], one[0])
    np.testing.assert_array_equal(r.medians[row], one[0])
    ranks = scipy.stats.mannwhitneyu(g1, g2, method="asymptotic", use_continuity=True,
                                     alternative="two-sided", axis=0)
    np.testing.assert_array_equal(r.U, ranks.statistic)
    np.testing.assert_allclose(r.pvalue_u, ranks.pvalue, rtol=1e-12)
    assert np.isfinite(r.effect_r).all()


@pytest.mark.parametrize("x, y, u", [(1.0, 2.0, 0.0), (2.0, 1.0, 1.0), (3.0, 3.0, 0.5)])
def test_one_value_per_group(x, y, u):
    r = modeling.group_stats(np.array([[x]]), np.array([[y]]))
    assert r.U[0] == u and r.pvalue_u[0] == 1.0


def test_constant_groups():
    r = modeling.group_stats(np.full((3, 2), 1.0), np.full((4, 2), 2.0))
    for name in ["t", "df", "pvalue_t"]:
        assert np.isnan(getattr(r, name)).all(), name
    np.testing.assert_array_equal(r.cohens_d, [0.0, 0.0])
    np.testing.assert_array_equal(r.sds, np.zeros((2, 2)))
    same = modeling.group_stats(np.full((3, 1), 7.0), np.full((2, 1), 7.0))
    assert same.U[0] == 3.0 and same.pvalue_u[0] == 1.0  # zero variance, U = mu


def test_infinities_switch_off_the_t_test_only():
    g1 = np.array([[1.0, 1.0], [2.0, INF], [3.0, 2.0], [-INF, 0.5]])
    g2 = np.array([[0.5, 3.0], [INF, 4.0], [1.5, -1.0]])
    r = modeling.group_stats(g1, g2)
    for name in ["t", "df", "pvalue_t", "cohens_d"]:
        assert np.isnan(getattr(r, name)).all(), name
    ranks = scipy.stats.mannwhitneyu(g1, g2, method="asymptotic", use_continuity=True,
                                     alternative="two-sided", axis=0)
    np.testing.assert_array_equal(r.U, ranks.statistic)
    np.testing.assert_allclose(r.pvalue_u, ranks.pvalue, rtol=1e-12)
    np.testing.assert_array_equal(r.medians, [[1.5, 1.5], [1.5, 3.0]])


def test_signed_zeros_are_ties():
    g1 = np.array([[-0.0], [0.0], [0.0], [-0.0], [1.0]])
    g2 = np.array([[0.0], [-0.0], [-1.0]])
    r = modeling.group_stats(g1, g2)
    np.testing.assert_array_equal(r.medians, [[0.0], [-0.0]])
    assert r.U[0] == scipy.stats.mannwhitneyu(g1[:, 0], g2[:, 0], method="asymptotic").statistic


# ---- errors

@pytest.mark.parametrize("where", [("g1", 0), ("g2", 0), ("g1", 2), ("g2", 1)])
def test_nan_raises_median_error(where):
    g = {"g1": np.ones((4, 3)), "g2": np.ones((3, 3))}
    g[where[0]][1, where[1]] = NAN
    with pytest.raises(RuntimeError, match=r"^median\(\): detected NaN$"):
        modeling.group_stats(g["g1"], g["g2"])


def test_fewer_columns_in_g2_raise_index_error():
    with pytest.raises(IndexError, match=r"^Mat::col\(\): index out of bounds$"):
        modeling.group_stats(np.ones((4, 3)), np.ones((5, 2)))


def test_error_order():
    g1, g2 = np.ones((4, 3)), np.ones((5, 2))
    g1[0, 1] = NAN  # an earlier dimension's NaN comes before the missing column
    with pytest.raises(RuntimeError, match="median"):
        modeling.group_stats(g1, g2)
    g1[0, 1] = 1.0
    g1[0, 2] = NAN  # same dimension: the column read comes before the median
    with pytest.raises(IndexError):
        modeling.group_stats(g1, g2)
    g1, g2 = np.ones((4, 2)), np.ones((5, 2))
    g1[2, 1], g2[0, 1] = NAN, NAN  # g1's column before g2's; nothing half-filled returned
    with pytest.raises(RuntimeError, match="median"):
        modeling.group_stats(g1, g2)


def test_extra_columns_of_g2_are_ignored():
    rng = np.random.default_rng(4)
    g1, g2 = rng.normal(size=(6, 2)), rng.normal(size=(5, 4))
    wide = modeling.group_stats(g1, g2)
    narrow = modeling.group_stats(g1, g2[:, :2])
    for name in FIELDS:
        np.testing.assert_array_equal(getattr(wide, name), getattr(narrow, name))


# ---- the result class

def test_result_object():
    r = modeling.group_stats(np.ones((5, 2)), np.zeros((7, 2)))
    assert repr(r) == "<GroupStatsResult n1=5 n2=7>"
    assert r.means is r.means
    assert isinstance(r.n1, int) and isinstance(r.n2, int)
    for name in ["n1", "U", "medians"]:
        with pytest.raises(AttributeError):
            setattr(r, name, 0)
    with pytest.raises(TypeError):
        modeling.GroupStatsResult()
    public = [n for n in type(r).__dict__ if not n.startswith("_")]
    assert public == ["n1", "n2"] + FIELDS
    kept = r.U
    del r
    np.testing.assert_array_equal(kept, [35.0, 35.0])  # every g1 value above g2
