"""Properties of lookback pooling and EMA smoothing on random blocks: every
output matches a row-by-row reference bit for bit (NaN, infinities, tiny and
huge counts included), and the documented identities hold."""
import math

import numpy as np
from hypothesis import given
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

import _norv


def function(name):
    return getattr(_norv.door, name)


SPECIAL = st.sampled_from([0.0, -0.0, 1.0, 2.0, math.nan, math.inf, -math.inf, 5e-324,
                           1e-300, 1e300, 1.7976931348623157e308])
COUNTS = st.one_of(SPECIAL, st.integers(0, 4).map(float),
                   st.floats(allow_nan=True, allow_infinity=True, allow_subnormal=True))
FINITE = st.one_of(st.integers(-4, 4).map(float),
                   st.floats(allow_nan=False, allow_infinity=False, allow_subnormal=True))
BLOCKS = hnp.arrays(np.float64, hnp.array_shapes(min_dims=2, max_dims=2, min_side=0,
                                                 max_side=7), elements=COUNTS)
WINDOWS = st.one_of(st.integers(-3, 9), st.sampled_from([-(2**31), 2**31 - 1]))
ALPHAS = st.one_of(st.floats(allow_nan=True, allow_infinity=True),
                   st.sampled_from([0.0, 1e-6, 1e-7, 0.1, 0.5, 1.0, 2.0]))


def segment_ids(n):
    # Few distinct ids so runs and returns to an earlier id both occur; the
    # length ranges from empty through too short to longer than the block.
    return st.lists(st.integers(-2, 2), min_size=0, max_size=n + 2)


def same(a, b):
    """Bitwise-equal values, NaN equal to NaN, signed zeros distinguished."""
    a, b = np.asarray(a), np.asarray(b)
    return a.shape == b.shape and bool(np.all((a == b) & (np.signbit(a) == np.signbit(b))
                                              | (np.isnan(a) & np.isnan(b))))


def window_starts(n, size, ids):
    """First row of each row's window: at most size rows back, not before a
    change of segment id (ids are used only when they cover the block)."""
    size = size if size > 0 else 1
    use_ids = 0 < len(ids) and len(ids) >= n
    starts = []
    for i in range(n):
        start = max(i - size + 1, 0)
        if use_ids:
            for j in range(i, start - 1, -1):
                if ids[j] != ids[i]:
                    start = j + 1
                    break
        starts.append(start)
    return starts


def lookback_reference(block, size, mean, linear, ids):
    n, m = block.shape
    out = np.zeros((n, m))
    if n == 0 or m == 0:
        return out
    starts = window_starts(n, size, ids)
    for i, start in enumerate(starts):
        for k in range(m):
            acc, total = 0.0, 0.0
            for j in range(start, i + 1):
                w = float(j - start + 1) if linear else 1.0
                v = float(block[j, k])
                if not math.isnan(v):
                    acc += v * w
                    total += w
            if mean:
                acc = acc / total if total > 0 else math.nan
            out[i, k] = acc
    return out


def ema_reference(block, alpha, ids):
    n, m = block.shape
    out = np.zeros((n, m))
    if n == 0 or m == 0:
        return out
    a = max(alpha, 1e-6) if alpha < 1 else 1.0
    use_ids = 0 < len(ids) and len(ids) >= n
    out[0] = block[0]
    for i in range(1, n):
        if use_ids and ids[i] != ids[i - 1]:
            out[i] = block[i]
            continue
        for k in range(m):
            x, p = float(block[i, k]), float(out[i - 1, k])
            if math.isnan(x):
                x = p
            out[i, k] = (1 - a) * p + a * x
    return out


@given(data=st.data(), block=BLOCKS, size=WINDOWS, mean=st.booleans(), linear=st.booleans())
def test_lookback_block_matches_a_window_by_window_sum(data, block, size, mean, linear):
    lookback_block = function("lookback_block")
    ids = data.draw(segment_ids(len(block)))
    out = lookback_block(block, size, mean, linear, ids)
    assert out.dtype == np.float64 and out.shape == block.shape
    with np.errstate(all="ignore"):
        assert same(out, lookback_reference(block, size, mean, linear, ids))


@given(data=st.data(), block=BLOCKS, size=st.integers(-3, 1), linear=st.booleans())
def test_lookback_window_of_one(data, block, size, linear):
    # A window of one row (sizes below 1 act as 1): the mean returns the
    # input, NaN included, up to the sign of a zero (0.0 + -0.0 is 0.0); the
    # sum replaces NaN by 0.
    lookback_block = function("lookback_block")
    ids = data.draw(segment_ids(len(block)))
    np.testing.assert_array_equal(lookback_block(block, size, True, linear, ids), block)
    np.testing.assert_array_equal(lookback_block(block, size, False, linear, ids),
                                  np.where(np.isnan(block), 0.0, block))


@given(data=st.data(), block=BLOCKS, size=WINDOWS, mean=st.booleans(), linear=st.booleans())
def test_segment_ids_too_short_or_extra_are_ignored(data, block, size, mean, linear):
    lookback_block, ema_block = function("lookback_block"), function("ema_block")
    n = len(block)
    short = data.draw(st.lists(st.integers(-2, 2), min_size=1, max_size=max(n - 1, 1)))
    ids = data.draw(st.lists(st.integers(-2, 2), min_size=n, max_size=n))
    extra = ids + data.draw(st.lists(st.integers(-2, 2), min_size=1, max_size=3))
    alpha = data.draw(ALPHAS)
    if len(short) < n:
        assert same(lookback_block(block, size, mean, linear, short),
                    lookback_block(block, size, mean, linear, []))
        assert same(ema_block(block, alpha, short), ema_block(block, alpha, []))
    assert same(lookback_block(block, size, mean, linear, extra),
                lookback_block(block, size, mean, linear, ids))
    assert same(ema_block(block, alpha, extra), ema_block(block, alpha, ids))


@given(data=st.data(), block=BLOCKS, alpha=ALPHAS)
def test_ema_block_matches_the_recurrence(data, block, alpha):
    ema_block = function("ema_block")
    ids = data.draw(segment_ids(len(block)))
    out = ema_block(block, alpha, ids)
    assert out.dtype == np.float64 and out.shape == block.shape
    with np.errstate(all="ignore"):
        assert same(out, ema_reference(block, alpha, ids))


@given(data=st.data(), alpha=st.one_of(st.floats(min_value=1.0), st.just(math.nan)))
def test_ema_block_with_full_weight_returns_finite_input(data, alpha):
    ema_block = function("ema_block")
    block = data.draw(hnp.arrays(np.float64, hnp.array_shapes(min_dims=2, max_dims=2,
                                                              min_side=0, max_side=7),
                                 elements=FINITE))
    ids = data.draw(segment_ids(len(block)))
    # 0·p + x is x up to the sign of a zero.
    np.testing.assert_array_equal(ema_block(block, alpha, ids), block)


def lookback_reference_by_columns(block, size, mean, linear, ids):
    """The same windows, each summed oldest row first across all columns at
    once; adding 0.0 for a NaN equals skipping it, as no sum is ever -0.0."""
    n, m = block.shape
    out = np.zeros((n, m))
    if n == 0 or m == 0:
        return out
    starts = window_starts(n, size, ids)
    missing = np.isnan(block)
    for i, start in enumerate(starts):
        acc, total = np.zeros(m), np.zeros(m)
        for j in range(start, i + 1):
            w = float(j - start + 1) if linear else 1.0
            acc = acc + np.where(missing[j], 0.0, block[j] * w)
            total = total + np.where(missing[j], 0.0, w)
        if mean:
            acc = np.where(total > 0, acc / np.where(total > 0, total, 1.0), np.nan)
        out[i] = acc
    return out


@given(seed=st.integers(0, 2**32 - 1), rows=st.integers(1, 40), cols=st.integers(1, 1100),
       size=st.integers(-1, 12), mean=st.booleans(), linear=st.booleans(),
       segments=st.booleans())
def test_wide_blocks_match_the_reference(seed, rows, cols, size, mean, linear, segments):
    # Past the vector width and past the column slices the kernels work in.
    lookback_block = function("lookback_block")
    rng = np.random.default_rng(seed)
    block = rng.integers(0, 4, size=(rows, cols)).astype(float)
    odd = rng.random(block.shape) < 0.05
    block[odd] = rng.choice([np.nan, np.inf, -np.inf, 1e300, 5e-324], size=int(odd.sum()))
    ids = rng.integers(0, 2, size=rows).tolist() if segments else []
    with np.errstate(all="ignore"):
        expected = lookback_reference_by_columns(block, size, mean, linear, ids)
    assert same(lookback_block(block, size, mean, linear, ids), expected)


def whole_number_columns(rng, rows, cols):
    """Columns of the kinds a running window sum must tell apart: counts with
    NaN and -0.0, signed whole numbers, whole numbers so large that a
    column's absolute total lands on either side of 2^53, and whole numbers
    spoilt by fractions, by one infinity or by one double beyond 2^53."""
    block = np.empty((rows, cols))
    for k in range(cols):
        counts = rng.poisson(1.5, rows).astype(float)
        kind = rng.integers(0, 6)
        if kind == 0:
            u = rng.random(rows)
            column = np.where(u < 0.1, np.nan, np.where(u < 0.2, -0.0, counts))
        elif kind == 1:
            column = counts * rng.choice([-1.0, 1.0], rows)
        elif kind == 2:
            # Around 2^53 / rows each, so the total sits near 2^53.
            scale = 2.0**53 / rows * rng.choice([0.5, 0.99, 1.0, 1.01, 2.0])
            column = np.floor(scale * rng.random(rows) * 2) * rng.choice([-1.0, 1.0], rows)
        elif kind == 3:
            column = counts + np.where(rng.random(rows) < 0.5, rng.normal(0, 1e3, rows), 0.0)
        elif kind == 4:
            column = counts
            column[rng.integers(rows)] = rng.choice([np.inf, -np.inf, 2.0**60, 1e300])
        else:
            column = np.floor(rng.normal(0, 2.0**50, rows))
        block[:, k] = column
    return block


@given(seed=st.integers(0, 2**32 - 1), rows=st.integers(1, 80), cols=st.integers(1, 20),
       size=st.one_of(st.integers(7, 90), st.just(2**31 - 1)), mean=st.booleans(),
       linear=st.booleans(), segments=st.booleans())
def test_long_windows_over_whole_numbers_match_the_fresh_sums(seed, rows, cols, size, mean,
                                                              linear, segments):
    # Long windows over whole-number columns next to columns that are not,
    # near and past the limits of exact sums.
    lookback_block = function("lookback_block")
    rng = np.random.default_rng(seed)
    block = whole_number_columns(rng, rows, cols)
    ids = np.repeat(rng.integers(0, 3, 4), -(-rows // 4))[:rows].tolist() if segments else []
    with np.errstate(all="ignore"):
        expected = lookback_reference_by_columns(block, size, mean, linear, ids)
    assert same(lookback_block(block, size, mean, linear, ids), expected)


def test_a_window_as_long_as_the_block():
    # Counts summed over windows as long as the block itself; the last column
    # holds a fraction, so it is summed window by window.
    lookback_block = function("lookback_block")
    n = 30_000
    block = np.ones((n, 3))
    block[3::7, 1] = np.nan
    block[5, 2] = 0.25
    out = lookback_block(block, n)
    np.testing.assert_array_equal(out[:, 0], np.arange(1, n + 1))
    np.testing.assert_array_equal(out[:, 1], np.cumsum(~np.isnan(block[:, 1])))
    np.testing.assert_array_equal(out[:, 2], np.cumsum(block[:, 2]))
    mean = lookback_block(block, n, True, True)
    np.testing.assert_array_equal(mean[:, :2], 1.0)
