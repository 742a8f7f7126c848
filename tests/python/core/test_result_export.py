"""Result arrays: exact dtype, layout, lifetime of the buffer behind them."""

import gc
import weakref

import numpy as np
import pytest

import _norv

adj, norm = _norv.adjacency, _norv.normalization

# One result of each way a binding builds its output array.
RESULTS = {
    "vector": (lambda: adj.code_connections(np.arange(1.0, 7.0)), "d", (15,)),
    "row-major float": (lambda: norm.normalize_networks(np.arange(1.0, 13.0).reshape(3, 4)), "d", (3, 4)),
    "row-major index": (lambda: adj.connection_indices(5), "q", (2, 10)),
    "empty": (lambda: adj.code_connections(np.arange(1.0)), "d", (0,)),
}


@pytest.mark.parametrize("name", RESULTS)
def test_results_are_plain_writeable_arrays(name):
    make, char, shape = RESULTS[name]
    r = make()
    assert type(r) is np.ndarray and r.dtype.char == char and r.shape == shape
    assert r.flags.c_contiguous and r.flags.writeable and r.flags.aligned
    assert np.shares_memory(np.asarray(r.base), r) or r.size == 0
    assert memoryview(r).format == char


@pytest.mark.parametrize("name", [n for n in RESULTS if n != "empty"])
def test_views_keep_the_buffer_until_the_last_one_goes(name):
    make, _, _ = RESULTS[name]
    r = make()
    expected = r.copy()
    view = r[1:]
    inner = view.T[::-1]
    alive = weakref.ref(r)
    del r
    churn = [np.full(64, 7.0) for _ in range(2000)]  # would reuse a freed buffer
    np.testing.assert_array_equal(view, expected[1:])
    del view, churn
    gc.collect()
    np.testing.assert_array_equal(inner, expected[1:].T[::-1])
    assert alive() is not None
    del inner
    gc.collect()
    assert alive() is None


def test_result_signatures_name_numpy_arrays():
    assert adj.code_connections.__nb_signature__[0][0].endswith(
        "-> numpy.ndarray[dtype=float64, shape=(*)]")
    assert adj.connection_indices.__nb_signature__[0][0].endswith(
        "-> numpy.ndarray[dtype=int64, shape=(*, *)]")
    assert norm.normalize_networks.__nb_signature__[0][0].endswith(
        "-> numpy.ndarray[dtype=float64, shape=(*, *)]")
