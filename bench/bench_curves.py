"""trajectory curves: fitting, evaluation, derivatives and distances."""
import numpy as np
import numpy.polynomial.polynomial as npoly
from scipy import integrate

from _norv import trajectory
from norv import trajectory as front_trajectory
from harness import Case


def numpy_fit(points, max_degree=3):
    """What a user writes: polyfit per degree, leverages from a QR of the
    Vandermonde matrix (the hat-matrix diagonal), LOOCV, keep the best."""
    n = len(points)
    t = np.linspace(0.0, 1.0, n)
    best = None
    for k in range(1, min(max_degree, max(n - 2, 1)) + 1):
        coef = npoly.polyfit(t, points[:, :2], k)
        vander = np.vander(t, k + 1, increasing=True)
        q, _ = np.linalg.qr(vander)
        h = np.minimum(np.einsum("ij,ij->i", q, q), 0.9999)
        residuals = points[:, :2] - vander @ coef
        cv = ((residuals / (1.0 - h)[:, None]) ** 2).sum()
        if best is None or cv < best["cv_error"]:
            best = {"degree": k, "coeffs_x": coef[:, 0], "coeffs_y": coef[:, 1], "cv_error": cv}
    return best


def field(result, key):
    """A key of the core's dict, or the same-named attribute of the package's result."""
    return result[key] if isinstance(result, dict) else getattr(result, key)


def check_fit(ours, peer):
    assert field(ours, "degree") == peer["degree"]
    for key in ("coeffs_x", "coeffs_y", "cv_error"):
        np.testing.assert_allclose(field(ours, key), peer[key], rtol=1e-6, atol=1e-9)


def numpy_points(cx, cy, t):
    return np.column_stack([npoly.polyval(t, cx), npoly.polyval(t, cy)])


def numpy_derivatives(cx, cy, t):
    vx, vy = npoly.polyval(t, npoly.polyder(cx)), npoly.polyval(t, npoly.polyder(cy))
    ax, ay = npoly.polyval(t, npoly.polyder(cx, 2)), npoly.polyval(t, npoly.polyder(cy, 2))
    speed = np.sqrt(vx * vx + vy * vy)
    cross = vx * ay - vy * ax
    s3 = speed ** 3
    with np.errstate(divide="ignore", invalid="ignore"):
        curvature = np.where(s3 > 1e-12, cross / s3, 0.0)
    return {"t": t.copy(), "vx": vx, "vy": vy, "speed": speed, "ax": ax, "ay": ay,
            "heading_rate": cross, "curvature": curvature}


def check_close(ours, peer):
    if isinstance(peer, dict):
        assert list(getattr(ours, "_fields", ours)) == list(peer)
        for key in peer:
            np.testing.assert_allclose(field(ours, key), peer[key], rtol=1e-10, atol=1e-10)
    else:
        np.testing.assert_allclose(ours, peer, rtol=1e-10, atol=1e-12)


def quad_integrated(ax, ay, bx, by, t_start, t_end):
    def f(t):
        return np.hypot(npoly.polyval(t, ax) - npoly.polyval(t, bx),
                        npoly.polyval(t, ay) - npoly.polyval(t, by))
    return integrate.quad(f, t_start, t_end)[0]


def quad_lagged(fx, fy, lx, ly, lag):
    def f(t):
        return np.hypot(npoly.polyval(t, fx) - npoly.polyval(t - lag, lx),
                        npoly.polyval(t, fy) - npoly.polyval(t - lag, ly))
    return integrate.quad(f, lag, 1.0)[0] / (1.0 - lag)


def cases():
    rng = np.random.default_rng(0)
    for n in (20, 2000):
        t = np.linspace(0.0, 1.0, n)
        points = np.column_stack([np.sin(3 * t), t ** 2]) + rng.normal(0, 0.05, (n, 2))
        yield Case("fit_poly", f"n={n}, degrees 1-3",
                   lambda p=points: trajectory.fit_poly(p),
                   lambda p=points: numpy_fit(p), "polyfit + QR leverages, per degree",
                   check_fit,
                   front=lambda p=points: front_trajectory.fit_poly(p))

    cx, cy = np.array([0.2, 1.5, -2.0, 0.7]), np.array([-0.3, 0.4, 1.1, -0.6])
    for m in (1_000, 200_000, 1_000_000):
        t = np.linspace(-0.5, 1.5, m)
        yield Case("eval_curve", f"cubic, m={m:,}", lambda t=t: trajectory.eval_curve(cx, cy, t),
                   lambda t=t: numpy_points(cx, cy, t), "polyval x2 + column_stack",
                   check_close,
                   front=lambda t=t: front_trajectory.eval_curve(cx, cy, t))
        yield Case("eval_derivatives", f"cubic, m={m:,}",
                   lambda t=t: trajectory.eval_derivatives(cx, cy, t),
                   lambda t=t: numpy_derivatives(cx, cy, t), "polyder + polyval + numpy",
                   check_close,
                   front=lambda t=t: front_trajectory.eval_derivatives(cx, cy, t))

    # Curves that stay apart, so quad needs no subdivision near a zero.
    ax, ay = np.array([0.0, 1.0, -0.5, 0.2]), np.array([1.0, 0.3])
    bx, by = np.array([2.0, -0.4, 0.1]), np.array([-1.0, 0.0, 0.5, -0.25])
    for label, (t0, t1) in (("[0, 1]", (0.0, 1.0)), ("[-3, 5]", (-3.0, 5.0))):
        yield Case("integrated_distance", f"cubics on {label}",
                   lambda t0=t0, t1=t1: trajectory.integrated_distance(ax, ay, bx, by, t0, t1),
                   lambda t0=t0, t1=t1: quad_integrated(ax, ay, bx, by, t0, t1),
                   "scipy.integrate.quad", check_close,
                   front=lambda t0=t0, t1=t1: front_trajectory.integrated_distance(ax, ay, bx, by, t0, t1))
    for lag in (0.0, 0.4):
        yield Case("lagged_distance", f"cubics, lag={lag}",
                   lambda lag=lag: trajectory.lagged_distance(ax, ay, bx, by, lag),
                   lambda lag=lag: quad_lagged(ax, ay, bx, by, lag),
                   "scipy.integrate.quad", check_close,
                   front=lambda lag=lag: front_trajectory.lagged_distance(ax, ay, bx, by, lag))
