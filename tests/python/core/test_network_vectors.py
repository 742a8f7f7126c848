"""Per-unit code connections, folding of directed networks and flattening of
network matrices, all in the column-by-column connection order."""
import numpy as np
import pytest

from _norv import adjacency

inf, nan = np.inf, np.nan


def column_order_pairs(n, diagonal=False):
    """(rows, cols) of the upper triangle, column by column, from numpy."""
    cols, rows = np.tril_indices(n, 0 if diagonal else -1)
    return rows, cols


def test_docstrings():
    assert adjacency.code_connections.__doc__.split("\n", 2)[2] == (
        "Compute pairwise products v[j]*v[i] for all j < i (upper-triangle vector).")
    assert adjacency.fold_directed_network.__doc__.split("\n", 2)[2] == (
        "Fold a directed n*n flat vector to upper-triangle by summing A\u2192B + B\u2192A.\n"
        "diagonal=True keeps each self-connection (A\u2192A) once: A & A, A & B, B & B, ...")
    assert adjacency.network_to_vector.__doc__.split("\n", 2)[2] == (
        "Flatten an adjacency matrix to a vector.\n"
        "full=True: full n*n vector (directed)  full=False: upper-triangle only (undirected); "
        "diagonal=True includes A & A")
    signature = adjacency.network_to_vector.__doc__.split("\n")[0]
    assert "full: bool = True" in signature and "diagonal: bool = False" in signature


# --- code_connections

@pytest.mark.parametrize("v, expected", [
    ([1, 2, 3, 4], [2, 3, 6, 4, 8, 12]),
    ([], []),
    ([5], []),
    ([-2, 3], [-6]),
    ([nan, 2, 3], [nan, nan, 6]),
    ([inf, 0, 1], [nan, inf, 0]),
])
def test_code_connections_values(v, expected):
    out = adjacency.code_connections(np.array(v, dtype=float))
    assert out.dtype == np.float64 and out.shape == (len(expected),)
    np.testing.assert_array_equal(out, expected)


def test_code_connections_match_outer_product_in_connection_order():
    v = np.random.default_rng(1).normal(size=57)
    rows, cols = column_order_pairs(v.size)
    np.testing.assert_array_equal(adjacency.code_connections(v), np.outer(v, v)[rows, cols])


def test_code_connections_refuse_a_pair_count_beyond_32_bits():
    # 65,536 values give 2,147,450,880 pairs, the most a 32-bit count holds.
    with pytest.raises(ValueError, match="^code_connections: 65537 code values give more "
                                         "pairs than the 32-bit count can hold$"):
        adjacency.code_connections(np.zeros(65537))


# --- fold_directed_network

def test_fold_two_by_two():
    a00, a10, a01, a11 = 1.0, 20.0, 300.0, 4000.0
    flat = np.array([a00, a10, a01, a11])
    np.testing.assert_array_equal(adjacency.fold_directed_network(flat), [a01 + a10])
    np.testing.assert_array_equal(adjacency.fold_directed_network(flat, diagonal=True),
                                  [a00, a01 + a10, a11])


@pytest.mark.parametrize("diagonal", [False, True])
@pytest.mark.parametrize("n", [2, 3, 9, 40, 70])
def test_fold_matches_numpy_and_ignores_the_flattening_order(n, diagonal):
    m = np.random.default_rng(n).normal(size=(n, n))
    s = m + m.T
    if diagonal:
        np.fill_diagonal(s, np.diag(m))
    rows, cols = column_order_pairs(n, diagonal)
    expected = s[rows, cols]
    np.testing.assert_array_equal(
        adjacency.fold_directed_network(m.ravel(order="F"), diagonal), expected)
    np.testing.assert_array_equal(
        adjacency.fold_directed_network(m.ravel(order="C"), diagonal), expected)


@pytest.mark.parametrize("diagonal", [False, True])
def test_fold_of_a_length_that_is_not_square(diagonal):
    values = np.arange(1.0, 8.0)
    # 5 values: side 2, the fifth is ignored.
    np.testing.assert_array_equal(adjacency.fold_directed_network(values[:5], diagonal),
                                  adjacency.fold_directed_network(values[:4], diagonal))
    # 7 values: side 3, the last two entries are zeros.
    padded = np.concatenate([values, [0.0, 0.0]])
    np.testing.assert_array_equal(adjacency.fold_directed_network(values, diagonal),
                                  adjacency.fold_directed_network(padded, diagonal))


def test_fold_small_sides():
    np.testing.assert_array_equal(adjacency.fold_directed_network(np.array([7.0]), True), [7.0])
    assert adjacency.fold_directed_network(np.array([]), True).shape == (0,)
    for length in (0, 1, 2):
        with pytest.raises(IndexError,
                           match=r"^trimatu_ind\(\): requested diagonal is out of bounds$"):
            adjacency.fold_directed_network(np.ones(length))


def test_fold_passes_nan_and_infinity_through():
    m = np.array([[1.0, nan], [inf, 2.0]])
    out = adjacency.fold_directed_network(m.ravel(order="F"), diagonal=True)
    np.testing.assert_array_equal(out, [1.0, nan, 2.0])
    m = np.array([[1.0, -inf], [inf, 2.0]])
    np.testing.assert_array_equal(adjacency.fold_directed_network(m.ravel()), [nan])


# --- network_to_vector

@pytest.mark.parametrize("shape", [(0, 0), (1, 1), (3, 3), (2, 5), (5, 2), (0, 4), (4, 0),
                                   (37, 70), (70, 37)])
def test_full_flattening_is_fortran_order(shape):
    x = np.random.default_rng(shape[0] * 100 + shape[1]).normal(size=shape)
    np.testing.assert_array_equal(adjacency.network_to_vector(x), x.ravel(order="F"))
    np.testing.assert_array_equal(adjacency.network_to_vector(x, True, True), x.ravel(order="F"))


def test_small_network_in_every_mode():
    x = np.array([[1.0, 2.0], [3.0, 4.0]])
    np.testing.assert_array_equal(adjacency.network_to_vector(x), [1, 3, 2, 4])
    np.testing.assert_array_equal(adjacency.network_to_vector(x, full=False), [2])
    np.testing.assert_array_equal(adjacency.network_to_vector(x, full=False, diagonal=True),
                                  [1, 2, 4])


@pytest.mark.parametrize("diagonal", [False, True])
@pytest.mark.parametrize("n", [2, 5, 33, 80])
def test_upper_triangle_matches_numpy(n, diagonal):
    x = np.random.default_rng(n).normal(size=(n, n))
    rows, cols = column_order_pairs(n, diagonal)
    np.testing.assert_array_equal(adjacency.network_to_vector(x, False, diagonal), x[rows, cols])


def test_entries_below_the_diagonal_are_ignored():
    lower = np.tril(np.arange(1.0, 10.0).reshape(3, 3), -1)
    np.testing.assert_array_equal(adjacency.network_to_vector(lower, full=False), np.zeros(3))
    np.testing.assert_array_equal(adjacency.network_to_vector(lower, full=False, diagonal=True),
                                  np.zeros(6))


@pytest.mark.parametrize("shape", [(3, 2), (2, 3), (1, 4), (4, 1), (35, 70), (70, 35), (0, 3)])
def test_upper_trapezoid_of_a_non_square_network(shape):
    r, c = shape
    x = np.random.default_rng(r + 7 * c).normal(size=shape)
    expected = [x[i, j] for j in range(c) for i in range(min(j, r - 1) + 1)]
    np.testing.assert_array_equal(adjacency.network_to_vector(x, False, True), expected)


def test_trapezoid_order_of_small_shapes():
    x32 = np.array([[1.0, 2.0], [3.0, 4.0], [5.0, 6.0]])
    np.testing.assert_array_equal(adjacency.network_to_vector(x32, False, True), [1, 2, 4])
    x23 = np.array([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]])
    np.testing.assert_array_equal(adjacency.network_to_vector(x23, False, True), [1, 2, 5, 3, 6])


@pytest.mark.parametrize("shape, error, message", [
    ((2, 3), RuntimeError, r"^trimatu\(\): given matrix must be square sized$"),
    ((3, 2), RuntimeError, r"^trimatu\(\): given matrix must be square sized$"),
    ((0, 1), RuntimeError, r"^trimatu\(\): given matrix must be square sized$"),
    ((1, 1), IndexError, r"^trimatu\(\): requested diagonal is out of bounds$"),
    ((0, 0), IndexError, r"^trimatu\(\): requested diagonal is out of bounds$"),
])
def test_upper_triangle_shape_errors(shape, error, message):
    with pytest.raises(error, match=message):
        adjacency.network_to_vector(np.ones(shape), full=False)


def test_empty_network_with_full_or_diagonal():
    assert adjacency.network_to_vector(np.zeros((0, 0))).shape == (0,)
    assert adjacency.network_to_vector(np.zeros((0, 0)), False, True).shape == (0,)


def test_nan_and_infinity_pass_through_unchanged():
    x = np.array([[nan, inf], [-inf, 1.0]])
    np.testing.assert_array_equal(adjacency.network_to_vector(x), [nan, -inf, inf, 1.0])
    np.testing.assert_array_equal(adjacency.network_to_vector(x, False), [inf])
