"""Differential fuzzing: every function against an independent numpy/scipy
oracle on random data at extreme scales (1e-300 … 1e300), with ties,
subnormals and ill-conditioned t.

Data are drawn at moderate size and scaled by a power of two (exact, so the
oracle can work on the unscaled data wherever the quantity is scale
invariant or equivariant). The default profile tries a few dozen examples
per function; HYPOTHESIS_PROFILE=long tries 5,000 (well over 10^5 calls in
all), meant for the sanitizer build (scripts/sanitize.sh)."""
import math
from fractions import Fraction

import numpy as np
import numpy.polynomial.polynomial as npoly
import pytest
from hypothesis import assume, given
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

from _norv import adjacency, door, modeling, nesting, normalization, trajectory

scipy_stats = pytest.importorskip("scipy.stats")
scipy_distance = pytest.importorskip("scipy.spatial.distance")

# Powers of two from about 1e-300 to 1e300, the ends and 1 drawn often.
EXPONENTS = st.one_of(st.sampled_from([-996, -600, -300, 0, 300, 600, 990]),
                      st.integers(-996, 990))
MODERATE_EXPONENTS = st.integers(-330, 330)  # 1e-100 … 1e100
# Subnormal results: the exact functions also see data scaled this far down.
SUBNORMAL_EXPONENTS = st.one_of(EXPONENTS, st.integers(-1070, -1000))
# Ties (small integers) and ordinary magnitudes, kept above 1e-3 so that no
# scale above 2^-996 makes them subnormal (which would change the oracle).
MAGNITUDES = st.floats(1e-3, 1e3)
VALUES = st.one_of(st.integers(-3, 3).map(float), MAGNITUDES, MAGNITUDES.map(lambda v: -v))
POSITIVE = st.one_of(st.integers(0, 3).map(float), MAGNITUDES)


def arrays(shape, elements=VALUES):
    return hnp.arrays(np.float64, shape, elements=elements)


def matrices(rows=(1, 12), cols=(1, 5), elements=VALUES):
    return st.tuples(st.integers(*rows), st.integers(*cols)).flatmap(
        lambda s: arrays(s, elements))


def scaled(x, k):
    return np.ldexp(x, k)


def close(actual, expected, rtol, atol=0.0):
    np.testing.assert_allclose(actual, expected, rtol=rtol, atol=atol, equal_nan=True)


def upper_pairs(n, diagonal):
    return [(i, j) for j in range(n) for i in range(j + 1 if diagonal else j)]


# --- adjacency: exact products, sums and gathers at any scale

@given(v=arrays(st.integers(0, 30)), k=SUBNORMAL_EXPONENTS)
def test_code_connections(v, k):
    x = scaled(v, k)
    with np.errstate(all="ignore"):
        expected = [x[j] * x[i] for i, j in upper_pairs(len(x), False)]
    np.testing.assert_array_equal(adjacency.code_connections(x), np.array(expected, float))


@given(n=st.integers(1, 12), diagonal=st.booleans(), data=st.data(), k=SUBNORMAL_EXPONENTS)
def test_fold_directed_network(n, diagonal, data, k):
    assume(diagonal or n > 1)  # one code without the diagonal: no pairs, IndexError
    m = scaled(data.draw(arrays((n, n))), k)
    flat = m.ravel(order="F")
    with np.errstate(all="ignore"):
        expected = [m[i, i] if i == j else m[i, j] + m[j, i] for i, j in upper_pairs(n, diagonal)]
    np.testing.assert_array_equal(adjacency.fold_directed_network(flat, diagonal),
                                  np.array(expected, float))


@given(x=matrices(rows=(0, 9), cols=(0, 9)), full=st.booleans(), diagonal=st.booleans(),
       k=SUBNORMAL_EXPONENTS)
def test_network_to_vector(x, full, diagonal, k):
    x = scaled(x, k)
    n_rows, n_cols = x.shape
    # The upper triangle needs a square network with at least one pair
    # (Armadillo's shape errors otherwise, tested elsewhere).
    assume(full or (0 < n_rows == n_cols and (diagonal or n_cols > 1)))
    if full:
        expected = x.ravel(order="F")
    else:
        expected = np.array([x[i, j] for j in range(n_cols)
                             for i in range(min(n_rows, j + 1 if diagonal else j))], float)
    np.testing.assert_array_equal(adjacency.network_to_vector(x, full, diagonal), expected)


@given(n=st.integers(0, 80), diagonal=st.booleans(), row=st.sampled_from([-1, 0, 1]))
def test_counts_indices_and_names(n, diagonal, row):
    pairs = upper_pairs(n, diagonal)
    assert adjacency.n_connections(n, diagonal) == len(pairs)
    assert adjacency.choose_two(n) == n * (n - 1) // 2
    table = np.array(pairs, np.int64).reshape(-1, 2).T
    expected = table if row == -1 else table[row:row + 1]
    np.testing.assert_array_equal(adjacency.connection_indices(n, row, diagonal), expected)
    names = [f"c{i}" for i in range(n)]
    assert adjacency.connection_names(names, diagonal) == [f"c{i} & c{j}" for i, j in pairs]


# --- normalization: row lengths at any scale

def row_lengths(m):
    """Euclidean row lengths without overflow: scaled by each row's largest entry."""
    with np.errstate(all="ignore"):
        largest = np.max(np.abs(m), axis=1, initial=0.0)
        safe = np.where((largest > 0) & np.isfinite(largest), largest, 1.0)
        return safe * np.sqrt(np.sum((m / safe[:, None]) ** 2, axis=1))


@given(m=matrices(rows=(0, 8), cols=(1, 6)), k=EXPONENTS)
def test_normalize_and_scale_networks(m, k):
    x = scaled(m, k)
    lengths = row_lengths(m)  # of the unscaled rows: the unit vectors are the same
    usable = (lengths > 0) & np.isfinite(lengths)
    with np.errstate(all="ignore"):
        unit = np.where(usable[:, None], m / np.where(usable, lengths, 1.0)[:, None], 0.0)
    close(normalization.normalize_networks(x), unit, rtol=1e-14, atol=1e-300)
    if usable.any():
        largest = lengths[usable].max()
        close(normalization.scale_networks(x), m / largest, rtol=1e-14, atol=1e-300)


# --- modeling

@given(x=matrices(rows=(1, 15), cols=(1, 4)), k=EXPONENTS)
def test_center_points_and_mean_ci(x, k):
    points = scaled(x, k)
    n = len(x)
    means = np.array([float(sum(map(Fraction, col)) / n) for col in x.T])
    scale = np.max(np.abs(x), axis=0)
    with np.errstate(all="ignore"):
        close(np.ldexp(modeling.center_points(points), -k), x - means,
              rtol=0, atol=8 * n * 2.3e-16 * scale.max())
    ci = np.ldexp(modeling.mean_ci(points, 0.9), -k)
    close(ci[:, 0], means, rtol=0, atol=8 * n * 2.3e-16 * scale.max())
    if n > 1:
        sd = np.std(x, axis=0, ddof=1)
        half = scipy_stats.t.ppf(0.95, n - 1) * sd / math.sqrt(n)
        close(ci[:, 2] - ci[:, 0], half, rtol=1e-9, atol=1e-12 * scale.max())


@given(x=matrices(rows=(1, 40), cols=(1, 4)), k=EXPONENTS,
       factor=st.one_of(st.just(0.0), st.floats(0.25, 3)))
def test_outlier_ci(x, k, factor):
    q1, q3 = np.percentile(x, [25, 75], axis=0, method="linear")
    fence = np.ldexp(modeling.outlier_ci(scaled(x, k), factor), -k)
    close(fence[:, 1], (q3 - q1) * factor, rtol=1e-13, atol=1e-13 * np.abs(x).max() * factor)
    close(fence[:, 0], -fence[:, 1], rtol=0)


@given(g1=matrices(rows=(2, 12), cols=(1, 3)), data=st.data(), k=EXPONENTS)
def test_group_stats(g1, data, k):
    g2 = data.draw(arrays((data.draw(st.integers(2, 12)), g1.shape[1])))
    r = modeling.group_stats(scaled(g1, k), scaled(g2, k))
    for d in range(g1.shape[1]):
        x, y = g1[:, d], g2[:, d]
        # Spreads at rounding level of the means make t meaningless.
        if np.std(x) > 1e-9 * np.abs(x).max() and np.std(y) > 1e-9 * np.abs(y).max():
            welch = scipy_stats.ttest_ind(x, y, equal_var=False)
            close(r.t[d], welch.statistic, rtol=1e-9)
            close(r.pvalue_t[d], welch.pvalue, rtol=1e-8, atol=1e-15)
        u = scipy_stats.mannwhitneyu(x, y, use_continuity=True, method="asymptotic")
        assert r.U[d] == u.statistic
        # All values tied: no variance, and U is its mean, so p is 1 (scipy: NaN).
        expected_p = 1.0 if np.isnan(u.pvalue) and len(np.unique(np.r_[x, y])) == 1 else u.pvalue
        close(r.pvalue_u[d], expected_p, rtol=1e-9, atol=1e-15)
        # Even counts average the middle pair in another order than numpy.
        close(np.ldexp(r.medians[:, d], -k), [np.median(x), np.median(y)], rtol=1e-15,
              atol=2.3e-16 * max(np.abs(x).max(), np.abs(y).max()))


# --- door: pooled windows, plain loops as the oracle

def segments_strategy(n):
    return st.lists(st.integers(0, 2), min_size=n, max_size=n).map(sorted)


@given(block=matrices(rows=(1, 20), cols=(1, 6), elements=st.one_of(VALUES, st.just(np.nan))),
       size=st.integers(1, 6), mean=st.booleans(), linear=st.booleans(), data=st.data(),
       k=st.integers(-900, 900))
def test_lookback_and_ema(block, size, mean, linear, data, k):
    segments = data.draw(segments_strategy(len(block)))
    x = scaled(block, k)
    out = door.lookback_block(x, size, mean, linear, segments)
    expected = np.empty_like(x)
    for i in range(len(x)):
        start = max(i - size + 1, segments.index(segments[i]))
        window = x[start:i + 1]
        weights = np.arange(1.0, len(window) + 1) if linear else np.ones(len(window))
        present = ~np.isnan(window)
        total = np.where(present, window, 0.0).T @ weights
        if mean:
            with np.errstate(invalid="ignore", divide="ignore"):
                total = total / (present.T @ weights)
        expected[i] = total
    # Sums that cancel keep an error relative to the window's magnitude.
    magnitude = np.nanmax(np.abs(x), initial=0.0) * size * (size if linear else 1)
    close(out, expected, rtol=1e-13, atol=1e-15 * magnitude + 1e-300)
    alpha = data.draw(st.floats(1e-3, 1.0))
    ema = door.ema_block(x, alpha, segments)
    previous = x[0]
    for i in range(len(x)):
        if i > 0 and segments[i] == segments[i - 1]:
            value = np.where(np.isnan(x[i]), previous, x[i])
            previous = (1.0 - alpha) * previous + alpha * value
        else:
            previous = x[i]
        np.testing.assert_array_equal(ema[i], previous)


# --- trajectory

@given(n=st.integers(6, 40), degree=st.integers(1, 4), basis=st.sampled_from(["raw", "orthogonal"]),
       centre=st.sampled_from([0.0, 1.0, 100.0, 1e4]), width=st.sampled_from([1e-2, 1.0, 1e3]),
       data=st.data(), k=EXPONENTS)
def test_fit_poly_against_polyfit(n, degree, basis, centre, width, data, k):
    assume(centre / width <= 1e4)
    # Increasing t with gaps of at least a tenth of the even spacing.
    t = centre + width * (np.arange(n) + data.draw(arrays(n, st.floats(0, 0.9)))) / n
    points = data.draw(arrays((n, 2), st.floats(-10, 10)))
    try:
        fit = trajectory.fit_poly(scaled(points, k), t, fixed_degree=degree, basis=basis)
    except ValueError:
        assume(False)  # the orthogonal basis refuses t it cannot separate
    u = (t - t.mean()) / width  # fitted values do not depend on a shift or scale of t
    for c in (0, 1):
        expected = np.polyval(np.polyfit(u, points[:, c], degree), u)
        close(np.ldexp(fit["fitted_points"][:, c], -k), expected, rtol=0, atol=1e-7 * 10)


# Coefficients of at least 1e-3: speeds below about 1e-154 underflow (left
# for later), so the scale stays within 1e±100.
COEFFS = arrays(st.integers(0, 6), VALUES)


T_VALUES = st.one_of(st.integers(-2, 2).map(float), st.floats(1e-3, 2), st.floats(-2, -1e-3))


@given(cx=COEFFS, cy=COEFFS, t=arrays(st.integers(0, 12), T_VALUES), k=EXPONENTS)
def test_eval_curve(cx, cy, t, k):
    out = np.ldexp(trajectory.eval_curve(scaled(cx, k), scaled(cy, k), t), -k)
    for c, coeffs in enumerate((cx, cy)):
        if not len(coeffs):
            assert np.all(out[:, c] == 0.0)
            continue
        bound = npoly.polyval(np.abs(t), np.abs(coeffs))
        close(out[:, c], npoly.polyval(t, coeffs), rtol=0, atol=1e-14 * np.max(bound, initial=1e-300))


@given(cx=COEFFS, cy=COEFFS, t=arrays(st.integers(1, 8), T_VALUES), k=MODERATE_EXPONENTS)
def test_eval_derivatives(cx, cy, t, k):
    out = trajectory.eval_derivatives(scaled(cx, k), scaled(cy, k), t)
    for key, coeffs, order in [("vx", cx, 1), ("vy", cy, 1), ("ax", cx, 2), ("ay", cy, 2)]:
        derivative = npoly.polyder(coeffs, order) if len(coeffs) > order else np.zeros(1)
        bound = npoly.polyval(np.abs(t), np.abs(derivative))
        close(np.ldexp(out[key], -k), npoly.polyval(t, derivative), rtol=0,
              atol=1e-13 * np.max(bound, initial=1e-300))
    close(out["speed"], np.hypot(out["vx"], out["vy"]), rtol=1e-15)


NODES, WEIGHTS = np.polynomial.legendre.leggauss(32)


def mean_distance(a, b, lo, hi):
    t = 0.5 * (hi - lo) * NODES + 0.5 * (hi + lo)
    d = np.hypot(npoly.polyval(t, a[0]) - npoly.polyval(t - lo * 0, b[0]),
                 npoly.polyval(t, a[1]) - npoly.polyval(t, b[1]))
    return 0.5 * (hi - lo) * (d @ WEIGHTS)


@given(curves=st.lists(arrays(st.integers(1, 5), VALUES), min_size=4, max_size=4),
       lag=st.floats(0, 0.9), k=st.integers(-996, 975))  # curve values stay finite
def test_curve_distances(curves, lag, k):
    ax, ay, bx, by = (scaled(c, k) for c in curves)
    a, b = curves[:2], curves[2:]
    expected = mean_distance(a, b, 0.0, 1.0)
    close(np.ldexp(trajectory.integrated_distance(ax, ay, bx, by), -k), expected,
          rtol=1e-10, atol=1e-12)
    t = 0.5 * (1 - lag) * NODES + 0.5 * (1 + lag)
    d = np.hypot(npoly.polyval(t, a[0]) - npoly.polyval(t - lag, b[0]),
                 npoly.polyval(t, a[1]) - npoly.polyval(t - lag, b[1]))
    close(np.ldexp(trajectory.lagged_distance(ax, ay, bx, by, lag), -k),
          0.5 * (d @ WEIGHTS), rtol=1e-10, atol=1e-12)


def turn_lag_oracle(pa, pb, ta, tb, delta):
    ceiling = np.maximum.accumulate(tb) if len(tb) else tb
    total, count = 0.0, 0
    for j in range(len(pa)):
        m = np.searchsorted(ceiling, ta[j] - delta, side="right")
        if m:
            total += math.hypot(*(pa[j] - pb[m - 1]))
            count += 1
    return (total / count if count else 0.0), count


TIMES = st.one_of(st.integers(0, 20).map(float), st.floats(0, 20))


@given(na=st.integers(0, 15), nb=st.integers(0, 15), data=st.data(), k=EXPONENTS,
       max_lag=st.integers(0, 4))
def test_turn_lags(na, nb, data, k, max_lag):
    pa = data.draw(arrays((na, 2), VALUES))
    pb = data.draw(arrays((nb, 2), VALUES))
    ta, tb = data.draw(arrays(na, TIMES)), data.draw(arrays(nb, TIMES))
    sweep = trajectory.sweep_signed_turn_lags(scaled(pa, k), scaled(pb, k), ta, tb, max_lag)
    for lag, distance, count in zip(sweep["lags"], sweep["mean_distances"], sweep["valid_counts"]):
        expected, expected_count = turn_lag_oracle(pa, pb, ta, tb, lag)
        assert count == expected_count
        close(math.ldexp(distance, -k), expected, rtol=1e-12)
    one = trajectory.signed_turn_lag(scaled(pa, k), scaled(pb, k), ta, tb, 1)
    expected, expected_count = turn_lag_oracle(pa, pb, ta, tb, 1.0)
    assert one["valid_count"] == expected_count
    close(math.ldexp(one["mean_distance"], -k), expected, rtol=1e-12)


@given(x=matrices(rows=(3, 20), cols=(1, 3), elements=st.floats(-10, 10)), data=st.data(),
       k=st.integers(0, 330))
def test_dist_dist_correlation(x, data, k):
    y = data.draw(arrays(x.shape, st.floats(-10, 10)))
    dx, dy = scipy_distance.pdist(x), scipy_distance.pdist(y)
    # Below a total squared spread of 1e-12 the correlation is defined as 0.
    assume(np.var(dx) * len(dx) > 1e-6 and np.var(dy) * len(dy) > 1e-6)
    close(trajectory.dist_dist_correlation(scaled(x, k), scaled(y, k)),
          np.corrcoef(dx, dy)[0, 1], rtol=1e-9, atol=1e-12)


# --- nesting

@given(codes=matrices(rows=(0, 30), cols=(0, 6),
                      elements=st.one_of(st.sampled_from([0.0, 1.0, np.nan, -1.0, np.inf]),
                                         POSITIVE)),
       k=SUBNORMAL_EXPONENTS, threshold=st.sampled_from([0.5, 0.8, 1.0]),
       min_rows=st.integers(0, 3))
def test_nesting_candidates(codes, k, threshold, min_rows):
    with np.errstate(over="ignore"):
        x = scaled(codes, k)
    present = (np.isfinite(x) & (x > 0)).astype(np.int64)
    counts = present.T @ present
    r = nesting.nesting_candidates(x, threshold, min_rows)
    np.testing.assert_array_equal(r.cooccurrence, counts)
    n = counts.shape[0]
    same = [(i, j) for i in range(n) for j in range(i + 1, n)
            if counts[i, i] and counts[i, j] == counts[i, i] == counts[j, j]]
    np.testing.assert_array_equal(r.duplicates, np.array(same, np.int64).reshape(-1, 2))
    pairs = [(i, j) for i in range(n) for j in range(n)
             if i != j and counts[i, i] and counts[i, i] >= min_rows
             and (min(i, j), max(i, j)) not in same
             and counts[i, j] / counts[i, i] >= threshold and counts[i, j] < counts[j, j]]
    np.testing.assert_array_equal(r.pairs, np.array(pairs, np.int64).reshape(-1, 2))
