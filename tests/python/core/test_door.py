"""door: lookback window pooling and EMA smoothing."""
import numpy as np
import pandas as pd
import pytest

from _norv import door

nan, inf = np.nan, np.inf


def window_start(i, size, ids, use_ids):
    s = max(i - size + 1, 0)
    if use_ids:
        for j in range(i, s - 1, -1):
            if ids[j] != ids[i]:
                return j + 1
    return s


def direct_pool(block, size, mean=False, linear=False, ids=()):
    """Each window found and summed the plain way, oldest row first, missing
    values skipped."""
    n, m = block.shape
    size = max(size, 1)
    use_ids = len(ids) >= n and len(ids) > 0
    out = np.zeros((n, m))
    for i in range(n):
        s = window_start(i, size, ids, use_ids)
        acc, total = np.zeros(m), np.zeros(m)
        for j in range(s, i + 1):
            w = float(j - s + 1) if linear else 1.0
            present = ~np.isnan(block[j])
            with np.errstate(invalid="ignore"):  # inf - inf is part of the data
                acc[present] = acc[present] + block[j, present] * w
            total[present] = total[present] + w
        if mean:
            acc = np.where(total > 0, acc / np.where(total > 0, total, 1.0), nan)
        out[i] = acc
    return out


def direct_ema(block, alpha, ids=()):
    n = len(block)
    a = max(alpha, 1e-6) if alpha < 1 else 1.0
    use_ids = len(ids) >= n and len(ids) > 0
    out = block.copy()
    for i in range(1, n):
        if use_ids and ids[i] != ids[i - 1]:
            continue
        p = out[i - 1]
        x = np.where(np.isnan(block[i]), p, block[i])
        with np.errstate(invalid="ignore"):
            out[i] = (1 - a) * p + a * x  # numpy forms each product on its own
    return out


def assert_same_bits(actual, expected):
    assert actual.shape == expected.shape
    np.testing.assert_array_equal(actual, expected)
    np.testing.assert_array_equal(np.signbit(actual), np.signbit(expected))


def run_labels(ids):
    """One label per unbroken run of equal ids."""
    ids = np.asarray(ids)
    return np.concatenate([[0], np.cumsum(ids[1:] != ids[:-1])])


@pytest.fixture(scope="module")
def awkward():
    """Values spread over 60 binades, with missing, infinite and negative-zero
    entries: a different order of summation or a mishandled NaN shows."""
    rng = np.random.default_rng(42)
    x = rng.standard_normal((60, 13)) * 2.0 ** rng.integers(-30, 30, (60, 13))
    u = rng.random(x.shape)
    x[u < 0.12] = nan
    x[(u >= 0.12) & (u < 0.15)] = -0.0
    x[(u >= 0.15) & (u < 0.155)] = inf
    x[(u >= 0.155) & (u < 0.16)] = -inf
    return x


AWKWARD_IDS = {
    "none": [],
    "runs": [3] * 7 + [1] * 2 + [3] * 20 + [8] + [0] * 30,   # 3 returns after 1
    "short": [5, 5, 6],                                        # ignored
    "long": [2] * 30 + [4] * 35,                               # extras ignored
}


@pytest.mark.parametrize("ids", AWKWARD_IDS, ids=str)
@pytest.mark.parametrize("size", [-4, 1, 3, 20, 100])
@pytest.mark.parametrize("mean, linear", [(False, False), (True, False), (False, True), (True, True)])
def test_lookback_matches_direct_windows_bit_for_bit(awkward, ids, size, mean, linear):
    ids = AWKWARD_IDS[ids]
    assert_same_bits(door.lookback_block(awkward, size, mean, linear, ids),
                     direct_pool(awkward, size, mean, linear, ids))


def test_window_is_summed_oldest_row_first():
    x = np.array([[1.0], [1e16], [-1e16], [1.0]])
    # Newest row first would give 1 and 0 here.
    assert (-1e16 + 1e16) + 1.0 == 1.0 and (1.0 + -1e16) + 1e16 == 0.0
    out = door.lookback_block(x, 3)
    assert out[2, 0] == 0.0
    assert out[3, 0] == 1.0
    # Rows outside the window do not change a row's bits.
    y = x.copy()
    y[0, 0] = 123.456
    assert door.lookback_block(y, 3)[3, 0] == 1.0


col = np.arange(1.0, 6.0)[:, None]  # 1..5


@pytest.mark.parametrize("block, kwargs, expected", [
    # Windows stop at id changes; a return to an earlier id does not rejoin it.
    (col, dict(lookback_size=3, segment_ids=[1, 1, 2, 2, 1]), [1, 3, 3, 7, 5]),
    (col, dict(lookback_size=3, segment_ids=[1, 1, 2, 2, 1, 1, 1]), [1, 3, 3, 7, 5]),
    (col, dict(lookback_size=3, segment_ids=[1, 1, 2, 2]), [1, 3, 6, 9, 12]),
    (col, dict(lookback_size=100), [1, 3, 6, 10, 15]),
    (col, dict(lookback_size=100, aggregate_mean=True, segment_ids=[0, 0, 0, 9, 9]),
     [1, 1.5, 2, 4, 4.5]),
    # Linear weights 1, 2, ... from the actual window start.
    (col, dict(lookback_size=2, weighting_linear=True), [1, 1 + 4, 2 + 6, 3 + 8, 4 + 10]),
    (col, dict(lookback_size=2, weighting_linear=True, aggregate_mean=True),
     [1, 5 / 3, 8 / 3, 11 / 3, 14 / 3]),
    (col, dict(lookback_size=3, weighting_linear=True, segment_ids=[0, 0, 0, 1, 1]),
     [1, 1 + 4, 1 + 4 + 9, 4, 4 + 10]),
    # The previous row missing: weight 2 over total 2.
    (np.array([[2.0], [nan], [6.0]]), dict(lookback_size=2, weighting_linear=True, aggregate_mean=True),
     [2, 2, 6]),
    # All missing: the sum is 0, the mean NaN.
    (np.array([[nan], [nan], [1.0]]), dict(lookback_size=2), [0, 0, 1]),
    (np.array([[nan], [nan], [1.0]]), dict(lookback_size=2, aggregate_mean=True), [nan, nan, 1]),
    # Infinities are ordinary values; +inf meeting -inf is NaN.
    (np.array([[inf], [1.0], [-inf]]), dict(lookback_size=2), [inf, inf, -inf]),
    (np.array([[inf], [1.0], [-inf]]), dict(lookback_size=3, aggregate_mean=True), [inf, inf, nan]),
])
def test_lookback_cases(block, kwargs, expected):
    np.testing.assert_allclose(door.lookback_block(block, **kwargs)[:, 0], expected,
                               rtol=1e-15, atol=0)


@pytest.mark.parametrize("size", [1, 0, -7])
def test_window_of_one_row(size):
    x = np.array([[1.5, nan], [-2.0, 3.0]])
    np.testing.assert_array_equal(door.lookback_block(x, size), np.nan_to_num(x, nan=0.0))
    np.testing.assert_array_equal(door.lookback_block(x, size, True, True), x)


@pytest.mark.parametrize("shape", [(0, 3), (4, 0), (0, 0)])
def test_empty_blocks_keep_their_shape(shape):
    x = np.zeros(shape)
    assert door.lookback_block(x, 3, True, False, [1, 2, 3]).shape == shape
    assert door.ema_block(x, 0.5, [1]).shape == shape


@pytest.mark.parametrize("size", [1, 4, 9])
@pytest.mark.parametrize("mean", [False, True])
def test_lookback_agrees_with_pandas_rolling_within_runs(size, mean):
    rng = np.random.default_rng(size)
    x = rng.normal(3.0, 2.0, (80, 6))
    x[rng.random(x.shape) < 0.25] = nan
    x[10:14, 2] = nan                             # a window with nothing present
    ids = rng.choice([4, 7], size=80, p=[0.8, 0.2]).tolist()  # short runs, ids recur
    rolling = pd.DataFrame(x).groupby(run_labels(ids)).rolling(size, min_periods=1)
    peer = (rolling.mean() if mean else rolling.sum()).to_numpy()
    if not mean:
        peer = np.nan_to_num(peer, nan=0.0)       # pandas: NaN where nothing is present
    np.testing.assert_allclose(door.lookback_block(x, size, mean, False, ids), peer,
                               rtol=1e-12, atol=1e-12)


@pytest.mark.parametrize("alpha", [0.1, 0.37, 0.999, 1.0, 2.5, 0.0, -3.0, nan, -inf])
@pytest.mark.parametrize("ids", ["none", "runs", "short"])
def test_ema_matches_the_recurrence_bit_for_bit(awkward, alpha, ids):
    ids = AWKWARD_IDS[ids]
    assert_same_bits(door.ema_block(awkward, alpha, ids), direct_ema(awkward, alpha, ids))


@pytest.mark.parametrize("alpha", [0.05, 0.3, 0.9])
def test_ema_agrees_with_pandas_ewm_within_runs(alpha):
    rng = np.random.default_rng(1)
    x = rng.poisson(2.0, (90, 5)).astype(float)
    ids = [1] * 30 + [2] * 25 + [1] * 35
    peer = pd.DataFrame(x).groupby(run_labels(ids)).ewm(alpha=alpha, adjust=False).mean()
    np.testing.assert_allclose(door.ema_block(x, alpha, ids), peer.to_numpy(), rtol=1e-13, atol=0)


def test_ema_cases():
    np.testing.assert_array_equal(door.ema_block(np.array([[0.0], [2.0], [4.0]]), 0.5)[:, 0], [0, 1, 2.5])
    x = np.array([[nan, 1.0, 5.0], [2.0, nan, 7.0], [4.0, 3.0, nan], [6.0, 9.0, 8.0], [8.0, 1.0, 2.0]])
    out = door.ema_block(x, 0.5, [7, 7, 7, 3, 3])
    # A NaN segment start poisons the rest of its segment; the next start clears it.
    np.testing.assert_array_equal(out[:3, 0], [nan, nan, nan])
    np.testing.assert_array_equal(out[3:, 0], [6, 7])
    # A later NaN repeats the previous value.
    np.testing.assert_array_equal(out[:3, 1], [1, 1, 2])
    np.testing.assert_array_equal(out[:3, 2], [5, 6, 6])
    # alpha >= 1 or NaN: the input, with NaN carried forward.
    for alpha in (1.0, 4.0, nan):
        np.testing.assert_array_equal(door.ema_block(x, alpha)[1:, 1], [1, 3, 9, 1])
    # alpha <= 0 acts as 1e-6.
    np.testing.assert_allclose(door.ema_block(x, -1.0)[1, 2], 5 + 2e-6, rtol=1e-15)
    one_row = np.array([[1.0, nan, -0.0]])
    assert_same_bits(door.ema_block(one_row, 0.3), one_row)


def test_defaults_and_id_sequences():
    rng = np.random.default_rng(3)
    x = rng.random((30, 4))
    np.testing.assert_array_equal(door.lookback_block(x), door.lookback_block(x, 20, False, False, []))
    np.testing.assert_array_equal(door.ema_block(x), door.ema_block(x, 0.1, []))
    ids = [0] * 10 + [1] * 20
    expected = door.lookback_block(x, 5, segment_ids=ids)
    for seq in (tuple(ids), np.array(ids, dtype=np.int64), [np.int16(i) for i in ids]):
        np.testing.assert_array_equal(door.lookback_block(x, 5, segment_ids=seq), expected)
    np.testing.assert_array_equal(door.lookback_block(x, 5, segment_ids=range(30)), np.nan_to_num(x))


BLOCK = np.ones((3, 2))


@pytest.mark.parametrize("call", [
    lambda: door.lookback_block(BLOCK, segment_ids=[0, 1.5, 2]),
    lambda: door.lookback_block(BLOCK, segment_ids=[0, 2**31, 2]),
    lambda: door.lookback_block(BLOCK, segment_ids=[-2**31 - 1, 0, 0]),
    lambda: door.lookback_block(BLOCK, segment_ids="abc"),
    lambda: door.lookback_block(BLOCK, segment_ids=None),
    lambda: door.lookback_block(BLOCK, segment_ids={0, 1, 2}),
    lambda: door.lookback_block(BLOCK, aggregate_mean=1),
    lambda: door.lookback_block(BLOCK, aggregate_mean=np.bool_(True)),
    lambda: door.lookback_block(BLOCK, weighting_linear=0),
    lambda: door.lookback_block(BLOCK, weighting_linear=None),
    lambda: door.lookback_block(BLOCK, lookback_size=2.0),
    lambda: door.lookback_block(BLOCK, lookback_size=2**31),
    lambda: door.ema_block(BLOCK, segment_ids=[0, "1", 2]),
    lambda: door.ema_block(BLOCK, segment_ids=[0, 1, 2**40]),
    lambda: door.ema_block(BLOCK, alpha="0.5"),
    lambda: door.ema_block(BLOCK, alpha=None),
])
def test_unconvertible_arguments_raise_type_error(call):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        call()
