"""adjacency: connection order, names and network vectors."""
import numpy as np

from _norv import adjacency
from harness import Case


def numpy_connection_indices(n):
    # numpy's triangle is row by row; the column-by-column order is the
    # lower triangle of the transpose, with the two index rows swapped.
    cols, rows = np.tril_indices(n, -1)
    return np.vstack([rows, cols])


def names_comprehension(names):
    return [f"{names[i]} & {names[j]}" for j in range(len(names)) for i in range(j)]


def check_equal(ours, peer):
    np.testing.assert_array_equal(ours, peer)


def cases():
    for n in (10, 2000):
        yield Case("connection_indices", f"n={n}", lambda n=n: adjacency.connection_indices(n),
                   lambda n=n: numpy_connection_indices(n), "np.tril_indices + vstack",
                   check_equal)
    for n in (10, 60, 300):
        names = [f"code{i}" for i in range(n)]
        yield Case("connection_names", f"n={n}",
                   lambda names=names: adjacency.connection_names(names),
                   lambda names=names: names_comprehension(names), "list comprehension",
                   lambda a, b: None if a == b else (_ for _ in ()).throw(AssertionError()))
