"""signed_turn_lag and sweep_signed_turn_lags against a direct scan of B's
times for every point of A."""
import math

import numpy as np
import pytest

from _norv import trajectory
from helpers.turn_lag_reference import scan_pairing

INT32_MIN, INT32_MAX = -2**31, 2**31 - 1


def scan_sweep(pts_a, pts_b, times_a, times_b, max_lag):
    m = max_lag if max_lag > 0 else 1
    best_lag, best = 0, math.inf
    lags, means, counts = [], [], []
    for lag in range(-m, m + 1):
        count, mean = scan_pairing(pts_a, pts_b, times_a, times_b, lag)
        lags.append(lag)
        means.append(mean)
        counts.append(count)
        if count > 0 and mean < best:
            best, best_lag = mean, lag
    return best_lag, (0.0 if best == math.inf else best), lags, means, counts


def same_float(a, b):
    """Equal bit for bit (any NaN matches any NaN)."""
    if math.isnan(a) or math.isnan(b):
        return math.isnan(a) and math.isnan(b)
    return np.float64(a).tobytes() == np.float64(b).tobytes()


def same_floats(xs, ys):
    return len(xs) == len(ys) and all(same_float(x, y) for x, y in zip(xs, ys))


T3 = np.array([0.0, 1.0, 2.0])
LINE = np.array([[0.0, 0.0], [1.0, 1.0], [2.0, 4.0]])


# --- one lag

@pytest.mark.parametrize("times_b, delta, partners", [
    (T3, 1, [None, 0, 1]),
    (T3, 0, [0, 1, 2]),
    (T3, -1, [1, 2, 2]),                      # B's last point stays current
    (T3, 3, [None, None, None]),
    (T3, INT32_MIN, [2, 2, 2]),
    (np.array([0.0, 1.0, 1.0, 2.0]), 1, [None, 0, 2]),  # last of equal times
    (np.array([0.0, 2.0, 1.0]), 0, [0, 0, 2]),         # unsorted: scan stops at 2.0
    (np.array([0.0, np.nan, 1.0]), 0, [0, 0, 0]),      # NaN ends the scan
    (np.array([np.nan, 0.0, 1.0]), -5, [None, None, None]),
])
def test_partners(times_b, delta, partners):
    pts_b = np.column_stack([np.arange(len(times_b)) * 10.0, np.zeros(len(times_b))])
    a = np.array([[0.0, 3.0], [0.0, 3.0], [0.0, 3.0]])
    paired = [p for p in partners if p is not None]
    expected_mean = (np.mean([math.hypot(10.0 * p, 3.0) for p in paired]) if paired else 0.0)
    r = trajectory.signed_turn_lag(a, pts_b, T3, times_b, delta)
    assert list(r) == ["mean_distance", "valid_count"]
    assert type(r["mean_distance"]) is float and type(r["valid_count"]) is int
    assert r["valid_count"] == len(paired)
    assert r["mean_distance"] == pytest.approx(expected_mean, rel=1e-15, abs=0)


def test_identical_tracks_at_lag_zero():
    r = trajectory.signed_turn_lag(LINE, LINE, T3, T3, 0)
    assert r == {"mean_distance": 0.0, "valid_count": 3}


def test_nan_target_and_nan_coordinate():
    # A NaN time never pairs; a NaN coordinate pairs and makes the mean NaN.
    r = trajectory.signed_turn_lag(LINE, LINE, np.array([np.nan, 1.0, 2.0]), T3, 0)
    assert r == {"mean_distance": 0.0, "valid_count": 2}
    a = LINE.copy()
    a[1, 1] = np.nan
    r = trajectory.signed_turn_lag(a, LINE, T3, T3, 0)
    assert math.isnan(r["mean_distance"]) and r["valid_count"] == 3


def test_extra_time_entries_and_columns_are_ignored():
    a = np.column_stack([LINE, [7.0, 8.0, 9.0]])
    times_a = np.append(T3, np.nan)
    times_b = np.append(T3, -np.inf)   # would end every scan if it were read
    for delta in (-1, 0, 1):
        assert (trajectory.signed_turn_lag(a, LINE, times_a, times_b, delta)
                == trajectory.signed_turn_lag(LINE, LINE, T3, T3, delta))


# --- sweep

def test_sweep_finds_a_follower_two_turns_behind():
    rng = np.random.default_rng(3)
    b = rng.random((10, 2)) + np.arange(10)[:, None]
    a = np.vstack([[[-5.0, 9.0], [4.0, -2.0]], b[:-2]])   # A at t is B at t - 2
    t = np.arange(10.0)
    r = trajectory.sweep_signed_turn_lags(a, b, t, t)
    assert list(r) == ["best_lag", "min_mean_distance", "lags", "mean_distances",
                       "valid_counts"]
    assert type(r["best_lag"]) is int and type(r["min_mean_distance"]) is float
    assert r["best_lag"] == 2 and r["min_mean_distance"] == 0.0
    for key in ("lags", "mean_distances", "valid_counts"):
        assert r[key].dtype == np.float64 and r[key].shape == (31,)
    np.testing.assert_array_equal(r["lags"], np.arange(-15.0, 16.0))
    assert r["valid_counts"][15 + 2] == 8.0
    assert r["mean_distances"][15 + 2] == 0.0


@pytest.mark.parametrize("max_lag, lags", [
    (0, [-1, 0, 1]), (-4, [-1, 0, 1]), (INT32_MIN, [-1, 0, 1]), (2, [-2, -1, 0, 1, 2]),
])
def test_sweep_lag_range(max_lag, lags):
    r = trajectory.sweep_signed_turn_lags(LINE, LINE, T3, T3, max_lag)
    np.testing.assert_array_equal(r["lags"], lags)


def test_sweep_ties_keep_the_most_negative_lag():
    # A's point at time 0 meets B's point at time -lag: lags -1 and 0 both
    # give 0, lags -3 and -2 give 5, positive lags pair nothing.
    a = np.array([[3.0, 4.0]])
    b = np.array([[3.0, 4.0], [3.0, 4.0], [0.0, 0.0], [0.0, 0.0]])
    r = trajectory.sweep_signed_turn_lags(a, b, np.array([0.0]), np.arange(4.0), 3)
    assert r["best_lag"] == -1 and r["min_mean_distance"] == 0.0
    np.testing.assert_array_equal(r["mean_distances"], [5, 5, 0, 0, 0, 0, 0])
    np.testing.assert_array_equal(r["valid_counts"], [1, 1, 1, 1, 0, 0, 0])


@pytest.mark.parametrize("pts_a, times_a, pts_b, times_b", [
    (np.empty((0, 2)), np.empty(0), LINE, T3),
    (LINE, T3, np.empty((0, 2)), np.empty(0)),
    (LINE, T3 + 100.0, LINE, T3),      # every target after B's last time
    (LINE, T3, LINE, T3 + 100.0),      # every target before B's first time
])
def test_sweep_of_edge_tracks_matches_the_scan(pts_a, times_a, pts_b, times_b):
    r = trajectory.sweep_signed_turn_lags(pts_a, pts_b, times_a, times_b, 3)
    expected = scan_sweep(pts_a, pts_b, times_a, times_b, 3)
    assert (r["best_lag"], r["min_mean_distance"]) == expected[:2]
    np.testing.assert_array_equal(r["valid_counts"], expected[4])


def test_sweep_without_any_pair_reports_zeros():
    r = trajectory.sweep_signed_turn_lags(LINE, LINE, T3, T3 + 100.0, 2)
    assert r["best_lag"] == 0 and r["min_mean_distance"] == 0.0
    np.testing.assert_array_equal(r["mean_distances"], np.zeros(5))
    np.testing.assert_array_equal(r["valid_counts"], np.zeros(5))


def test_sweep_ignores_a_lag_whose_mean_is_nan_or_infinite():
    b = np.array([[0.0, 0.0], [np.nan, 0.0], [1e300, 0.0]])
    a = np.array([[1.0, 0.0]])
    r = trajectory.sweep_signed_turn_lags(a, b, np.array([2.0]), T3, 2)
    # lag 2 -> B0 (distance 1), lag 1 -> NaN, lag <= 0 -> B2 (distance 1e300)
    np.testing.assert_array_equal(r["valid_counts"], [1, 1, 1, 1, 1])
    assert r["best_lag"] == 2 and r["min_mean_distance"] == 1.0
    b[2, 0] = np.inf
    r = trajectory.sweep_signed_turn_lags(a, b[[1, 2]], np.array([0.0]), np.array([0.0, 0.0]), 1)
    assert math.isinf(r["mean_distances"][1])
    assert r["best_lag"] == 0 and r["min_mean_distance"] == 0.0


# --- the search gives the scan's pairs, bit for bit

def random_times(rng, n, p_special):
    times = rng.integers(-2, 7, n) + np.where(rng.random(n) < 0.3, 0.5, 0.0)
    special = rng.random(n) < p_special
    times[special] = rng.choice([np.nan, np.inf, -np.inf, -0.0, 0.0], special.sum())
    return times.astype(float)


def random_case(rng, round_):
    n_a, n_b = rng.integers(0, 13, 2)
    pts_a = rng.normal(size=(n_a, 2 + round_ % 2))
    pts_b = rng.normal(size=(n_b, 2))
    if n_a and rng.random() < 0.2:
        pts_a[rng.integers(n_a), rng.integers(2)] = rng.choice([np.nan, np.inf, 1e200])
    p_special = (round_ % 4) * 0.1
    times_a = random_times(rng, n_a + rng.integers(0, 2), p_special)
    times_b = random_times(rng, n_b + rng.integers(0, 2), p_special)
    if round_ % 3 == 0:
        times_b[:n_b] = np.sort(times_b[:n_b])   # NaN sorts last
    return pts_a, pts_b, times_a, times_b


@pytest.mark.parametrize("seed", range(6))
def test_search_matches_the_scan(seed):
    rng = np.random.default_rng(seed)
    for round_ in range(60):
        case = random_case(rng, round_)
        for delta in (-4, -1, 0, 1, 2, 5, INT32_MAX):
            r = trajectory.signed_turn_lag(*case, delta)
            count, mean = scan_pairing(*case, delta)
            assert r["valid_count"] == count, (seed, round_, delta)
            assert same_float(r["mean_distance"], mean), (seed, round_, delta)
        r = trajectory.sweep_signed_turn_lags(*case, 4)
        best_lag, best, lags, means, counts = scan_sweep(*case, 4)
        assert r["best_lag"] == best_lag and same_float(r["min_mean_distance"], best)
        np.testing.assert_array_equal(r["lags"], lags)
        np.testing.assert_array_equal(r["valid_counts"], counts)
        assert same_floats(r["mean_distances"].tolist(), means), (seed, round_)


def test_search_matches_the_scan_on_long_sorted_tracks():
    # Long ascending tracks with repeated stamps: the search walks from one
    # partner to the next instead of starting over.
    rng = np.random.default_rng(11)
    times_b = np.sort(rng.integers(0, 150, 400)).astype(float)
    times_a = np.sort(rng.integers(0, 150, 300)).astype(float)
    times_a[rng.integers(0, 300, 20)] = rng.uniform(-10, 160, 20)   # a few out of order
    pts_a, pts_b = rng.normal(size=(300, 2)), rng.normal(size=(400, 2))
    r = trajectory.sweep_signed_turn_lags(pts_a, pts_b, times_a, times_b, 3)
    expected = scan_sweep(pts_a, pts_b, times_a, times_b, 3)
    assert (r["best_lag"], r["min_mean_distance"]) == expected[:2]
    np.testing.assert_array_equal(r["valid_counts"], expected[4])
    assert same_floats(r["mean_distances"].tolist(), expected[3])


# --- errors

@pytest.mark.parametrize("n_times_a, n_times_b, message", [
    (2, 3, "times_a has 2 entries but pts_a has 3 rows"),
    (3, 2, "times_b has 2 entries but pts_b has 3 rows"),
    (0, 0, "times_a has 0 entries but pts_a has 3 rows"),
])
def test_short_time_vectors_are_rejected(n_times_a, n_times_b, message):
    args = (LINE, LINE, T3[:n_times_a], T3[:n_times_b])
    with pytest.raises(ValueError, match=f"^{message}$"):
        trajectory.signed_turn_lag(*args, 0)
    with pytest.raises(ValueError, match=f"^{message}$"):
        trajectory.sweep_signed_turn_lags(*args, 3)


def test_short_time_vector_is_rejected_even_when_the_other_track_is_empty():
    with pytest.raises(ValueError, match="^times_b has 2 entries but pts_b has 3 rows$"):
        trajectory.signed_turn_lag(np.empty((0, 2)), LINE, np.empty(0), T3[:2], 0)


@pytest.mark.parametrize("narrow", [LINE[:, :1], np.empty((3, 0))], ids=["one column", "none"])
@pytest.mark.parametrize("side", ["a", "b"])
def test_a_pair_needs_two_columns(narrow, side):
    pts_a, pts_b = (narrow, LINE) if side == "a" else (LINE, narrow)
    with pytest.raises(IndexError, match=r"^Mat::operator\(\): index out of bounds$"):
        trajectory.signed_turn_lag(pts_a, pts_b, T3, T3, 0)
    with pytest.raises(IndexError, match=r"^Mat::operator\(\): index out of bounds$"):
        trajectory.sweep_signed_turn_lags(pts_a, pts_b, T3, T3, 1)
    # Without a pair nothing is read.
    assert trajectory.signed_turn_lag(pts_a, pts_b, T3, T3, 3) == {"mean_distance": 0.0,
                                                                   "valid_count": 0}


@pytest.mark.parametrize("max_lag", [2**30, INT32_MAX])
def test_lag_count_beyond_32_bits_is_rejected(max_lag):
    message = (f"max_lag is {max_lag} but at most 1073741823 is supported "
               r"\(2\*max_lag \+ 1 lags must fit in 32 bits\)")
    with pytest.raises(ValueError, match=f"^{message}$"):
        trajectory.sweep_signed_turn_lags(LINE, LINE, T3, T3, max_lag)


@pytest.mark.parametrize("call", [
    lambda: trajectory.signed_turn_lag(LINE, LINE, T3, T3),
    lambda: trajectory.signed_turn_lag(LINE, LINE, T3, T3, 2**31),
    lambda: trajectory.signed_turn_lag(LINE, LINE, T3, T3, 1.0),
    lambda: trajectory.sweep_signed_turn_lags(LINE, LINE, T3, T3, INT32_MIN - 1),
], ids=["missing delta", "delta beyond 32 bits", "float delta", "max_lag beyond 32 bits"])
def test_lags_that_do_not_convert(call):
    with pytest.raises(TypeError):
        call()


def test_keywords_and_default():
    r = trajectory.sweep_signed_turn_lags(pts_a=LINE, pts_b=LINE, times_a=T3, times_b=T3)
    assert len(r["lags"]) == 31
    assert trajectory.signed_turn_lag(pts_a=LINE, pts_b=LINE, times_a=T3, times_b=T3,
                                      delta=0)["valid_count"] == 3


def test_row_counts_beyond_32_bits_are_rejected():
    huge = np.empty((2**31, 0))   # no memory behind it
    with pytest.raises(ValueError, match="^pts_a has 2147483648 rows; at most 2147483647 "
                                         "are supported$"):
        trajectory.signed_turn_lag(huge, LINE, T3, T3, 0)
    with pytest.raises(ValueError, match="^pts_b has 2147483648 rows"):
        trajectory.sweep_signed_turn_lags(LINE, huge, T3, T3, 1)
