"""Nested-code candidates: co-occurrence counts, (sub, parent) pairs and
duplicates."""
import numpy as np
import pytest

from _norv import nesting
from helpers.nesting_reference import assert_matches_reference as tables_match_reference

inf, nan = np.inf, np.nan

DOC = (
    "Pairs of codes where one is (nearly) always coded with another.\n\n"
    "A value is present when it is finite and > 0 (NaN is absent). A pair\n"
    "(sub, parent) is reported when the sub occurs on at least min_rows lines,\n"
    "at least `threshold` of them also carry the parent, and the parent occurs\n"
    "on more lines than the two share. Codes with identical presence are\n"
    "duplicates, never pairs. Nesting is applied before accumulation, so this\n"
    "signal is shared by every model; codebook and name signals are the caller's.\n\n"
    "Parameters\n----------\n"
    "codes     : ndarray (lines \u00d7 codes)  \u2014 0/1 or counts\n"
    "threshold : float in (0, 1], default 0.95\n"
    "min_rows  : int, default 5\n\n"
    "Returns NestingCandidatesResult.")

CLASS_DOC = (
    "Nested-code candidates returned by nesting_candidates().\n\n"
    "Attributes\n----------\n"
    "cooccurrence : ndarray int64 (n_codes \u00d7 n_codes)  \u2014 (i, i) = lines with code i,\n"
    "               (i, j) = lines with both\n"
    "pairs        : ndarray int64 (k \u00d7 2)  \u2014 (sub, parent) column indices, by sub then parent\n"
    "containment  : ndarray (k,)  \u2014 cooccurrence[sub, parent] / cooccurrence[sub, sub]\n"
    "duplicates   : ndarray int64 (d \u00d7 2)  \u2014 (i, j), i < j, identical presence; never nested")

# Lines over codes A, B, C.
ABC = np.array([[1, 1, 0], [1, 1, 0], [0, 1, 1], [1, 1, 0], [0, 1, 0]], dtype=float)


def assert_matches_reference(codes, threshold=0.95, min_rows=5):
    result = nesting.nesting_candidates(codes, threshold, min_rows)
    tables_match_reference(result, codes, threshold, min_rows)
    return result


def test_docstrings_and_signature():
    doc = nesting.nesting_candidates.__doc__
    signature, blank, text = doc.split("\n", 2)
    assert text == DOC and blank == ""
    assert "threshold: float = 0.95" in signature and "min_rows: int = 5" in signature
    assert nesting.NestingCandidatesResult.__doc__ == CLASS_DOC


def test_worked_example():
    result = nesting.nesting_candidates(ABC, 0.95, 1)
    assert result.cooccurrence.dtype == np.int64
    np.testing.assert_array_equal(result.cooccurrence, [[3, 3, 0], [3, 5, 1], [0, 1, 1]])
    np.testing.assert_array_equal(result.pairs, [[0, 1], [2, 1]])
    assert result.pairs.dtype == np.int64
    np.testing.assert_array_equal(result.containment, [1.0, 1.0])
    assert result.duplicates.shape == (0, 2) and result.duplicates.dtype == np.int64
    assert repr(result) == "<NestingCandidatesResult pairs=2 duplicates=0>"
    # Defaults: min_rows 5 leaves no sub (A is on 3 lines, C on 1, B nested in nothing).
    default = nesting.nesting_candidates(ABC)
    assert default.pairs.shape == (0, 2) and default.containment.shape == (0,)


def test_result_object():
    result = nesting.nesting_candidates(ABC, 0.95, 1)
    assert result.pairs is result.pairs  # the stored array, not a copy
    for name in ("cooccurrence", "pairs", "containment", "duplicates"):
        with pytest.raises(AttributeError):
            setattr(result, name, None)
    with pytest.raises(TypeError):
        nesting.NestingCandidatesResult()
    kept = result.cooccurrence
    del result
    np.testing.assert_array_equal(kept, [[3, 3, 0], [3, 5, 1], [0, 1, 1]])


@pytest.mark.parametrize("shape", [(0, 4), (6, 0), (0, 0)])
def test_empty_tables(shape):
    result = nesting.nesting_candidates(np.zeros(shape))
    n_codes = shape[1]
    np.testing.assert_array_equal(result.cooccurrence, np.zeros((n_codes, n_codes)))
    assert result.cooccurrence.shape == (n_codes, n_codes)
    assert result.pairs.shape == (0, 2) and result.duplicates.shape == (0, 2)
    assert result.containment.shape == (0,) and result.containment.dtype == np.float64


def test_identical_columns_are_duplicates_never_pairs():
    a = np.array([1, 0, 1, 1, 0, 1, 1], dtype=float)
    codes = np.column_stack([a, np.ones(7), 3 * a, np.zeros(7)])
    result = nesting.nesting_candidates(codes, 0.5, 0)
    np.testing.assert_array_equal(result.duplicates, [[0, 2]])
    np.testing.assert_array_equal(result.pairs, [[0, 1], [2, 1]])
    assert repr(result) == "<NestingCandidatesResult pairs=2 duplicates=1>"


def test_mutual_nesting_reports_both_directions():
    # Ten lines each, nine shared.
    codes = np.zeros((11, 2))
    codes[:10, 0] = 1
    codes[1:, 1] = 1
    result = nesting.nesting_candidates(codes, 0.9, 10)
    np.testing.assert_array_equal(result.pairs, [[0, 1], [1, 0]])
    np.testing.assert_array_equal(result.containment, [0.9, 0.9])
    assert nesting.nesting_candidates(codes, 0.9, 11).pairs.shape == (0, 2)


@pytest.mark.parametrize("threshold, reported", [(0.75, True), (0.7500000000000001, False)])
def test_ratio_equal_to_the_threshold_qualifies(threshold, reported):
    codes = np.zeros((5, 2))
    codes[:4, 0] = 1          # sub on 4 lines, 3 shared: ratio exactly 0.75
    codes[1:, 1] = 1
    result = nesting.nesting_candidates(codes, threshold, 1)
    assert ([0, 1] in result.pairs.tolist()) == reported


@pytest.mark.parametrize("value, is_present", [
    (2.5, True), (7.0, True), (5e-324, True), (2.2250738585072014e-308, True), (1e308, True),
    (0.0, False), (-0.0, False), (-1.0, False), (nan, False), (inf, False), (-inf, False),
])
def test_presence(value, is_present):
    codes = np.array([[value, 1.0]])
    assert nesting.nesting_candidates(codes, 1.0, 0).cooccurrence[0, 0] == int(is_present)


def test_min_rows_zero_behaves_like_one():
    codes = np.array([[0, 1, 1], [0, 1, 0]], dtype=float)
    zero = nesting.nesting_candidates(codes, 1.0, 0)
    one = nesting.nesting_candidates(codes, 1.0, 1)
    np.testing.assert_array_equal(zero.pairs, one.pairs)
    np.testing.assert_array_equal(zero.pairs, [[2, 1]])


def test_threshold_one_reports_only_full_containment():
    codes = np.array([[1, 1, 1], [1, 0, 1], [0, 0, 1], [1, 1, 1]], dtype=float)
    result = nesting.nesting_candidates(codes, 1.0, 1)
    np.testing.assert_array_equal(result.pairs, [[0, 2], [1, 0], [1, 2]])
    np.testing.assert_array_equal(result.containment, [1.0, 1.0, 1.0])


THRESHOLD_MESSAGE = r"^nesting_candidates: threshold must be in \(0, 1\]$"
MIN_ROWS_MESSAGE = r"^nesting_candidates: min_rows must be >= 0$"


@pytest.mark.parametrize("threshold, min_rows, message", [
    (0.0, 5, THRESHOLD_MESSAGE),
    (-0.5, 5, THRESHOLD_MESSAGE),
    (1.0000000000000002, 5, THRESHOLD_MESSAGE),
    (nan, 5, THRESHOLD_MESSAGE),
    (inf, 5, THRESHOLD_MESSAGE),
    (0.5, -1, MIN_ROWS_MESSAGE),
    (0.0, -1, THRESHOLD_MESSAGE),  # the threshold is checked first
])
@pytest.mark.parametrize("shape", [(5, 3), (0, 0)])
def test_invalid_arguments(threshold, min_rows, message, shape):
    with pytest.raises(ValueError, match=message):
        nesting.nesting_candidates(np.ones(shape), threshold, min_rows)


@pytest.mark.parametrize("bad", [
    lambda: nesting.nesting_candidates(ABC, "0.5"),
    lambda: nesting.nesting_candidates(ABC, 0.5, 2.0),
    lambda: nesting.nesting_candidates(ABC, 0.5, 2**31),
    lambda: nesting.nesting_candidates(ABC, None),
])
def test_arguments_that_do_not_convert(bad):
    with pytest.raises(TypeError):
        bad()


def random_codes(rng, n_lines, n_codes, density):
    codes = (rng.random((n_lines, n_codes)) < density) * rng.uniform(0.5, 3, (n_lines, n_codes))
    # Absent values of every kind, and a few nested, duplicated and empty codes.
    odd = rng.random(codes.shape)
    codes[odd < 0.02] = nan
    codes[(odd >= 0.02) & (odd < 0.03)] = -inf
    codes[(odd >= 0.03) & (odd < 0.04)] = -1
    codes[:, 1] = np.where(rng.random(n_lines) < 0.97, codes[:, 0], 0.0)  # 1 mostly within 0
    codes[:, 2] = np.where(codes[:, 3] > 0, 1.0, 0.0)            # 2 duplicates 3
    codes[:, 4] = 0.0                                            # 4 never present
    return codes


@pytest.mark.parametrize("n_lines, n_codes, density", [
    (50, 8, 0.3),
    (3000, 40, 0.02),   # sparse lines: counted line by line
    (3000, 12, 0.7),    # dense lines: counted through presence bits
    (5000, 40, 0.5),
    (1025, 7, 0.9),     # a last block of one line
])
def test_random_tables_match_the_reference(n_lines, n_codes, density):
    rng = np.random.default_rng(n_lines + n_codes)
    codes = random_codes(rng, n_lines, n_codes, density)
    for threshold, min_rows in [(0.95, 5), (0.5, 0), (0.9, 100)]:
        assert_matches_reference(codes, threshold, min_rows)


def test_mixed_dense_and_sparse_blocks():
    rng = np.random.default_rng(11)
    dense = random_codes(rng, 2500, 16, 0.8)
    sparse = random_codes(rng, 2500, 16, 0.02)
    assert_matches_reference(np.vstack([dense, sparse, dense[:700]]), 0.8, 3)


def test_cooccurrence_is_the_presence_matrix_product():
    rng = np.random.default_rng(2)
    codes = random_codes(rng, 20000, 30, 0.4)
    presence = (np.isfinite(codes) & (codes > 0)).astype(np.int64)
    result = nesting.nesting_candidates(codes)
    np.testing.assert_array_equal(result.cooccurrence, presence.T @ presence)
    with np.errstate(invalid="ignore"):  # code 4 is never present
        ratio = result.cooccurrence / np.diag(result.cooccurrence)[:, None]
    subs, parents = result.pairs.T
    np.testing.assert_allclose(result.containment, ratio[subs, parents], rtol=0, atol=0)
