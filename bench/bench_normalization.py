"""normalization: row-wise L2 normalisation and scaling by the largest row."""
import numpy as np

from _norv import normalization
from norv import normalization as front_normalization
from harness import Case


def numpy_normalize(m):
    d = np.linalg.norm(m, axis=1)
    usable = (np.isfinite(d) & (d > 0))[:, None]
    return np.divide(m, d[:, None], out=np.zeros_like(m), where=usable)


def numpy_scale(m):
    d = np.linalg.norm(m, axis=1)
    d = d[np.isfinite(d)]
    largest = d.max() if d.size else 0.0
    return m / largest if largest > 0 else m.copy()


def check_close(ours, peer):
    np.testing.assert_allclose(ours, peer, rtol=1e-13, atol=0)


def cases():
    rng = np.random.default_rng(0)
    for rows, cols in ((10, 45), (10_000, 1_000)):
        m = rng.normal(size=(rows, cols))
        m[::7] = 0.0  # zero rows
        size = f"{rows:,}x{cols:,}"
        yield Case("normalize_networks", size, lambda m=m: normalization.normalize_networks(m),
                   lambda m=m: numpy_normalize(m), "np.linalg.norm + divide", check_close,
                   front=lambda m=m: front_normalization.normalize_networks(m))
        yield Case("normalize_networks", size, lambda m=m: normalization.normalize_networks(m),
                   lambda m=m: np.copy(m), "np.copy (memory floor)",
                   front=lambda m=m: front_normalization.normalize_networks(m))
        yield Case("scale_networks", size, lambda m=m: normalization.scale_networks(m),
                   lambda m=m: numpy_scale(m), "np.linalg.norm + max + divide", check_close,
                   front=lambda m=m: front_normalization.scale_networks(m))
