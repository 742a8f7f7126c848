"""Properties of the connection layout and row normalisation on random input:
shapes, dtypes, the documented exceptions only, and identities against a
direct numpy construction."""
import math

import numpy as np
import pytest
from hypothesis import assume, given
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

import _norv

INT32 = st.integers(-(2**31), 2**31 - 1)


def function(submodule, name):
    return getattr(getattr(_norv, submodule), name)


# Values that break naive arithmetic: NaN, ±inf, signed zeros, subnormals,
# magnitudes near the ends of the double range, and small integers (ties).
SPECIAL = st.sampled_from([0.0, -0.0, 1.0, -1.0, 2.0, math.nan, math.inf, -math.inf,
                           5e-324, -5e-324, 1e-310, 2.2250738585072014e-308, 1e-200,
                           1e200, 1.7976931348623157e308, -1e308, 1e-160, 1e160])
VALUES = st.one_of(SPECIAL, st.integers(-3, 3).map(float),
                   st.floats(allow_nan=True, allow_infinity=True, allow_subnormal=True))


def vectors(elements=VALUES, max_side=12):
    return hnp.arrays(np.float64, st.integers(0, max_side), elements=elements)


def matrices(elements=VALUES, max_side=7, min_side=0):
    return hnp.arrays(np.float64, hnp.array_shapes(min_dims=2, max_dims=2,
                                                   min_side=min_side, max_side=max_side),
                      elements=elements)


def connection_pairs(n, diagonal):
    """The connection order written out directly: column by column."""
    return [(i, j) for j in range(n) for i in range(j + 1 if diagonal else j)]


def same(a, b):
    """Bitwise-equal values, NaN equal to NaN, signed zeros distinguished."""
    a, b = np.asarray(a), np.asarray(b)
    return a.shape == b.shape and bool(np.all((a == b) & (np.signbit(a) == np.signbit(b))
                                              | (np.isnan(a) & np.isnan(b))))


# -- counting ----------------------------------------------------------------

# Around the 32-bit edges: 46341 (product just above 2**31), 65536 (the
# largest count without the diagonal), and the int32 extremes.
EDGES = st.sampled_from([46340, 46341, 65535, 65536, 65537, 2**31 - 1]).flatmap(
    lambda n: st.sampled_from([n, -n, -n - 1]))


@given(n=st.one_of(INT32, EDGES, st.integers(-70000, 70000)), diagonal=st.booleans())
def test_pair_counts_are_exact_or_refused(n, diagonal):
    # Exact wherever the count itself fits 32 bits, a ValueError beyond.
    count = (n * (n + 1) if diagonal else n * (n - 1)) // 2  # the product is never negative
    calls = [lambda: _norv.adjacency.n_connections(n, diagonal)]
    if not diagonal:
        calls.append(lambda: _norv.adjacency.choose_two(n))
    for call in calls:
        if count < 2**31:
            assert call() == count
        else:
            with pytest.raises(ValueError):
                call()


@given(n=st.integers(-6, 40), row=st.integers(-3, 3), diagonal=st.booleans())
def test_connection_indices_follow_the_connection_order(n, row, diagonal):
    table = _norv.adjacency.connection_indices(n, row, diagonal)
    k = _norv.adjacency.n_connections(n, diagonal)
    assert table.dtype == np.int64 and table.flags.c_contiguous
    assert table.shape == ((2, k) if row == -1 else (1, k))
    pairs = connection_pairs(n, diagonal)
    if n <= 0:
        assert not table.any()  # the count formula gives k, the loops never run
        return
    assert len(pairs) == k
    offset = 1 if diagonal else -1
    for p, (i, j) in enumerate(pairs):
        assert p == j * (j + offset) // 2 + i
    expected = np.array(pairs, dtype=np.int64).reshape(k, 2).T
    if row in (0, 1):
        expected = expected[row:row + 1]
    elif row != -1:
        expected = np.zeros((1, k), dtype=np.int64)
    np.testing.assert_array_equal(table, expected)


@given(names=st.lists(st.text(max_size=4), max_size=12), diagonal=st.booleans(),
       as_tuple=st.booleans())
def test_connection_names_pair_the_codes_in_connection_order(names, diagonal, as_tuple):
    result = _norv.adjacency.connection_names(tuple(names) if as_tuple else names, diagonal)
    assert type(result) is list
    assert result == [f"{names[i]} & {names[j]}"
                      for i, j in connection_pairs(len(names), diagonal)]


# -- network vectors ---------------------------------------------------------

@given(v=vectors())
def test_code_connections_multiplies_each_pair_once(v):
    code_connections = function("adjacency", "code_connections")
    out = code_connections(v)
    assert out.dtype == np.float64 and out.ndim == 1
    pairs = connection_pairs(len(v), False)
    with np.errstate(all="ignore"):
        expected = np.array([v[i] * v[j] for i, j in pairs], dtype=np.float64)
    assert same(out, expected)


def folded_reference(v, diagonal):
    n = int(math.floor(math.sqrt(len(v)) + 0.5))
    flat = np.zeros(n * n)
    used = min(len(v), n * n)
    flat[:used] = v[:used]
    m = flat.reshape(n, n, order="F")
    with np.errstate(all="ignore"):
        s = m + m.T
    if diagonal:
        np.fill_diagonal(s, np.diag(m))
    return np.array([s[i, j] for i, j in connection_pairs(n, diagonal)], dtype=np.float64)


@given(v=vectors(max_side=30), diagonal=st.booleans())
def test_fold_directed_network_adds_each_direction(v, diagonal):
    fold = function("adjacency", "fold_directed_network")
    n = int(math.floor(math.sqrt(len(v)) + 0.5))
    if not diagonal and n <= 1:
        with pytest.raises(IndexError, match=r"^trimatu_ind\(\): requested diagonal is out of bounds$"):
            fold(v, diagonal)
        return
    out = fold(v, diagonal)
    assert out.dtype == np.float64 and out.ndim == 1
    assert same(out, folded_reference(v, diagonal))


SQUARE = st.integers(0, 7).flatmap(lambda n: hnp.arrays(np.float64, (n, n), elements=VALUES))


@given(x=SQUARE, diagonal=st.booleans())
def test_fold_of_a_flattened_network_is_its_symmetric_part(x, diagonal):
    # Folding the column-major flattening of a square network equals folding
    # its row-major one: A→B + B→A is symmetric.
    fold = function("adjacency", "fold_directed_network")
    to_vector = function("adjacency", "network_to_vector")
    assume(diagonal or len(x) >= 2)
    flat = to_vector(x, True)
    assert same(flat, x.ravel(order="F"))
    assert same(fold(flat, diagonal), fold(np.ascontiguousarray(x).ravel(), diagonal))


@given(x=matrices(), full=st.booleans(), diagonal=st.booleans())
def test_network_to_vector_reads_column_by_column(x, full, diagonal):
    to_vector = function("adjacency", "network_to_vector")
    r, c = x.shape
    if full:
        expected = x.ravel(order="F")
    elif diagonal:
        expected = [x[i, j] for j in range(c) for i in range(min(j + 1, r))]
    elif r != c:
        with pytest.raises(RuntimeError, match=r"^trimatu\(\): given matrix must be square sized$"):
            to_vector(x, full, diagonal)
        return
    elif r <= 1:
        with pytest.raises(IndexError, match=r"^trimatu\(\): requested diagonal is out of bounds$"):
            to_vector(x, full, diagonal)
        return
    else:
        expected = [x[i, j] for i, j in connection_pairs(r, False)]
    out = to_vector(x, full, diagonal)
    assert out.dtype == np.float64 and out.ndim == 1
    assert same(out, np.array(expected, dtype=np.float64))


@given(seed=st.integers(0, 2**32 - 1), rows=st.integers(0, 70), cols=st.integers(0, 70),
       offset=st.booleans())
def test_full_flattening_copies_every_bit(seed, rows, cols, offset):
    # Shapes on both sides of the register blocks, and a view that does not
    # start at the array's first element; NaN payloads and signed zeros are
    # copied as they are.
    to_vector = function("adjacency", "network_to_vector")
    rng = np.random.default_rng(seed)
    bits = rng.integers(0, 2**64, size=rows * cols + 1, dtype=np.uint64, endpoint=False)
    flat = bits.view(np.float64)[int(offset):][:rows * cols]
    x = flat.reshape(rows, cols)
    out = to_vector(x)
    assert np.array_equal(out.view(np.uint64), x.ravel(order="F").view(np.uint64))


@pytest.mark.parametrize("shape", [(1024, 520), (1023, 515), (2004, 1001), (18, 70000)])
def test_full_flattening_of_networks_larger_than_the_caches(shape):
    to_vector = function("adjacency", "network_to_vector")
    x = np.random.default_rng(shape[0]).normal(size=shape)
    x[::97, ::31] = -0.0
    out = to_vector(x)
    assert np.array_equal(out.view(np.uint64), x.ravel(order="F").view(np.uint64))


# -- normalisation -----------------------------------------------------------

DBL_MAX = np.finfo(np.float64).max


def row_length(row):
    """Plain length, rescaled by the largest entry when it under- or
    overflows (NaN for rows holding NaN or an infinity)."""
    with np.errstate(all="ignore"):
        plain = math.sqrt(math.fsum(float(x) * float(x) for x in row))
        if plain != 0 and math.isfinite(plain):
            return plain
        if not np.all(np.isfinite(row)):
            return math.nan
        a = float(np.max(np.abs(row))) if len(row) else 0.0
        return 0.0 if a == 0 else a * math.sqrt(math.fsum((x / a) ** 2 for x in row))


def exact_enough(row):
    """Rows whose plain sum of squares lands among the subnormals lose bits in
    any summation order; exact comparisons skip them."""
    s = math.fsum(float(x) * float(x) for x in row) if np.all(np.isfinite(row)) else 1.0
    return s == 0 or s >= np.finfo(np.float64).tiny


@given(m=matrices(max_side=10))
def test_normalize_networks_puts_usable_rows_on_the_unit_sphere(m):
    normalize = function("normalization", "normalize_networks")
    z = normalize(m)
    assert z.dtype == np.float64 and z.shape == m.shape
    for row, out in zip(m, z):
        d = row_length(row)
        if not (math.isfinite(d) and d > 0):
            assert not out.any() and not np.isnan(out).any()
            continue
        # Tiny entries of a long row may underflow to zero, nothing else.
        assert np.all(np.isfinite(out)) and np.all((out == 0) | (np.sign(out) == np.sign(row)))
        if exact_enough(row):
            np.testing.assert_allclose(out, row / d, rtol=1e-13, atol=1e-300)


@given(m=matrices(max_side=10))
def test_normalize_networks_is_idempotent_on_its_finite_rows(m):
    normalize = function("normalization", "normalize_networks")
    once = normalize(m)
    twice = normalize(once)
    assert twice.shape == m.shape
    # A unit row is divided by a length within a few ulps of 1. A row whose
    # own length is subnormal has no precise length to divide by (two
    # entries of 5e-324 have length 5e-324, not 7e-324): not unit afterwards.
    precise = [not 0 < row_length(row) < np.finfo(np.float64).tiny for row in m]
    np.testing.assert_allclose(twice[precise], once[precise], rtol=1e-14, atol=1e-300)


@given(m=matrices(max_side=10))
def test_scale_networks_divides_by_the_largest_finite_row_length(m):
    scale = function("normalization", "scale_networks")
    out = scale(m)
    assert out.dtype == np.float64 and out.shape == m.shape
    lengths = [row_length(row) for row in m] if m.shape[1] else []
    largest = max([d for d in lengths if abs(d) <= DBL_MAX], default=0.0)
    if not largest > 0:
        assert same(out, m)
        return
    with np.errstate(all="ignore"):
        expected = m / largest  # a tiny largest length may overflow finite entries
    assert np.array_equal(np.isnan(out), np.isnan(expected))
    if all(exact_enough(row) for row in m):
        np.testing.assert_allclose(out, expected, rtol=1e-13, atol=1e-300)
