"""nesting: co-occurrence of codes on lines, nested pairs and duplicates."""
import numpy as np

from _norv import nesting
from norv import nesting as front_nesting
from harness import Case


def numpy_nesting(codes, threshold=0.95, min_rows=5):
    presence = (np.isfinite(codes) & (codes > 0)).astype(np.float64)
    co = (presence.T @ presence).astype(np.int64)
    n = np.diag(co)
    same = (co == n[:, None]) & (co == n[None, :]) & (n[:, None] != 0)
    np.fill_diagonal(same, False)
    duplicates = np.argwhere(np.triu(same, 1))
    with np.errstate(invalid="ignore", divide="ignore"):
        ratio = co / n[:, None].astype(np.float64)
    chosen = ((n[:, None] != 0) & (n[:, None] >= min_rows) & ~same & (ratio >= threshold)
              & (co < n[None, :]))
    np.fill_diagonal(chosen, False)
    pairs = np.argwhere(chosen)
    return co, pairs, ratio[chosen], duplicates


def check_same(ours, peer):
    co, pairs, containment, duplicates = peer
    np.testing.assert_array_equal(ours.cooccurrence, co)
    np.testing.assert_array_equal(ours.pairs, pairs)
    np.testing.assert_array_equal(ours.containment, containment)
    np.testing.assert_array_equal(ours.duplicates, duplicates)


def nested_table(rng, lines, codes, per_line):
    table = (rng.random((lines, codes)) < per_line / codes).astype(np.float64)
    table[:, 1] = table[:, 0] * (rng.random(lines) < 0.97)  # code 1 nested in code 0
    table[:, 3] = table[:, 2]                                # codes 2 and 3 duplicates
    return table


def cases():
    rng = np.random.default_rng(0)
    for label, lines, codes, per_line in (("100x10 sparse", 100, 10, 3),
                                          ("200,000x60 sparse", 200_000, 60, 3),
                                          ("200,000x60 dense", 200_000, 60, 30)):
        table = nested_table(rng, lines, codes, per_line)
        yield Case("nesting_candidates", label, lambda t=table: nesting.nesting_candidates(t),
                   lambda t=table: numpy_nesting(t), "presence P.T@P + vectorised select",
                   check_same,
                   front=lambda t=table: front_nesting.nesting_candidates(t))
