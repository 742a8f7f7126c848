"""trajectory.eval_curve and eval_derivatives against numpy's polynomials."""
import numpy as np
import numpy.polynomial.polynomial as npoly
import pytest

from _norv import trajectory

KEYS = ["t", "vx", "vy", "speed", "ax", "ay", "heading_rate", "curvature"]


def a(*values):
    return np.array(values, dtype=float)


@pytest.fixture
def curve():
    rng = np.random.default_rng(21)
    # Different lengths on purpose; t beyond the fitted [0, 1] is not clipped.
    return rng.normal(size=5), rng.normal(size=3), np.sort(rng.uniform(-2.0, 3.0, 517))


def test_eval_curve_matches_polyval(curve):
    cx, cy, t = curve
    points = trajectory.eval_curve(cx, cy, t)
    assert points.shape == (t.size, 2) and points.dtype == np.float64
    np.testing.assert_allclose(points[:, 0], npoly.polyval(t, cx), rtol=1e-13, atol=1e-13)
    np.testing.assert_allclose(points[:, 1], npoly.polyval(t, cy), rtol=1e-13, atol=1e-13)


def test_eval_derivatives_match_polyder(curve):
    cx, cy, t = curve
    d = trajectory.eval_derivatives(cx, cy, t)
    assert list(d) == KEYS
    vx, vy = npoly.polyval(t, npoly.polyder(cx)), npoly.polyval(t, npoly.polyder(cy))
    ax, ay = npoly.polyval(t, npoly.polyder(cx, 2)), npoly.polyval(t, npoly.polyder(cy, 2))
    speed = np.hypot(vx, vy)
    cross = vx * ay - vy * ax
    expected = {"t": t, "vx": vx, "vy": vy, "speed": speed, "ax": ax, "ay": ay,
                "heading_rate": cross, "curvature": cross / speed ** 3}
    for key in KEYS:
        assert d[key].shape == t.shape and d[key].dtype == np.float64, key
        np.testing.assert_allclose(d[key], expected[key], rtol=1e-11, atol=1e-11, err_msg=key)
    np.testing.assert_array_equal(d["t"], t)


@pytest.mark.parametrize("cx, cy, t, expected", [
    # Unit circle near t = 0, counter-clockwise.
    (a(1, 0, -0.5), a(0, 1), 0.0,
     dict(vx=0, vy=1, speed=1, ax=-1, ay=0, heading_rate=1, curvature=1)),
    # Twice as fast: the cross product scales with the cube of the rate, curvature not.
    (a(1, 0, -2), a(0, 2), 0.0,
     dict(vx=0, vy=2, speed=2, ax=-4, ay=0, heading_rate=8, curvature=1)),
    (a(0, 1), a(0, 2), 0.7,
     dict(vx=1, vy=2, speed=np.sqrt(5), ax=0, ay=0, heading_rate=0, curvature=0)),
    (a(3.0), a(-1.0), 0.2,
     dict(vx=0, vy=0, speed=0, ax=0, ay=0, heading_rate=0, curvature=0)),
    # speed³ is exactly 1e-12 here, which is not above the threshold.
    (a(0, 0, 1), a(0, 1e-4), 0.0,
     dict(vx=0, vy=1e-4, ax=2, ay=0, heading_rate=-2e-4, curvature=0)),
    (a(0, 0, 1), a(0, 2e-4), 0.0,
     dict(vx=0, vy=2e-4, ax=2, ay=0, heading_rate=-4e-4, curvature=-5e7)),
], ids=["circle", "circle-fast", "line", "constant", "speed-at-threshold", "clockwise"])
def test_derivative_cases(cx, cy, t, expected):
    d = trajectory.eval_derivatives(cx, cy, a(t))
    for key, value in expected.items():
        np.testing.assert_allclose(d[key][0], value, rtol=1e-12, atol=1e-300, err_msg=key)


def test_empty_inputs():
    assert trajectory.eval_curve(a(1, 2), a(3), a()).shape == (0, 2)
    d = trajectory.eval_derivatives(a(1, 2), a(3), a())
    assert list(d) == KEYS and all(v.shape == (0,) for v in d.values())
    t = np.linspace(-1, 1, 5)
    points = trajectory.eval_curve(a(), a(0, 1), t)
    np.testing.assert_array_equal(points[:, 0], 0.0)
    np.testing.assert_array_equal(points[:, 1], t)
    d = trajectory.eval_derivatives(a(), a(0, 1), t)
    np.testing.assert_array_equal(d["vx"], 0.0)
    np.testing.assert_array_equal(d["ax"], 0.0)
    np.testing.assert_array_equal(d["vy"], 1.0)


def test_terms_add_from_the_lowest_power():
    # 1 + 1e16 loses the 1 before the large terms cancel; Horner would give 1.
    assert trajectory.eval_curve(a(1, 1e16, -1e16), a(), a(1.0))[0, 0] == 0.0


def test_non_finite_values_propagate_except_into_curvature():
    t = a(np.nan, np.inf, 0.5)
    points = trajectory.eval_curve(a(4.5), a(1, 1), t)
    np.testing.assert_array_equal(points[:, 0], 4.5)  # a constant never meets t
    assert np.isnan(points[0, 1]) and points[1, 1] == np.inf
    d = trajectory.eval_derivatives(a(0, 1, 1), a(0, 2), t)
    assert np.isnan(d["vx"][0]) and np.isnan(d["speed"][0])
    assert d["curvature"][0] == 0.0  # a NaN speed³ fails the threshold test
    # At t = inf: cross = inf·0 − 2·2 is NaN, speed³ = inf passes, NaN / inf.
    assert np.isnan(d["heading_rate"][1]) and np.isnan(d["curvature"][1])


def test_fitted_curve_reproduces_fitted_points():
    rng = np.random.default_rng(5)
    points = rng.normal(size=(30, 2)).cumsum(axis=0)
    fit = trajectory.fit_poly(points)
    np.testing.assert_allclose(trajectory.eval_curve(fit["coeffs_x"], fit["coeffs_y"], fit["t"]),
                               fit["fitted_points"], rtol=1e-10, atol=1e-10)


def test_no_docstrings():
    for function in (trajectory.eval_curve, trajectory.eval_derivatives):
        assert "\n" not in function.__doc__
    assert trajectory.eval_derivatives.__doc__.startswith(
        "eval_derivatives(coeffs_x: ndarray[dtype=float64, shape=(*)")
