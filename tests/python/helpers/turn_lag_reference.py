"""A direct construction of the turn-lag pairing, for comparing the module's
counts and mean distances against: B's times scanned from the start for
every point of A, and each pair's length taken as the routines take it."""
import math

import numpy as np


def planar_distance(dx, dy):
    """sqrt(dx² + dy²), or hypot where the squares of finite offsets over- or
    underflow."""
    s = dx * dx + dy * dy
    if 2.2250738585072014e-308 <= s <= 1.7976931348623157e308 or not (
            math.isfinite(dx) and math.isfinite(dy)) or (dx == 0.0 and dy == 0.0):
        return math.sqrt(s) if not math.isnan(s) else math.nan
    return math.hypot(dx, dy)


def scan_pairing(pts_a, pts_b, times_a, times_b, lag):
    """(valid_count, mean_distance) of the pairing as described: for every
    point of A, scan B's times from the start while the target is >= the
    entry. Plain Python floats are IEEE doubles, so this is the reference bit
    for bit."""
    pts_a, pts_b = np.asarray(pts_a).tolist(), np.asarray(pts_b).tolist()
    times_a, times_b = np.asarray(times_a).tolist(), np.asarray(times_b).tolist()
    n_a, n_b = len(pts_a), len(pts_b)
    if n_a == 0 or n_b == 0:
        return 0, 0.0
    count, total = 0, 0.0
    for j in range(n_a):
        target = times_a[j] - float(lag)
        c = 0
        while c < n_b and target >= times_b[c]:
            c += 1
        if c == 0:
            continue
        dx = pts_a[j][0] - pts_b[c - 1][0]
        dy = pts_a[j][1] - pts_b[c - 1][1]
        count += 1
        total = planar_distance(dx, dy) + total
    return (count, total / count) if count else (0, 0.0)
