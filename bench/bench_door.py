"""door: lookback window pooling and EMA smoothing, restarting at segments."""
import numpy as np
import pandas as pd
from numpy.lib.stride_tricks import sliding_window_view

from _norv import door
from norv import door as front_door
from harness import Case


def segment_runs(ids):
    """(start, stop) of every unbroken run of equal ids."""
    ids = np.asarray(ids)
    cuts = np.flatnonzero(ids[1:] != ids[:-1]) + 1
    edges = np.concatenate([[0], cuts, [len(ids)]])
    return list(zip(edges[:-1], edges[1:]))


def numpy_lookback(block, size, mean, linear, ids):
    """Sliding windows over each segment, padded in front with missing rows,
    reduced with a per-row weight table (weights count from the window's
    actual first row)."""
    out = np.empty_like(block)
    position = np.arange(size)
    for start, stop in segment_runs(ids):
        seg = block[start:stop]
        rows = len(seg)
        padded = np.vstack([np.full((size - 1, seg.shape[1]), np.nan), seg])
        windows = sliding_window_view(padded, size, axis=0)  # rows × cols × size
        first = np.maximum(size - 1 - np.arange(rows), 0)[:, None]
        weights = np.where(position >= first, position - first + 1.0, 0.0)
        if not linear:
            weights = (weights > 0).astype(float)
        present = ~np.isnan(windows)
        sums = np.einsum("rkp,rp->rk", np.where(present, windows, 0.0), weights)
        if mean:
            with np.errstate(invalid="ignore", divide="ignore"):
                sums = sums / np.einsum("rkp,rp->rk", present, weights)
        out[start:stop] = sums
    return out


def pandas_rolling(block, size, mean, ids):
    rolling = pd.DataFrame(block).groupby(np.asarray(ids), sort=False).rolling(size, min_periods=1)
    if mean:
        return rolling.mean().to_numpy()
    return np.nan_to_num(rolling.sum().to_numpy(), nan=0.0)  # pandas: NaN where nothing is present


def pandas_ema(block, alpha, ids):
    frame = pd.DataFrame(block)
    return frame.groupby(np.asarray(ids), sort=False).ewm(alpha=alpha, adjust=False).mean().to_numpy()


def close(rtol):
    def check(ours, peer):
        np.testing.assert_allclose(ours, peer, rtol=rtol, atol=1e-12, equal_nan=True)
    return check


def cases():
    rng = np.random.default_rng(5)
    sizes = [("50x10", 50, 10, 5, 2), ("100000x200 L=20 100 seg", 100_000, 200, 20, 100)]
    for label, rows, cols, size, segments in sizes:
        block = rng.poisson(0.8, (rows, cols)).astype(float)
        block[rng.random((rows, cols)) < 0.02] = np.nan
        ids = np.repeat(np.arange(segments), rows // segments).tolist()
        for name, mean, linear in (("sum", False, False), ("mean", True, False),
                                   ("linear mean", True, True)):
            yield Case(f"lookback_block {name}", label,
                       lambda b=block, s=size, m=mean, li=linear, i=ids:
                           door.lookback_block(b, s, m, li, i),
                       lambda b=block, s=size, m=mean, li=linear, i=ids:
                           numpy_lookback(b, s, m, li, i),
                       "numpy sliding windows + einsum", close(1e-12),
                       front=lambda b=block, s=size, m=mean, li=linear, i=ids:
                                 front_door.lookback_block(b, s, m, li, i))
            if not linear:
                yield Case(f"lookback_block {name}", label,
                           lambda b=block, s=size, m=mean, i=ids: door.lookback_block(b, s, m, False, i),
                           lambda b=block, s=size, m=mean, i=ids: pandas_rolling(b, s, m, i),
                           "pandas groupby rolling", close(1e-12),
                           front=lambda b=block, s=size, m=mean, i=ids: front_door.lookback_block(b, s, m, False, i))
        clean = np.nan_to_num(block)
        yield Case("ema_block", label,
                   lambda b=clean, i=ids: door.ema_block(b, 0.2, i),
                   lambda b=clean, i=ids: pandas_ema(b, 0.2, i),
                   "pandas groupby ewm(adjust=False)", close(1e-12),
                   front=lambda b=clean, i=ids: front_door.ema_block(b, 0.2, i))

    # A window as long as the block: every row pools everything before it.
    rows = 250_000
    counts = rng.poisson(0.8, (rows, 1)).astype(float)
    counts[rng.random(counts.shape) < 0.02] = np.nan
    for name, mean in (("sum", False), ("mean", True)):
        yield Case(f"lookback_block {name}", f"{rows}x1 L={rows}",
                   lambda b=counts, m=mean: door.lookback_block(b, rows, m),
                   lambda b=counts, m=mean: pandas_rolling(b, rows, m, np.zeros(rows)),
                   "pandas rolling", close(1e-12),
                   front=lambda b=counts, m=mean: front_door.lookback_block(b, rows, m))
