"""Row-wise L2 normalisation and scaling by the largest row length."""
import numpy as np
import pytest

from _norv import normalization

inf, nan = np.inf, np.nan


def test_docstrings():
    assert normalization.normalize_networks.__doc__.split("\n", 2)[2] == (
        "Divide each row by its own L2 norm (project onto unit hypersphere). "
        "Zero rows are left unchanged.")
    assert normalization.scale_networks.__doc__.split("\n", 2)[2] == (
        "Divide all entries by the *largest* row L2 norm. Preserves relative magnitudes "
        "across rows.")


@pytest.mark.parametrize("m, expected", [
    ([[3, 4], [0, 0]], [[0.6, 0.8], [0, 0]]),
    ([[inf, 1], [nan, 2], [1, 0]], [[0, 0], [0, 0], [1, 0]]),
    ([[-inf, inf]], [[0, 0]]),
    ([[nan, nan]], [[0, 0]]),
    ([[-5, 0, 0]], [[-1, 0, 0]]),
])
def test_normalize_values(m, expected):
    out = normalization.normalize_networks(np.array(m, dtype=float))
    np.testing.assert_allclose(out, expected, rtol=1e-15, atol=0)


# A subnormal length carries fewer significant bits, hence the looser tolerance.
@pytest.mark.parametrize("magnitude, rtol", [(1e-200, 1e-15), (1e200, 1e-15), (1e300, 1e-15),
                                             (1e-310, 1e-12)])
def test_normalize_rows_whose_plain_sum_of_squares_under_or_overflows(magnitude, rtol):
    out = normalization.normalize_networks(np.array([[magnitude, -magnitude], [1.0, 1.0]]))
    np.testing.assert_allclose(out, [[0.5**0.5, -(0.5**0.5)], [0.5**0.5, 0.5**0.5]], rtol=rtol)


@pytest.mark.parametrize("row, expected", [
    ([1e-160], [1.0]),                       # sum of squares 1e-320 is subnormal
    ([3e-160, -4e-160], [0.6, -0.8]),
    ([1e-155, 1e-155, 1e-155, 1e-155], [0.5, 0.5, 0.5, 0.5]),
])
def test_normalize_rows_whose_sum_of_squares_is_subnormal(row, expected):
    np.testing.assert_allclose(normalization.normalize_networks(np.array([row])), [expected],
                               rtol=1e-15, atol=0)


def test_normalize_matches_numpy_on_well_scaled_rows():
    rng = np.random.default_rng(3)
    m = rng.normal(size=(60, 45)) * rng.uniform(0.01, 100, size=(60, 1))
    m[7] = 0.0
    lengths = np.linalg.norm(m, axis=1)
    expected = np.divide(m, lengths[:, None], out=np.zeros_like(m), where=lengths[:, None] > 0)
    out = normalization.normalize_networks(m)
    np.testing.assert_allclose(out, expected, rtol=1e-14, atol=0)
    np.testing.assert_allclose(np.linalg.norm(out, axis=1), (lengths > 0).astype(float),
                               rtol=1e-14)


def test_normalize_divides_rather_than_multiplies():
    # Exact row lengths 9 and 7; 7 / 9 and 7 * (1 / 9) differ in the last bit.
    m = np.array([[4.0, 4.0, 7.0], [2.0, 3.0, 6.0]])
    d = np.array([[9.0], [7.0]])
    assert (m / d != m * (1 / d)).any()
    np.testing.assert_array_equal(normalization.normalize_networks(m), m / d)


@pytest.mark.parametrize("m, expected", [
    ([[3, 4], [0, 1]], [[0.6, 0.8], [0, 0.2]]),
    ([[inf, 1], [3, 4]], [[inf, 0.2], [0.6, 0.8]]),
    ([[nan, 10], [0, 5]], [[nan, 2], [0, 1]]),
    ([[0, 0], [0, 0]], [[0, 0], [0, 0]]),
    ([[nan, 1], [inf, 2], [-inf, 0]], [[nan, 1], [inf, 2], [-inf, 0]]),
    ([[1e-200, 1e-200], [0, 4e-200]], [[0.25, 0.25], [0, 1]]),
    ([[1e200, 1e200], [0, 1e200]], [[0.5**0.5, 0.5**0.5], [0, 0.5**0.5]]),
])
def test_scale_values(m, expected):
    out = normalization.scale_networks(np.array(m, dtype=float))
    np.testing.assert_allclose(out, expected, rtol=1e-15, atol=0)


def test_scale_matches_numpy_on_well_scaled_rows():
    m = np.random.default_rng(4).normal(size=(80, 30))
    expected = m / np.linalg.norm(m, axis=1).max()
    np.testing.assert_allclose(normalization.scale_networks(m), expected, rtol=1e-14, atol=0)


@pytest.mark.parametrize("function", [normalization.normalize_networks,
                                      normalization.scale_networks])
@pytest.mark.parametrize("shape", [(0, 3), (4, 0), (0, 0)])
def test_empty_shapes_come_back_unchanged(function, shape):
    out = function(np.zeros(shape))
    assert out.shape == shape and out.dtype == np.float64


@pytest.mark.parametrize("function", [normalization.normalize_networks,
                                      normalization.scale_networks])
def test_every_output_entry_is_written(function):
    # Large outputs start uninitialised: rows that come out as zeros or as
    # copies must still be written, whatever the buffer held before.
    m = np.zeros((300, 301))
    m[::3] = np.random.default_rng(5).normal(size=(100, 301))
    m[1::3, 0] = nan
    for _ in range(3):
        out = function(m)
        assert np.isnan(out).sum() == (100 if function is normalization.scale_networks else 0)
        np.testing.assert_array_equal(out[2::3], 0.0)
        del out
