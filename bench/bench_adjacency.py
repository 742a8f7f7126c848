"""adjacency: connection order, names and network vectors."""
import numpy as np

from _norv import adjacency
from norv import adjacency as front_adjacency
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
                   check_equal,
                   front=lambda n=n: front_adjacency.connection_indices(n))
    for n in (10, 60, 300):
        names = [f"code{i}" for i in range(n)]
        yield Case("connection_names", f"n={n}",
                   lambda names=names: adjacency.connection_names(names),
                   lambda names=names: names_comprehension(names), "list comprehension",
                   lambda a, b: None if a == b else (_ for _ in ()).throw(AssertionError()),
                   front=lambda names=names: front_adjacency.connection_names(names))


def column_order(n, diagonal=False):
    """Row and column index of each connection, column by column (computed
    once, outside the timing: a user would cache them)."""
    cols, rows = np.tril_indices(n, 0 if diagonal else -1)
    return rows, cols


def numpy_fold(v, n, rows, cols, diagonal):
    m = v.reshape(n, n, order="F")
    s = m + m.T
    if diagonal:
        np.fill_diagonal(s, np.diag(m))
    return s[rows, cols]


def network_cases():
    rng = np.random.default_rng(0)
    for n in (10, 2000):
        v = rng.normal(size=n)
        rows, cols = column_order(n)
        yield Case("code_connections", f"n={n}", lambda v=v: adjacency.code_connections(v),
                   lambda v=v, r=rows, c=cols: np.outer(v, v)[r, c],
                   "np.outer + triangle gather", check_equal,
                   front=lambda v=v: front_adjacency.code_connections(v))
    for n in (10, 2000):
        flat = rng.normal(size=n * n)
        for diagonal in (False, True):
            rows, cols = column_order(n, diagonal)
            yield Case("fold_directed_network", f"n={n} diagonal={diagonal}",
                       lambda f=flat, d=diagonal: adjacency.fold_directed_network(f, d),
                       lambda f=flat, n=n, r=rows, c=cols, d=diagonal: numpy_fold(f, n, r, c, d),
                       "M + M.T + triangle gather", check_equal,
                       front=lambda f=flat, d=diagonal: front_adjacency.fold_directed_network(f, d))
    for n in (10, 2000, 3000):
        x = rng.normal(size=(n, n))
        yield Case("network_to_vector", f"{n}x{n} full",
                   lambda x=x: adjacency.network_to_vector(x),
                   lambda x=x: x.ravel(order="F"), "ravel(order='F')", check_equal,
                   front=lambda x=x: front_adjacency.network_to_vector(x))
        rows, cols = column_order(n)
        yield Case("network_to_vector", f"{n}x{n} upper",
                   lambda x=x: adjacency.network_to_vector(x, False),
                   lambda x=x, r=rows, c=cols: x[r, c], "triangle gather", check_equal,
                   front=lambda x=x: front_adjacency.network_to_vector(x, False))


_index_cases = cases


def cases():
    yield from _index_cases()
    yield from network_cases()
