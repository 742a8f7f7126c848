"""Read-only forms of an input array, as pandas copy-on-write, broadcasting,
memory maps and bytes buffers hand them out. Every function must accept them."""
import numpy as np


def read_only_variants(a):
    """Yield (label, read-only array equal to `a`)."""
    a = np.ascontiguousarray(a, dtype=np.float64)
    frozen = a.copy()
    frozen.flags.writeable = False
    yield "flag", frozen
    yield "frombuffer", np.frombuffer(a.tobytes(), dtype=np.float64).reshape(a.shape)
    if a.ndim == 2 and a.shape[0] > 0 and a.shape[1] > 0 and (a == a[:1]).all():
        yield "broadcast", np.broadcast_to(a[:1], a.shape)
    if a.ndim == 1 and a.size > 0 and (a == a[0]).all():
        yield "broadcast", np.broadcast_to(a[:1], a.shape)
