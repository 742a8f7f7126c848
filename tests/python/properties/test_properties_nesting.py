"""Properties of nested-code detection on random code tables: the result
tables match a direct numpy construction exactly, presence is all that
counts, and the co-occurrence matrix has the shape of a count of shared
lines."""
import math

import numpy as np
import pytest
from hypothesis import given
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

import _norv
from helpers.nesting_reference import assert_matches_reference


def function():
    return _norv.nesting.nesting_candidates


# Mostly 0/1 so codes nest and duplicate often; the rest probes presence:
# only finite values above 0 count.
PRESENCE = st.one_of(st.sampled_from([0.0, 1.0]), st.sampled_from([0.0, 1.0]),
                     st.sampled_from([-0.0, -1.0, 2.5, 7.0, 5e-324, 1e-310, 1e308, math.nan,
                                      math.inf, -math.inf]),
                     st.floats(allow_nan=True, allow_infinity=True, allow_subnormal=True))
TABLES = hnp.arrays(np.float64, hnp.array_shapes(min_dims=2, max_dims=2, min_side=0,
                                                 max_side=12), elements=PRESENCE)
THRESHOLDS = st.one_of(st.floats(0, 1, exclude_min=True), st.sampled_from([0.5, 0.9, 0.95, 1.0]))
MIN_ROWS = st.integers(0, 6)


@given(codes=TABLES, threshold=THRESHOLDS, min_rows=MIN_ROWS)
def test_nesting_candidates_match_a_direct_count(codes, threshold, min_rows):
    result = function()(codes, threshold, min_rows)
    co, pairs, containment, duplicates = assert_matches_reference(result, codes, threshold,
                                                                  min_rows)
    n = codes.shape[1]
    assert result.cooccurrence.dtype == np.int64 and result.cooccurrence.shape == (n, n)
    assert result.pairs.dtype == np.int64 and result.pairs.shape == (len(pairs), 2)
    assert result.containment.dtype == np.float64
    assert result.containment.shape == (len(pairs),)
    assert result.duplicates.dtype == np.int64 and result.duplicates.shape == (len(duplicates), 2)
    assert repr(result) == (f"<NestingCandidatesResult pairs={len(pairs)} "
                            f"duplicates={len(duplicates)}>")


@given(codes=TABLES)
def test_cooccurrence_counts_shared_lines(codes):
    co = function()(codes).cooccurrence
    diagonal = np.diag(co)
    np.testing.assert_array_equal(co, co.T)
    assert np.all(co <= diagonal[:, None]) and np.all(co <= diagonal[None, :])
    assert np.all(diagonal <= len(codes)) and np.all(co >= 0)


@given(codes=TABLES, threshold=THRESHOLDS, min_rows=MIN_ROWS)
def test_only_presence_matters(codes, threshold, min_rows):
    nesting_candidates = function()
    present = (np.isfinite(codes) & (codes > 0)).astype(np.float64)
    a = nesting_candidates(codes, threshold, min_rows)
    b = nesting_candidates(present * 3.0, threshold, min_rows)
    for name in ("cooccurrence", "pairs", "containment", "duplicates"):
        np.testing.assert_array_equal(getattr(a, name), getattr(b, name), err_msg=name)
    if min_rows == 0:
        c = nesting_candidates(codes, threshold, 1)
        np.testing.assert_array_equal(a.pairs, c.pairs)


@given(codes=TABLES, threshold=st.one_of(st.floats(allow_nan=True, allow_infinity=True),
                                          st.sampled_from([0.0, -0.0, 1.0, 1.0000000000000002])),
       min_rows=st.integers(-(2**31), 2**31 - 1))
def test_invalid_arguments_raise_value_error_threshold_first(codes, threshold, min_rows):
    nesting_candidates = function()
    if not 0 < threshold <= 1:
        with pytest.raises(ValueError, match=r"^nesting_candidates: threshold must be in \(0, 1\]$"):
            nesting_candidates(codes, threshold, min_rows)
    elif min_rows < 0:
        with pytest.raises(ValueError, match=r"^nesting_candidates: min_rows must be >= 0$"):
            nesting_candidates(codes, threshold, min_rows)
    else:
        assert nesting_candidates(codes, threshold, min_rows).pairs.shape[1] == 2


ODD_VALUES = np.array([-0.0, -1.0, 2.5, 5e-324, 1e-310, 1e308, np.nan, np.inf, -np.inf])


@given(seed=st.integers(0, 2**32 - 1), lines=st.integers(0, 2600), codes=st.integers(0, 140),
       densities=st.lists(st.sampled_from([0.0, 0.01, 0.05, 0.3, 0.9]), min_size=1,
                          max_size=3))
def test_large_tables_match_a_direct_count(seed, lines, codes, densities):
    # Past 64 codes and 1,024 lines, with the density changing from one
    # stretch of lines to the next and odd values sprinkled in.
    rng = np.random.default_rng(seed)
    stretches = np.array_split(np.arange(lines), len(densities))
    table = np.zeros((lines, codes))
    for rows, density in zip(stretches, densities):
        table[rows] = rng.random((len(rows), codes)) < density
    odd = rng.random((lines, codes)) < 0.01
    table[odd] = rng.choice(ODD_VALUES, size=int(odd.sum()))
    assert_matches_reference(function()(table, 0.9, 2), table, 0.9, 2)
