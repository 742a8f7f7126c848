"""Properties of centring, group intervals and the two-group comparison on
random groups: shapes, dtypes, the documented exceptions only, and identities
that hold for every input (swapping the groups, symmetric fences, exact
type-7 quartiles)."""
import math
from fractions import Fraction

import numpy as np
import pytest
from hypothesis import assume, given
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

import _norv

VECTORS = ["t", "df", "pvalue_t", "cohens_d", "U", "pvalue_u", "effect_r"]
MATRICES = ["means", "sds", "medians"]


def function(submodule, name):
    return getattr(getattr(_norv, submodule), name)


SPECIAL = st.sampled_from([0.0, -0.0, 1.0, -1.0, math.nan, math.inf, -math.inf, 5e-324,
                           2.2250738585072014e-308, 1e-200, 1e200, 1.7976931348623157e308,
                           -1.7976931348623157e308])
# Small integers give ties, the rest every kind of double.
ANY = st.one_of(SPECIAL, st.integers(-3, 3).map(float),
                st.floats(allow_nan=True, allow_infinity=True, allow_subnormal=True))
NO_NAN = st.one_of(st.integers(-3, 3).map(float),
                   st.floats(allow_nan=False, allow_infinity=True, allow_subnormal=True))
MODERATE = st.one_of(st.integers(-4, 4).map(float),
                     st.floats(-1e6, 1e6, allow_subnormal=True))


def groups(elements=ANY, max_rows=9, max_cols=4, cols=None):
    cols = st.integers(0, max_cols) if cols is None else st.just(cols)
    return st.tuples(st.integers(0, max_rows), cols).flatmap(
        lambda shape: hnp.arrays(np.float64, shape, elements=elements))


def same(a, b):
    """Equal values with NaN equal to NaN."""
    a, b = np.asarray(a), np.asarray(b)
    return a.shape == b.shape and bool(np.all((a == b) | (np.isnan(a) & np.isnan(b))))


# -- centring ----------------------------------------------------------------

@given(x=groups())
def test_center_points_shapes_and_failures(x):
    center = function("modeling", "center_points")
    n, c = x.shape
    if n == 0:
        with pytest.raises(RuntimeError, match=rf"^each_row\(\): incompatible size; "
                                               rf"expected 1x{c}, got 0x{c}$"):
            center(x)
        return
    out = center(x)
    assert out.dtype == np.float64 and out.shape == x.shape
    for j in range(c):
        if np.isnan(x[:, j]).any():
            assert np.isnan(out[:, j]).all()  # one NaN spoils the whole column's mean


@given(x=groups(elements=st.one_of(MODERATE, st.sampled_from([1e300, -1e300, 1e-300]))))
def test_center_points_subtracts_the_exact_mean(x):
    center = function("modeling", "center_points")
    assume(len(x) > 0)
    out = center(x)
    for j in range(x.shape[1]):
        column = x[:, j]
        mean = float(sum(Fraction(v) for v in column) / len(column))
        scale = float(np.max(np.abs(column)))
        # The mean carries a rounding error of a few ulps of the largest entry.
        np.testing.assert_allclose(out[:, j], column - mean, rtol=0,
                                   atol=4 * len(column) * np.finfo(float).eps * scale)


# -- intervals ---------------------------------------------------------------

LEVELS = st.one_of(st.floats(0, 1), st.sampled_from([0.5, 0.9, 0.95, 0.99, 0.999999]))


@given(x=groups(), conf=st.one_of(LEVELS, st.floats(allow_nan=True, allow_infinity=True)))
def test_mean_ci_shape_and_degenerate_groups(x, conf):
    mean_ci = function("modeling", "mean_ci")
    out = mean_ci(x, conf)
    n, c = x.shape
    assert out.dtype == np.float64 and out.shape == (c, 3)
    if n == 0:
        assert np.isnan(out).all()
    elif n == 1:
        assert same(out, np.column_stack([x[0], np.full(c, -np.inf), np.full(c, np.inf)]))
    elif math.isnan(conf):
        assert np.isnan(out[:, 1:]).all()  # no critical value, no interval


@given(x=groups(elements=MODERATE), a=LEVELS, b=LEVELS)
def test_mean_ci_widens_with_the_level_and_contains_the_mean(x, a, b):
    mean_ci = function("modeling", "mean_ci")
    assume(len(x) >= 2)
    low, high = sorted((a, b))
    narrow, wide = mean_ci(x, low), mean_ci(x, high)
    assert same(narrow[:, 0], wide[:, 0])
    for out in (narrow, wide):
        finite = np.isfinite(out).all(axis=1)
        assert np.all(out[finite, 1] <= out[finite, 0])
        assert np.all(out[finite, 0] <= out[finite, 2])
    with np.errstate(invalid="ignore"):
        half_narrow = narrow[:, 2] - narrow[:, 0]
        half_wide = wide[:, 2] - wide[:, 0]
    both = np.isfinite(half_narrow) & np.isfinite(half_wide)
    assert np.all(half_narrow[both] <= half_wide[both] * (1 + 1e-12) + 1e-300)


def quantile_type7(v, p):
    n = len(v)
    if n == 1:
        return v[0]
    h = (n - 1) * p
    i = math.floor(h)
    if i + 1 >= n:
        return v[n - 1]
    g = h - i
    return (1 - g) * v[i] + g * v[i + 1]


@given(x=groups(), factor=st.one_of(st.sampled_from([1.5, 0.0, -1.0, 3.0]),
                                    st.floats(allow_nan=True, allow_infinity=True)))
def test_outlier_ci_is_a_symmetric_type7_fence(x, factor):
    outlier_ci = function("modeling", "outlier_ci")
    n, c = x.shape
    if n > 0 and np.isnan(x).any():
        with pytest.raises(RuntimeError, match=r"^sort\(\): detected NaN$"):
            outlier_ci(x, factor)
        return
    out = outlier_ci(x, factor)
    assert out.dtype == np.float64 and out.shape == (c, 2)
    if n == 0:
        assert np.isnan(out).all()
        return
    with np.errstate(all="ignore"):
        for j in range(c):
            v = sorted(float(a) for a in x[:, j])
            h = (quantile_type7(v, 0.75) - quantile_type7(v, 0.25)) * factor
            assert same(out[j], [-h, h])
            assert np.signbit(out[j, 0]) != np.signbit(out[j, 1]) or math.isnan(h)


@given(seed=st.integers(0, 2**32 - 1), rows=st.integers(1025, 6000), cols=st.integers(1, 35),
       kind=st.sampled_from(["normal", "few values", "sorted", "periodic", "with infinities",
                             "heavy tails", "half one value"]))
def test_outlier_ci_on_long_columns_equals_sorting(seed, rows, cols, kind):
    # Long columns take the sampled narrowing and the 32-dimension gathering.
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(rows, cols))
    if kind == "few values":
        x = rng.integers(1, 5, size=x.shape).astype(float)
    elif kind == "sorted":
        x = np.sort(x, axis=0)[:: rng.choice([1, -1])]
    elif kind == "periodic":
        period = int(rng.integers(2, 64))
        x = np.tile(rng.normal(size=(period, cols)), (rows // period + 1, 1))[:rows]
    elif kind == "with infinities":
        x[rng.random(x.shape) < 0.3] = np.inf
        x[rng.random(x.shape) < 0.1] = -np.inf
    elif kind == "heavy tails":
        x = rng.standard_cauchy(size=x.shape) * 1e150
    elif kind == "half one value":
        x[rng.random(x.shape) < 0.5] = 7.0
    out = function("modeling", "outlier_ci")(x)
    v = np.sort(x, axis=0)
    with np.errstate(all="ignore"):
        for j in range(cols):
            h = (quantile_type7(v[:, j], 0.75) - quantile_type7(v[:, j], 0.25)) * 1.5
            assert same(out[j], [-h, h]), (kind, j)


# -- two-group comparison ----------------------------------------------------

def expected_failure(g1, g2):
    """The error the first offending dimension raises, or None."""
    if len(g1) == 0 or len(g2) == 0:
        return None
    for i in range(g1.shape[1]):
        if i >= g2.shape[1]:
            return IndexError, r"^Mat::col\(\): index out of bounds$"
        if np.isnan(g1[:, i]).any() or np.isnan(g2[:, i]).any():
            return RuntimeError, r"^median\(\): detected NaN$"
    return None


@given(g1=groups(), g2=groups())
def test_group_stats_shapes_and_failures(g1, g2):
    group_stats = function("modeling", "group_stats")
    failure = expected_failure(g1, g2)
    if failure is not None:
        with pytest.raises(failure[0], match=failure[1]):
            group_stats(g1, g2)
        return
    r = group_stats(g1, g2)
    n_dims = g1.shape[1]
    assert (r.n1, r.n2) == (len(g1), len(g2))
    assert repr(r) == f"<GroupStatsResult n1={len(g1)} n2={len(g2)}>"
    for name in VECTORS + MATRICES:
        a = getattr(r, name)
        assert a.dtype == np.float64
        assert a.shape == ((n_dims,) if name in VECTORS else (2, n_dims)), name
        assert getattr(r, name) is a
    if len(g1) == 0 or len(g2) == 0:
        assert all(np.isnan(getattr(r, name)).all() for name in VECTORS + MATRICES)
        return
    for p in (r.pvalue_t, r.pvalue_u):
        assert np.all(np.isnan(p) | ((p >= 0) & (p <= 1)))
    assert np.all(np.isnan(r.effect_r) | (np.abs(r.effect_r) <= 1))
    assert np.all((r.U >= 0) & (r.U <= len(g1) * len(g2)))
    if len(g1) < 2 or len(g2) < 2:
        for name in ("t", "df", "pvalue_t", "cohens_d"):
            assert np.isnan(getattr(r, name)).all(), name


@given(data=st.data(), n_dims=st.integers(0, 4))
def test_swapping_the_groups_mirrors_every_statistic(data, n_dims):
    group_stats = function("modeling", "group_stats")
    g1 = data.draw(groups(elements=NO_NAN, cols=n_dims))
    g2 = data.draw(groups(elements=NO_NAN, cols=n_dims))
    r, s = group_stats(g1, g2), group_stats(g2, g1)
    n1, n2 = len(g1), len(g2)
    assert (s.n1, s.n2) == (n2, n1)
    # Sums and products of the two groups' terms commute exactly, so the
    # mirrored statistics are bit for bit the negations or the same values.
    assert same(s.t, -r.t)
    assert same(s.cohens_d, -r.cohens_d)
    assert same(s.df, r.df) and same(s.pvalue_t, r.pvalue_t)
    assert same(s.pvalue_u, r.pvalue_u)
    if n1 and n2:
        assert same(s.U, n1 * n2 - r.U)
    for name in MATRICES:
        assert same(getattr(s, name), getattr(r, name)[::-1]), name
    np.testing.assert_allclose(s.effect_r, -r.effect_r, rtol=0, atol=1e-15)


@given(data=st.data(), n_dims=st.integers(1, 3),
       shift=st.integers(-1000, 1000).map(float), scale=st.sampled_from([1.0, 2.0, 0.5, 8.0]))
def test_rank_statistics_ignore_order_preserving_maps(data, n_dims, shift, scale):
    # Small integers shifted by an integer and scaled by a power of two stay
    # exact, so the ranks, ties, U and its p-value cannot change.
    group_stats = function("modeling", "group_stats")
    ints = st.integers(-5, 5).map(float)
    g1 = data.draw(groups(elements=ints, cols=n_dims))
    g2 = data.draw(groups(elements=ints, cols=n_dims))
    r = group_stats(g1, g2)
    s = group_stats(g1 * scale + shift, g2 * scale + shift)
    assert same(s.U, r.U) and same(s.pvalue_u, r.pvalue_u) and same(s.effect_r, r.effect_r)
    np.testing.assert_allclose(s.t, r.t, rtol=1e-9, atol=1e-12)
    np.testing.assert_allclose(s.cohens_d, r.cohens_d, rtol=1e-9, atol=1e-12)
