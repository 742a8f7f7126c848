"""A direct construction of nested-code candidates, for comparing the
module's tables against: presence counted by a matrix product, then the
duplicate and (sub, parent) rules applied code by code."""
import numpy as np


def reference(codes, threshold, min_rows):
    """(cooccurrence, pairs, containment, duplicates) as plain lists."""
    present = (np.isfinite(codes) & (codes > 0)).astype(np.int64)
    co = present.T @ present
    n = co.shape[0]
    duplicates, flagged = [], set()
    for i in range(n):
        if co[i, i] == 0:
            continue
        for j in range(i + 1, n):
            if co[i, j] == co[i, i] == co[j, j]:
                duplicates.append((i, j))
                flagged |= {(i, j), (j, i)}
    pairs, containment = [], []
    for i in range(n):
        if co[i, i] == 0 or co[i, i] < min_rows:
            continue
        for j in range(n):
            if j == i or (i, j) in flagged:
                continue
            ratio = float(co[i, j]) / float(co[i, i])
            if ratio >= threshold and co[i, j] < co[j, j]:
                pairs.append((i, j))
                containment.append(ratio)
    return co, pairs, containment, duplicates


def assert_matches_reference(result, codes, threshold, min_rows):
    """The four tables of `result` equal the direct construction exactly."""
    co, pairs, containment, duplicates = reference(codes, threshold, min_rows)
    np.testing.assert_array_equal(result.cooccurrence, co)
    np.testing.assert_array_equal(result.pairs, np.array(pairs, dtype=np.int64).reshape(-1, 2))
    np.testing.assert_array_equal(result.containment, np.array(containment, dtype=float))
    np.testing.assert_array_equal(result.duplicates,
                                  np.array(duplicates, dtype=np.int64).reshape(-1, 2))
    return co, pairs, containment, duplicates
