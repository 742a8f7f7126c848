"""Properties of curve fitting, evaluation, distances, turn lags and the
distance correlation on random input: shapes, key orders, the documented
exceptions only, bitwise agreement with the evaluation rules where they fix
the arithmetic, and the identities between the functions."""
import math

import numpy as np
import pytest
from hypothesis import assume, given
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

import _norv
from helpers.turn_lag_reference import scan_pairing


def function(name):
    return getattr(_norv.trajectory, name)


SPECIAL = st.sampled_from([0.0, -0.0, 1.0, -1.0, 0.5, math.nan, math.inf, -math.inf, 5e-324,
                           1e-300, 1e300, 1.7976931348623157e308])
ANY = st.one_of(SPECIAL, st.integers(-3, 3).map(float),
                st.floats(allow_nan=True, allow_infinity=True, allow_subnormal=True))
MODERATE = st.one_of(st.integers(-3, 3).map(float), st.floats(-100, 100))
# Times with repeats (small integers) and the occasional NaN or infinity.
TIMES = st.one_of(st.integers(-2, 6).map(float), st.floats(-10, 10),
                  st.sampled_from([math.nan, math.inf, -math.inf, -0.0]))


def vectors(elements=ANY, max_side=6, min_side=0):
    return hnp.arrays(np.float64, st.integers(min_side, max_side), elements=elements)


def matrices(elements=ANY, rows=st.integers(0, 8), cols=st.integers(0, 3)):
    return st.tuples(rows, cols).flatmap(lambda s: hnp.arrays(np.float64, s, elements=elements))


def same(a, b):
    """Bitwise-equal values, NaN equal to NaN, signed zeros distinguished."""
    a, b = np.asarray(a, dtype=np.float64), np.asarray(b, dtype=np.float64)
    return a.shape == b.shape and bool(np.all((a == b) & (np.signbit(a) == np.signbit(b))
                                              | (np.isnan(a) & np.isnan(b))))


# The evaluation rules, term by term from the lowest power, as the module
# evaluates them.
def poly_value(c, t):
    total, p = 0.0, 1.0
    for ci in c:
        total = total + ci * p
        p = p * t
    return total


def poly_first_derivative(c, t):
    total, p = 0.0, 1.0
    for i in range(1, len(c)):
        total = total + (float(i) * c[i]) * p
        p = p * t
    return total


def poly_second_derivative(c, t):
    total, p = 0.0, 1.0
    for i in range(2, len(c)):
        total = total + (float(i * (i - 1)) * c[i]) * p
        p = p * t
    return total


# -- evaluation --------------------------------------------------------------

# Up to 20 values of t: evaluation runs in blocks of 8, with a partial tail.
@given(cx=vectors(), cy=vectors(), t=vectors(max_side=20))
def test_eval_curve_follows_the_evaluation_rule(cx, cy, t):
    eval_curve = function("eval_curve")
    out = eval_curve(cx, cy, t)
    assert out.dtype == np.float64 and out.shape == (len(t), 2)
    with np.errstate(all="ignore"):
        expected = [[poly_value(cx.tolist(), x), poly_value(cy.tolist(), x)] for x in t.tolist()]
    assert same(out, np.array(expected).reshape(len(t), 2))


KEYS = ["t", "vx", "vy", "speed", "ax", "ay", "heading_rate", "curvature"]


@given(cx=vectors(), cy=vectors(), t=vectors(max_side=20))
def test_eval_derivatives_follows_the_evaluation_rule(cx, cy, t):
    eval_derivatives = function("eval_derivatives")
    out = eval_derivatives(cx, cy, t)
    assert list(out) == KEYS
    for key in KEYS:
        assert out[key].dtype == np.float64 and out[key].shape == (len(t),), key
    assert same(out["t"], t)
    for i, tau in enumerate(t.tolist()):
        vx = poly_first_derivative(cx.tolist(), tau)
        vy = poly_first_derivative(cy.tolist(), tau)
        ax = poly_second_derivative(cx.tolist(), tau)
        ay = poly_second_derivative(cy.tolist(), tau)
        speed = math.sqrt(vx * vx + vy * vy) if not math.isnan(vx * vx + vy * vy) else math.nan
        cross = vx * ay - vy * ax
        s3 = (speed * speed) * speed
        curvature = cross / s3 if s3 > 1e-12 else 0.0
        got = [out[k][i] for k in KEYS[1:]]
        assert same(got, [vx, vy, speed, ax, ay, cross, curvature]), (i, tau)


@given(cx=vectors(MODERATE, max_side=2), cy=vectors(MODERATE, max_side=2),
       t=vectors(MODERATE, max_side=8))
def test_straight_lines_have_no_acceleration(cx, cy, t):
    out = function("eval_derivatives")(cx, cy, t)
    for key in ("ax", "ay", "heading_rate", "curvature"):
        assert not out[key].any(), key


# -- fitting -----------------------------------------------------------------

FIT_OPTIONS = st.fixed_dictionaries({
    "max_degree": st.integers(-1, 6),
    "fixed_degree": st.one_of(st.just(0), st.integers(-2, 9)),
    "criterion": st.sampled_from(["loocv", "aic", "AIC", ""]),
    "basis": st.sampled_from(["orthogonal", "raw", "Raw"]),
})
FIT_KEYS = ["degree", "coeffs_x", "coeffs_y", "basis", "basis_alpha", "basis_norm2",
            "cv_error", "aic", "t", "fitted_points"]


@given(data=st.data(), points=matrices(rows=st.integers(0, 9), cols=st.integers(0, 3)),
       options=FIT_OPTIONS)
def test_fit_poly_shapes_and_failures(data, points, options):
    fit_poly = function("fit_poly")
    n = len(points)
    t = data.draw(st.one_of(st.none(), vectors(TIMES, max_side=n + 1),
                            hnp.arrays(np.float64, n, elements=TIMES)))
    try:
        fit = fit_poly(points, t, **options)
    except ValueError as e:
        message = str(e)
        if n < 2 or points.shape[1] < 2:
            assert message == "fit_poly_loocv2d requires at least 2 points and 2 columns."
        elif options["fixed_degree"] > n - 1:
            assert "fixed_degree" in message and str(n - 1) in message
        else:
            assert message in ("basis must be 'orthogonal' or 'raw'.",
                               "orthogonal polynomial degree must be less than number of "
                               "unique time points.")
        return
    except RuntimeError as e:
        assert str(e) in ("unique(): detected NaN", "pinv(): svd failed")
        return
    assert list(fit) == FIT_KEYS
    k = fit["degree"]
    assert type(k) is int and type(fit["basis"]) is str
    assert type(fit["cv_error"]) is float and type(fit["aic"]) is float
    automatic = options["fixed_degree"] <= 0
    if automatic and options["max_degree"] < 1:
        # No degree examined: the initial record.
        assert (k, fit["basis"], fit["cv_error"], fit["aic"]) == (1, "orthogonal", 0.0, 0.0)
        assert fit["fitted_points"].shape == (0, 0)
        assert all(fit[key].shape == (0,) for key in
                   ("coeffs_x", "coeffs_y", "basis_alpha", "basis_norm2", "t"))
        return
    if automatic:
        assert 1 <= k <= min(options["max_degree"], max(n - 2, 1))
    else:
        assert k == options["fixed_degree"]
    assert fit["basis"] == options["basis"]
    assert fit["coeffs_x"].shape == fit["coeffs_y"].shape == (k + 1,)
    raw = options["basis"] == "raw"
    assert fit["basis_alpha"].shape == ((0,) if raw else (k,))
    assert fit["basis_norm2"].shape == ((0,) if raw else (k + 2,))
    assert fit["t"].shape == (n,) and fit["fitted_points"].shape == (n, 2)
    if t is None or len(t) != n:
        assert same(fit["t"], np.linspace(0.0, 1.0, n))
    else:
        assert same(fit["t"], t)


@given(data=st.data(), n=st.integers(2, 12), degree=st.integers(0, 3),
       basis=st.sampled_from(["orthogonal", "raw"]), criterion=st.sampled_from(["loocv", "aic"]))
def test_fit_poly_coefficients_evaluate_to_the_fitted_points(data, n, degree, basis, criterion):
    fit_poly, eval_curve = function("fit_poly"), function("eval_curve")
    points = data.draw(hnp.arrays(np.float64, (n, 2), elements=MODERATE))
    t = np.sort(data.draw(hnp.arrays(np.float64, n, elements=st.floats(0, 4), unique=True)))
    assume(np.min(np.diff(t)) > 1e-3)  # distinct enough for the absolute rank threshold
    fit = fit_poly(points, t, max_degree=3, fixed_degree=min(degree, n - 1),
                   criterion=criterion, basis=basis)
    scale = 1.0 + np.max(np.abs(points))
    np.testing.assert_allclose(eval_curve(fit["coeffs_x"], fit["coeffs_y"], fit["t"]),
                               fit["fitted_points"], rtol=0, atol=1e-7 * scale)


@given(data=st.data(), n=st.integers(3, 12), degree=st.integers(1, 3))
def test_fit_poly_bases_agree(data, n, degree):
    fit_poly = function("fit_poly")
    points = data.draw(hnp.arrays(np.float64, (n, 2), elements=MODERATE))
    degree = min(degree, n - 1)
    orthogonal = fit_poly(points, None, fixed_degree=degree, basis="orthogonal")
    raw = fit_poly(points, None, fixed_degree=degree, basis="raw")
    scale = 1.0 + np.max(np.abs(points))
    np.testing.assert_allclose(orthogonal["fitted_points"], raw["fitted_points"],
                               rtol=0, atol=1e-8 * scale)
    np.testing.assert_allclose(orthogonal["coeffs_x"], raw["coeffs_x"], rtol=0,
                               atol=1e-6 * scale)


# -- distances ---------------------------------------------------------------

BOUNDS = st.one_of(st.floats(-5, 5), st.sampled_from([0.0, 1.0, math.nan, math.inf, -math.inf]))


@given(a=st.tuples(vectors(), vectors()), b=st.tuples(vectors(), vectors()),
       start=BOUNDS, end=BOUNDS)
def test_integrated_distance_is_symmetric_and_never_negative(a, b, start, end):
    integrated_distance = function("integrated_distance")
    d = integrated_distance(*a, *b, start, end)
    assert type(d) is float
    assert same(d, integrated_distance(*b, *a, start, end))
    if start >= end:
        assert d == 0.0
    elif math.isnan(start) or math.isnan(end):
        assert math.isnan(d)
    else:
        assert math.isnan(d) or d >= 0.0


@given(a=st.tuples(vectors(MODERATE), vectors(MODERATE)), start=st.floats(-5, 5),
       end=st.floats(-5, 5))
def test_a_curve_is_at_distance_zero_from_itself(a, start, end):
    assert function("integrated_distance")(*a, *a, start, end) == 0.0


@given(a=st.tuples(vectors(MODERATE), vectors(MODERATE)),
       b=st.tuples(vectors(MODERATE), vectors(MODERATE)),
       c=st.tuples(vectors(MODERATE), vectors(MODERATE)), start=st.floats(-2, 2),
       width=st.floats(0, 3))
def test_integrated_distance_obeys_the_triangle_inequality(a, b, c, start, width):
    integrated_distance = function("integrated_distance")
    end = start + width
    ab = integrated_distance(*a, *b, start, end)
    bc = integrated_distance(*b, *c, start, end)
    ac = integrated_distance(*a, *c, start, end)
    assert ac <= (ab + bc) * (1 + 1e-12) + 1e-300


LAGS = st.one_of(st.floats(-1, 2), st.sampled_from([0.0, -0.0, 0.999, 0.9989999, 1.0,
                                                     math.nan, math.inf, -math.inf]))


@given(fol=st.tuples(vectors(), vectors()), ldr=st.tuples(vectors(), vectors()), lag=LAGS)
def test_lagged_distance_range_and_lag_zero(fol, ldr, lag):
    lagged_distance = function("lagged_distance")
    d = lagged_distance(*fol, *ldr, lag)
    assert type(d) is float
    if math.isnan(lag) or not 0 <= lag < 0.999:
        assert d == 0.0
    else:
        assert math.isnan(d) or d >= 0.0
    if lag == 0:
        assert same(d, function("integrated_distance")(*fol, *ldr, 0.0, 1.0))


# -- turn lags ---------------------------------------------------------------

def tracks(cols=st.just(2)):
    # Unsorted, repeated and NaN times are all allowed; B's rule is a scan
    # from the start that stops at the first time above the target.
    # Up to 30 points: long enough for B's times to be searched, not walked.
    return st.tuples(st.integers(0, 30), st.integers(0, 30), cols, cols).flatmap(
        lambda s: st.tuples(hnp.arrays(np.float64, (s[0], s[2]), elements=ANY),
                            hnp.arrays(np.float64, (s[1], s[3]), elements=ANY),
                            hnp.arrays(np.float64, s[0], elements=TIMES),
                            hnp.arrays(np.float64, s[1], elements=TIMES)))


def sorted_times(track):
    a, b, ta, tb = track
    return a, b, ta, np.sort(tb)


@given(track=st.one_of(tracks(), tracks().map(sorted_times)),
       lag=st.one_of(st.integers(-4, 4), st.sampled_from([-(2**31), 2**31 - 1])))
def test_signed_turn_lag_matches_a_direct_scan(track, lag):
    signed_turn_lag = function("signed_turn_lag")
    out = signed_turn_lag(*track, lag)
    assert list(out) == ["mean_distance", "valid_count"]
    assert type(out["mean_distance"]) is float and type(out["valid_count"]) is int
    with np.errstate(all="ignore"):
        count, mean = scan_pairing(*track, lag)
    assert out["valid_count"] == count
    assert same(out["mean_distance"], mean)


@given(track=st.one_of(tracks(), tracks().map(sorted_times)), max_lag=st.integers(-2, 4))
def test_sweep_reports_every_lag_and_the_first_smallest(track, max_lag):
    sweep = function("sweep_signed_turn_lags")
    out = sweep(*track, max_lag)
    assert list(out) == ["best_lag", "min_mean_distance", "lags", "mean_distances",
                         "valid_counts"]
    m = max_lag if max_lag > 0 else 1
    lags = np.arange(-m, m + 1, dtype=np.float64)
    for key in ("lags", "mean_distances", "valid_counts"):
        assert out[key].dtype == np.float64 and out[key].shape == (2 * m + 1,)
    assert same(out["lags"], lags)
    best_lag, best = 0, math.inf
    for i, lag in enumerate(range(-m, m + 1)):
        with np.errstate(all="ignore"):
            count, mean = scan_pairing(*track, lag)
        assert out["valid_counts"][i] == count and same(out["mean_distances"][i], mean)
        if count > 0 and mean < best:
            best_lag, best = lag, mean
    assert out["best_lag"] == best_lag and type(out["best_lag"]) is int
    assert same(out["min_mean_distance"], best if best != math.inf else 0.0)


@given(track=tracks(cols=st.integers(0, 3)), lag=st.integers(-3, 3), short=st.booleans())
def test_turn_lags_reject_only_what_cannot_be_read(track, lag, short):
    signed_turn_lag = function("signed_turn_lag")
    a, b, ta, tb = track
    if short:
        which = "times_a" if len(ta) else "times_b"
        if len(ta):
            ta = ta[:-1]
        elif len(tb):
            tb = tb[:-1]
        else:
            which = None
        if which is not None:
            with pytest.raises(ValueError, match=which):
                signed_turn_lag(a, b, ta, tb, lag)
            return
    narrow = a.shape[1] < 2 or b.shape[1] < 2
    padded = [np.pad(x, ((0, 0), (0, max(0, 2 - x.shape[1])))) for x in (a, b)]
    with np.errstate(all="ignore"):
        count, _ = scan_pairing(*padded, ta, tb, lag)
    if narrow and count:
        with pytest.raises(IndexError, match=r"^Mat::operator\(\): index out of bounds$"):
            signed_turn_lag(a, b, ta, tb, lag)
    else:
        assert signed_turn_lag(a, b, ta, tb, lag)["valid_count"] == count


# -- distance correlation ----------------------------------------------------

def spread(x):
    """Sum of squared deviations of the pairwise distances."""
    with np.errstate(all="ignore"):
        d = np.sqrt(((x[:, None] - x[None]) ** 2).sum(-1))[np.triu_indices(len(x), 1)]
        return ((d - d.mean()) ** 2).sum()


# Up to 12 rows: 66 pairs, past the length where dot products change method.
@given(x=matrices(rows=st.integers(0, 12), cols=st.integers(0, 4)),
       y=matrices(rows=st.integers(0, 12), cols=st.integers(0, 4)))
def test_dist_dist_correlation_is_symmetric_and_bounded(x, y):
    correlation = function("dist_dist_correlation")
    r = correlation(x, y)
    assert type(r) is float
    assert same(r, correlation(y, x))
    if len(x) != len(y) or len(x) < 3:
        assert r == 0.0
    elif np.isnan(x).any() or np.isnan(y).any():
        # NaN fails the 1e-12 test, so a configuration without spread on
        # the other side still gives 0.0.
        spreads = [spread(x), spread(y)]
        assert (r == 0.0) if any(s <= 1e-12 for s in spreads) else math.isnan(r)
    else:
        assert math.isnan(r) or abs(r) <= 1 + 1e-12


@given(x=matrices(MODERATE, rows=st.integers(3, 8), cols=st.integers(1, 4)),
       shift=st.floats(-100, 100), angle=st.floats(0, 2 * math.pi))
def test_a_moved_copy_correlates_perfectly(x, shift, angle):
    correlation = function("dist_dist_correlation")
    plane = np.pad(x, ((0, 0), (0, max(0, 2 - x.shape[1]))))[:, :2]
    rotation = np.array([[math.cos(angle), -math.sin(angle)], [math.sin(angle), math.cos(angle)]])
    moved = plane @ rotation.T + shift
    assume(spread(plane) > 1e-6)
    assert correlation(plane, moved) == pytest.approx(1.0, abs=1e-9)
