"""Pair counts, connection indices and names."""
import numpy as np
import pytest

from _norv import adjacency


@pytest.mark.parametrize(
    "n, diagonal, expected",
    [(4, False, 6), (4, True, 10), (0, True, 0), (-1, True, 0), (0, False, 0), (1, False, 0),
     (-3, False, 6), (50000, False, 1249975000), (65536, False, 2147450880)],
)
def test_n_connections(n, diagonal, expected):
    assert adjacency.n_connections(n, diagonal) == expected
    if not diagonal:
        assert adjacency.choose_two(n) == expected
        assert adjacency.n_connections(n) == expected


@pytest.mark.parametrize("call, name, n", [
    (lambda: adjacency.choose_two(65537), "choose_two", 65537),
    (lambda: adjacency.n_connections(65536, True), "n_connections", 65536),
    (lambda: adjacency.connection_indices(70000), "connection_indices", 70000),
    (lambda: adjacency.connection_names(["c"] * 65537), "connection_names", 65537),
    (lambda: adjacency.connection_names(["\u00e9"] * 65536, True), "connection_names", 65536),
])
def test_counts_beyond_32_bits_are_refused(call, name, n):
    with pytest.raises(ValueError, match=f"^{name}: n = {n} gives more pairs than the 32-bit "
                                         "count can hold$"):
        call()


@pytest.mark.parametrize(
    "args, expected",
    [
        ((4,), [[0, 0, 1, 0, 1, 2], [1, 2, 2, 3, 3, 3]]),
        ((3, 0, True), [[0, 0, 1, 0, 1, 2]]),
        ((3, 1, True), [[0, 1, 1, 2, 2, 2]]),
        ((3, 5), [[0, 0, 0]]),
        ((3, -2), [[0, 0, 0]]),
        ((1,), np.zeros((2, 0))),
        ((0,), np.zeros((2, 0))),
        ((1, -1, True), [[0], [0]]),
        ((-3,), np.zeros((2, 6))),
    ],
)
def test_connection_indices(args, expected):
    got = adjacency.connection_indices(*args)
    expected = np.asarray(expected, dtype=np.int64)
    assert got.dtype == np.int64 and got.flags.c_contiguous
    assert got.shape == expected.shape
    np.testing.assert_array_equal(got, expected)


@pytest.mark.parametrize("n", [2, 5, 17])
@pytest.mark.parametrize("diagonal", [False, True])
def test_connection_order_against_numpy_triangle(n, diagonal):
    # Column-by-column order is numpy's row-by-row order on the transpose.
    lower_cols, lower_rows = np.tril_indices(n, 0 if diagonal else -1)
    idx = adjacency.connection_indices(n, diagonal=diagonal)
    np.testing.assert_array_equal(idx[0], lower_rows)
    np.testing.assert_array_equal(idx[1], lower_cols)
    p = np.arange(idx.shape[1])
    i, j = idx
    np.testing.assert_array_equal(j * (j + 1) // 2 + i if diagonal else j * (j - 1) // 2 + i, p)


@pytest.mark.parametrize(
    "names, diagonal, expected",
    [
        (["X", "Y", "Z"], False, ["X & Y", "X & Z", "Y & Z"]),
        (("X", "Y", "Z"), True, ["X & X", "X & Y", "Y & Y", "X & Z", "Y & Z", "Z & Z"]),
        ([], False, []),
        (["X"], False, []),
        (["X"], True, ["X & X"]),
        (["a b", ""], False, ["a b & "]),
        (np.array(["p", "q"]), False, ["p & q"]),
        (["a\x00", "b"], False, ["a\x00 & b"]),
        (["Daten", "Begr\u00fcndung", "\u2713"], False,
         ["Daten & Begr\u00fcndung", "Daten & \u2713", "Begr\u00fcndung & \u2713"]),
    ],
)
def test_connection_names(names, diagonal, expected):
    result = adjacency.connection_names(names, diagonal)
    assert result == expected
    # Equal strings must also hash and compare as the interpreter's own do.
    assert {name: True for name in result} == {name: True for name in expected}
