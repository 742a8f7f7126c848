"""trajectory.integrated_distance and lagged_distance: the 32-point
Gauss-Legendre rule against numpy's, and the integrals against scipy.quad."""
import subprocess
import sys
import textwrap
from math import comb

import numpy as np
import numpy.polynomial.polynomial as npoly
import pytest
from scipy import integrate

from _norv import trajectory


def a(*values):
    return np.array(values, dtype=float)


ORIGIN = (a(0.0), a(0.0))
THREE_FOUR = (a(3.0), a(4.0))


def distance_between(ax, ay, bx, by):
    return lambda t, s=None: np.hypot(npoly.polyval(t, ax) - npoly.polyval(t if s is None else s, bx),
                                      npoly.polyval(t, ay) - npoly.polyval(t if s is None else s, by))


@pytest.fixture
def curves():
    # Two curves that never meet on the intervals used, so |A - B| is smooth
    # and quad converges to full precision.
    ax, ay = a(0.0, 1.0, -0.5, 0.2), a(1.0, 0.3)
    bx, by = a(2.0, -0.4, 0.1), a(-1.0, 0.0, 0.5, -0.25, 0.05)
    return ax, ay, bx, by


def test_rule_is_numpys_leggauss(curves):
    # The same weighted sum with numpy's nodes and weights: any difference in
    # the rule would show well above rounding.
    nodes, weights = np.polynomial.legendre.leggauss(32)
    f = distance_between(*curves)
    for t_start, t_end in [(0.0, 1.0), (-1.5, 2.5), (3.0, 3.1)]:
        half, mid = (t_end - t_start) / 2, (t_end + t_start) / 2
        expected = half * np.sum(f(half * nodes + mid) * weights)
        got = trajectory.integrated_distance(*curves, t_start, t_end)
        np.testing.assert_allclose(got, expected, rtol=1e-14)


@pytest.mark.parametrize("degree", [0, 1, 10, 31, 62, 63])
def test_rule_integrates_polynomials_up_to_degree_63_exactly(degree):
    # |(1 + t)^degree - 0| on [-1, 1] is the polynomial itself: 2^(d+1)/(d+1).
    coeffs = np.array([comb(degree, k) for k in range(degree + 1)], dtype=float)
    got = trajectory.integrated_distance(coeffs, a(), a(), a(), -1.0, 1.0)
    np.testing.assert_allclose(got, 2.0 ** (degree + 1) / (degree + 1), rtol=1e-13)


@pytest.mark.parametrize("t_start, t_end", [(0.0, 1.0), (-2.0, 0.5), (0.25, 4.0)])
def test_integrated_distance_matches_quad(curves, t_start, t_end):
    f = distance_between(*curves)
    expected, _ = integrate.quad(f, t_start, t_end, epsabs=0, epsrel=1e-13, limit=200)
    np.testing.assert_allclose(trajectory.integrated_distance(*curves, t_start, t_end),
                               expected, rtol=1e-12)


@pytest.mark.parametrize("lag", [0.0, 0.1, 0.45, 0.9, 0.998])
def test_lagged_distance_matches_quad(curves, lag):
    f = distance_between(*curves)
    integral, _ = integrate.quad(lambda t: f(t, t - lag), lag, 1.0, epsabs=0, epsrel=1e-13)
    np.testing.assert_allclose(trajectory.lagged_distance(*curves, lag),
                               integral / (1.0 - lag), rtol=1e-12)


def test_constant_curves():
    np.testing.assert_allclose(trajectory.integrated_distance(*ORIGIN, *THREE_FOUR), 5.0,
                               rtol=1e-14)
    np.testing.assert_allclose(trajectory.integrated_distance(*ORIGIN, *THREE_FOUR, 0.0, 2.0),
                               10.0, rtol=1e-14)
    for lag in (0.0, 0.3, 0.998):
        np.testing.assert_allclose(trajectory.lagged_distance(*ORIGIN, *THREE_FOUR, lag), 5.0,
                                   rtol=1e-14)


def test_identical_curves_and_a_shifted_leader_are_at_distance_zero(curves):
    ax, ay, _, _ = curves
    assert trajectory.integrated_distance(ax, ay, ax, ay, -3.0, 2.0) == 0.0
    # The follower is where the leader was a quarter earlier.
    follower, leader = a(-0.25, 1.0), a(0.0, 1.0)
    assert abs(trajectory.lagged_distance(follower, a(), leader, a(), 0.25)) < 1e-15


@pytest.mark.parametrize("t_start, t_end", [(1.0, 1.0), (2.0, 1.0), (0.0, -np.inf)])
def test_empty_or_reversed_interval_is_zero(curves, t_start, t_end):
    assert trajectory.integrated_distance(*curves, t_start, t_end) == 0.0


@pytest.mark.parametrize("t_start, t_end", [(np.nan, 1.0), (0.0, np.nan)])
def test_nan_bound_gives_nan(curves, t_start, t_end):
    assert np.isnan(trajectory.integrated_distance(*curves, t_start, t_end))


@pytest.mark.parametrize("lag", [-0.1, -1e-300, 0.999, 1.0, 5.0, np.nan, np.inf])
def test_lag_outside_zero_to_0999_gives_zero(curves, lag):
    assert trajectory.lagged_distance(*curves, lag) == 0.0


def test_lag_zero_is_the_integrated_distance(curves):
    assert trajectory.lagged_distance(*curves) == trajectory.integrated_distance(*curves)


def test_empty_and_unequal_coefficient_vectors():
    # Empty is the zero polynomial: |(t, 0)| over [0, 2] is 2.
    np.testing.assert_allclose(trajectory.integrated_distance(a(0, 1), a(), a(), a(), 0.0, 2.0),
                               2.0, rtol=1e-14)
    assert trajectory.integrated_distance(a(), a(), a(), a()) == 0.0
    assert trajectory.lagged_distance(a(), a(), a(), a(), 0.5) == 0.0


def test_defaults_and_no_docstrings():
    for function in (trajectory.integrated_distance, trajectory.lagged_distance):
        assert "\n" not in function.__doc__
    assert "t_start: float = 0.0, t_end: float = 1.0) -> float" in \
        trajectory.integrated_distance.__doc__
    assert "lag: float = 0.0) -> float" in trajectory.lagged_distance.__doc__


def test_first_calls_from_eight_threads_build_the_rule_once():
    # A fresh interpreter, so the rule does not exist yet when the threads start.
    script = textwrap.dedent("""
        import threading
        import numpy as np
        from _norv import trajectory

        zero, three, four = np.array([0.0]), np.array([3.0]), np.array([4.0])
        barrier = threading.Barrier(8)
        results = [None] * 8

        def first_call(i):
            barrier.wait()
            if i % 2:
                results[i] = trajectory.integrated_distance(zero, zero, three, four)
            else:
                results[i] = trajectory.lagged_distance(zero, zero, three, four, 0.0)

        threads = [threading.Thread(target=first_call, args=(i,)) for i in range(8)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        later = trajectory.integrated_distance(zero, zero, three, four)
        print(repr(later), all(r == later for r in results), abs(later - 5.0) < 1e-14)
    """)
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                         timeout=60)
    assert run.returncode == 0, run.stderr
    assert run.stdout.split()[1:] == ["True", "True"], run.stdout
