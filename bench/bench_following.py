"""trajectory: signed turn lags and distance-distance correlation."""
import numpy as np
from scipy.spatial.distance import pdist

from _norv import trajectory
from norv import trajectory as front_trajectory
from harness import Case


def numpy_lag(pts_a, pts_b, times_a, times_b, lag):
    """Partner = B's last point stamped at or before A's time - lag
    (B's times ascending)."""
    c = np.searchsorted(times_b, times_a - lag, side="right")
    paired = c > 0
    m = c[paired] - 1
    d = np.hypot(pts_a[paired, 0] - pts_b[m, 0], pts_a[paired, 1] - pts_b[m, 1])
    return (d.mean() if d.size else 0.0), int(d.size)


def numpy_sweep(pts_a, pts_b, times_a, times_b, max_lag):
    lags = np.arange(-max_lag, max_lag + 1)
    results = [numpy_lag(pts_a, pts_b, times_a, times_b, lag) for lag in lags]
    means = np.array([r[0] for r in results])
    counts = np.array([r[1] for r in results])
    usable = np.where(counts > 0, means, np.inf)
    best = int(np.argmin(usable))
    return int(lags[best]), float(usable[best]), means, counts


def tracks(n, seed):
    rng = np.random.default_rng(seed)
    turns = max(n // 3, 2)  # several points per turn
    times_a = np.sort(rng.integers(0, turns, n)).astype(float)
    times_b = np.sort(rng.integers(0, turns, n)).astype(float)
    pts_b = np.cumsum(rng.normal(size=(n, 2)), axis=0)
    pts_a = pts_b + rng.normal(scale=0.3, size=(n, 2))
    return pts_a, pts_b, times_a, times_b


def field(result, key):
    """A key of the core's dict, or the same-named attribute of the package's result."""
    return result[key] if isinstance(result, dict) else getattr(result, key)


def check_lag(ours, peer):
    np.testing.assert_allclose(field(ours, "mean_distance"), peer[0], rtol=1e-12)
    assert field(ours, "valid_count") == peer[1]


def check_sweep(ours, peer):
    assert field(ours, "best_lag") == peer[0]
    np.testing.assert_allclose(field(ours, "min_mean_distance"), peer[1], rtol=1e-12)
    np.testing.assert_allclose(field(ours, "mean_distances"), peer[2], rtol=1e-12)
    np.testing.assert_array_equal(field(ours, "valid_counts"), peer[3])


def check_close(ours, peer):
    np.testing.assert_allclose(ours, peer, rtol=1e-10)


def cases():
    for n in (100, 20_000):
        args = tracks(n, seed=n)
        yield Case("sweep_signed_turn_lags", f"{n} points, max_lag 15",
                   lambda args=args: trajectory.sweep_signed_turn_lags(*args, 15),
                   lambda args=args: numpy_sweep(*args, 15),
                   "np.searchsorted per lag", check_sweep,
                   front=lambda args=args: front_trajectory.sweep_signed_turn_lags(*args, 15))
        yield Case("signed_turn_lag", f"{n} points, lag 2",
                   lambda args=args: trajectory.signed_turn_lag(*args, 2),
                   lambda args=args: numpy_lag(*args, 2),
                   "np.searchsorted + hypot", check_lag,
                   front=lambda args=args: front_trajectory.signed_turn_lag(*args, 2))
    for n in (50, 3_000):
        rng = np.random.default_rng(n)
        X = rng.normal(size=(n, 3))
        Y = X[:, :2] + rng.normal(scale=0.5, size=(n, 2))
        yield Case("dist_dist_correlation", f"n={n}, 3 and 2 columns",
                   lambda X=X, Y=Y: trajectory.dist_dist_correlation(X, Y),
                   lambda X=X, Y=Y: np.corrcoef(pdist(X), pdist(Y))[0, 1],
                   "pdist + corrcoef", check_close,
                   front=lambda X=X, Y=Y: front_trajectory.dist_dist_correlation(X, Y))
