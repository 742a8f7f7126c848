"""Results at the edges of floating point: ill-conditioned raw-basis fits,
data scaled far from 1, means near the overflow limit. Ordinary inputs keep
the exact bits they had before these edges were handled."""
import functools
import math
from fractions import Fraction

import numpy as np
import pytest

from _norv import modeling, trajectory
from helpers.ordinary_bits import RECORDED
from helpers.ordinary_cases import CASE_POINTS, TIMES, calls, calls_fit_poly


# The one recorded case whose t quantile was off by more than 1e-10 (df 999
# at level 0.5: 1.1e-10): its bounds move, by less than that.
CORRECTED = {"mean_ci/(1000, 2)/0.5"}

EPS = np.finfo(float).eps


def recorded(key):
    return np.array([float.fromhex(v) for v in RECORDED[key]])


def test_blas_free_cases_keep_their_bits():
    """mean_ci, center_points and group_stats sum in a fixed order of their
    own, on every CPU: their results are recorded bit for bit."""
    now = {key: [float(v).hex() for v in values] for key, values in calls().items()}
    assert now.keys() == RECORDED.keys()
    exact = {key for key in now if not key.startswith("fit_poly/")}
    changed = {key for key in exact if now[key] != RECORDED[key]}
    assert changed == CORRECTED
    for key in CORRECTED:
        np.testing.assert_allclose(np.array([float.fromhex(v) for v in now[key]]),
                                   recorded(key), rtol=2e-10)


def fit_condition(t, degree):
    """Condition number of the column-scaled XᵀX of the power basis of t:
    the normal equations the fit solves amplify a change in the rounding of
    its products (which the BLAS kernel of the CPU decides) by about this."""
    X = np.vander(t, degree + 1, increasing=True)
    return np.linalg.cond(X / np.linalg.norm(X, axis=0)) ** 2


fit_poly_now = functools.cache(calls_fit_poly)


@pytest.mark.parametrize("key", sorted(k for k in RECORDED if k.startswith("fit_poly/")))
def test_fit_poly_cases_within_their_conditioning(key):
    """fit_poly goes through BLAS and LAPACK, whose kernels round differently
    on different CPUs: the degree stays exact, every other value stays within
    n·eps·cond(XᵀX) of the recorded one (n points: the length of the sums
    whose rounding the kernel decides), relative to the largest of its kind.
    Across the kernels this machine's OpenBLAS runs (Haswell, Zen,
    Sandybridge, Prescott) the largest change seen was 0.45·eps·cond(XᵀX)."""
    name = key.split("/")[1]
    t = TIMES[name] if TIMES[name] is not None else np.linspace(0, 1, CASE_POINTS[name])
    before = recorded(key)
    now = np.array(fit_poly_now()[key], dtype=float)
    degree = int(before[0])
    assert now[0] == degree
    tolerance = len(t) * EPS * fit_condition(t, degree)
    p = degree + 1
    for part, slice_ in (("cv_error", slice(1, 2)), ("aic", slice(2, 3)),
                         ("coefficients", slice(3, 3 + 2 * p)), ("fitted", slice(3 + 2 * p, None))):
        scale = np.abs(before[slice_]).max()
        np.testing.assert_allclose(now[slice_], before[slice_], rtol=0, atol=tolerance * scale,
                                   err_msg=part)


# --- mean_ci: the t quantile keeps its digits at every level

def t_quantile_oracle(p, df):
    """scipy's t.ppf, except near the centre, where it loses digits for few
    degrees of freedom: there t from the inverse of the central probability,
    y = I⁻¹(q; 1/2, df/2) with q = 2p - 1 and t = sqrt(df·y / (1 - y))."""
    special = pytest.importorskip("scipy.special")
    scipy_stats = pytest.importorskip("scipy.stats")
    if 2 * p - 1 <= 0.5:
        y = special.betaincinv(0.5, df / 2, 2 * p - 1)
        return np.sqrt(df * y / (1 - y))
    return scipy_stats.t.ppf(p, df)


LEVELS = [1e-8, 1e-6, 1e-4, 1e-3, 0.05, 0.5, 0.95, 0.999, 1 - 1e-6, 1 - 1e-12]


@pytest.mark.parametrize("df", [1, 2, 5, 30, 999, 30_000, 100_000, 10**7])
def test_mean_ci_critical_value_against_the_t_quantile(df):
    n = df + 1
    x = np.ones((n, 1))
    x[1::2] = -1.0
    x[-1] = 0.0 if n % 2 else -1.0  # the mean is exactly 0: upper is the half-width
    sd = np.std(x, ddof=1)
    for level in LEVELS:
        mean, lower, upper = modeling.mean_ci(x, level)[0]
        t = (upper - mean) * np.sqrt(n) / sd
        expected = t_quantile_oracle(1 - (1 - level) * 0.5, df)
        assert t == pytest.approx(expected, rel=1e-10, abs=0), (level, df)


def test_small_level_on_many_units_gives_the_full_interval():
    x = np.random.default_rng(5).normal(size=(100_000, 1))
    mean, lower, upper = modeling.mean_ci(x, 1e-4)[0]
    expected = t_quantile_oracle(1 - (1 - 1e-4) * 0.5, 99_999) * np.std(x, ddof=1) / np.sqrt(1e5)
    assert upper - mean == pytest.approx(expected, rel=1e-10)


# --- fit_poly: the raw basis fits what the orthogonal one fits

def cos_sin_track(t):
    u = (t - t.min()) / (t.max() - t.min())
    return np.column_stack([np.cos(3 * u), np.sin(2 * u)])


@pytest.mark.parametrize("t, degree", [
    (np.linspace(100, 110, 50), 3),
    (np.linspace(100, 110, 50), 4),
    (np.linspace(100, 110, 50), 6),
    (np.linspace(0, 1, 50), 12),
    (np.linspace(-1e3, 1e3, 40), 8),
    (np.linspace(1e4, 1e4 + 1, 30), 3),
    (np.sort(np.random.default_rng(3).uniform(2, 9, 60)), 9),
])
def test_raw_and_orthogonal_fits_agree(t, degree):
    points = cos_sin_track(t)
    raw = trajectory.fit_poly(points, t, fixed_degree=degree, basis="raw")
    orthogonal = trajectory.fit_poly(points, t, fixed_degree=degree)
    np.testing.assert_allclose(raw["fitted_points"], orthogonal["fitted_points"], rtol=0,
                               atol=1e-8 * np.abs(points).max())
    # Scores of near-interpolating fits are sums of rounding noise: compared
    # to 1e-8 relative, or to the noise level of the fitted points.
    noise = 1e-14 * len(t) * np.abs(points).max() ** 2
    np.testing.assert_allclose(raw["cv_error"], orthogonal["cv_error"], rtol=1e-8, atol=noise)
    np.testing.assert_allclose(raw["aic"], orthogonal["aic"], rtol=1e-8)
    assert raw["basis"] == "raw" and raw["basis_alpha"].size == raw["basis_norm2"].size == 0
    assert raw["coeffs_x"].shape == (degree + 1,)


def test_raw_fit_far_from_zero_matches_polyfit():
    t = np.linspace(100, 110, 50)
    points = cos_sin_track(t)
    raw = trajectory.fit_poly(points, t, fixed_degree=6, basis="raw")
    expected = np.column_stack([np.polyval(np.polyfit(t, points[:, c], 6), t) for c in (0, 1)])
    np.testing.assert_allclose(raw["fitted_points"], expected, rtol=0, atol=1e-8)


@pytest.mark.parametrize("criterion", ["loocv", "aic"])
def test_raw_and_orthogonal_choose_the_same_degree(criterion):
    t = np.linspace(100, 110, 50)
    points = cos_sin_track(t)
    raw = trajectory.fit_poly(points, t, max_degree=6, criterion=criterion, basis="raw")
    orthogonal = trajectory.fit_poly(points, t, max_degree=6, criterion=criterion)
    assert raw["degree"] == orthogonal["degree"] == 6


# --- group_stats: Welch statistics do not depend on the scale of the data

G1 = np.array([[1.0], [2.0], [4.0], [7.0]])
G2 = np.array([[3.0], [5.0], [9.0]])


@pytest.mark.parametrize("scale", [1e-300, 1e-200, 1e-160, 1e-150, 1e-120, 1e-80, 1e80, 1e120,
                                   1e150, 1e160, 1e200, 1e300])
def test_welch_statistics_are_scale_invariant(scale):
    plain = modeling.group_stats(G1, G2)
    scaled = modeling.group_stats(G1 * scale, G2 * scale)
    for name in ("t", "df", "pvalue_t", "cohens_d", "pvalue_u", "U"):
        np.testing.assert_allclose(getattr(scaled, name), getattr(plain, name), rtol=1e-13,
                                   err_msg=name)
    np.testing.assert_allclose(scaled.sds / scale, plain.sds, rtol=1e-13)
    assert plain.df[0] == pytest.approx(4.032258064516129)


def test_welch_with_one_group_spread_far_beyond_the_other():
    scipy_stats = pytest.importorskip("scipy.stats")
    r = modeling.group_stats(G1 * 1e200, G2 * 1e-100)
    # Group 2's variance term vanishes beside group 1's: a one-sample t-test
    # of group 1 against group 2's mean (practically 0), with n1 - 1 df.
    t = G1.mean() / (G1.std(ddof=1) / 2.0)
    np.testing.assert_allclose(r.t, [t], rtol=1e-13)
    np.testing.assert_allclose(r.df, [3.0], rtol=1e-12)
    np.testing.assert_allclose(r.pvalue_t, [2 * scipy_stats.t.sf(t, 3)], rtol=1e-9)


# --- center_points and mean_ci: means near the overflow limit

@pytest.mark.parametrize("column", [
    [1.7e308, -1.7e308, 1.7e308],
    [1.7e308, 1.7e308, -1.0e308, 5.0],
    [-1.79e308, -1.79e308],
    [1e308] * 7 + [-1e308] * 2,
    [1e300, -1e300, 3e300, 2e300],
    [1e-300, -1e-300, 3e-300],
    [2e-310, 5e-320, -1e-315],
])
def test_means_of_finite_values_near_the_overflow_limit(column):
    x = np.array(column)[:, None]
    values = [Fraction(v) for v in column]
    exact_mean = sum(values) / len(values)
    exact = float(exact_mean)
    exact_variance = sum((v - exact_mean) ** 2 for v in values) / (len(values) - 1)
    centred = modeling.center_points(np.hstack([x, x[::-1]]))
    with np.errstate(over="ignore"):
        np.testing.assert_allclose(centred[:, 0], x[:, 0] - exact, rtol=1e-15)
    ci = modeling.mean_ci(x)
    assert ci[0, 0] == pytest.approx(exact, rel=1e-15)
    # The SD keeps its digits even where the variance overflows; the bounds
    # are infinite only where the half-width itself is beyond the largest
    # double.
    k = (exact_variance.numerator.bit_length() - exact_variance.denominator.bit_length()) // 2
    try:
        sd = math.ldexp(math.sqrt(exact_variance / Fraction(2) ** (2 * k)), k)
    except OverflowError:
        sd = math.inf
    with np.errstate(over="ignore"):
        half = t_quantile_oracle(0.975, len(column) - 1) * (sd / np.sqrt(len(column)))
        expected = np.array([exact - half, half + exact])
    np.testing.assert_allclose(ci[0, 1:], expected, rtol=1e-12)


def test_means_beyond_the_largest_double_and_nan():
    big = np.array([[1.7e308], [1.7e308]])
    assert modeling.mean_ci(big)[0, 0] == 1.7e308
    assert np.isnan(modeling.mean_ci(np.array([[np.nan], [1.7e308], [-1.7e308]]))[0, 0])
