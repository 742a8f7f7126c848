"""Centring of unit points, t-based mean intervals and IQR outlier intervals."""
import numpy as np
import pytest
import scipy.stats

from _norv import modeling

INF, NAN = np.inf, np.nan


def column_means_in_pairs(x):
    """Column means summed as the library does: even rows and odd rows in two
    running sums, added at the end."""
    even = np.zeros(x.shape[1])
    odd = np.zeros(x.shape[1])
    for row in x[0::2]:
        even += row
    for row in x[1::2]:
        odd += row
    return (even + odd) / x.shape[0]


# ---- center_points

@pytest.mark.parametrize("shape", [(1, 4), (2, 3), (101, 7), (64, 1), (4097, 1025)])
def test_center_points_subtracts_column_means(shape):
    x = np.random.default_rng(sum(shape)).normal(3.0, 5.0, size=shape)
    got = modeling.center_points(x)
    assert got.shape == shape
    np.testing.assert_array_equal(got, x - column_means_in_pairs(x))
    np.testing.assert_allclose(got, x - x.mean(axis=0), rtol=0, atol=1e-13)
    np.testing.assert_allclose(got.mean(axis=0), 0.0, atol=1e-13)


def test_center_points_single_row_and_no_columns():
    np.testing.assert_array_equal(modeling.center_points(np.array([[1.5, -2.0, 7.0]])),
                                  np.zeros((1, 3)))
    assert modeling.center_points(np.zeros((4, 0))).shape == (4, 0)


def test_center_points_non_finite_columns_stay_apart():
    x = np.array([[1.0, NAN, 1e308, 2.0, 2.0],
                  [2.0, 5.0, 1e308, 3.0, INF],
                  [6.0, 1.0, 1e308, INF, 3.0]])
    got = modeling.center_points(x)
    np.testing.assert_array_equal(got[:, 0], [-2.0, -1.0, 3.0])
    assert np.isnan(got[:, 1]).all()
    # The sum overflows; the mean is recovered without overflow.
    np.testing.assert_array_equal(got[:, 2], [0.0, 0.0, 0.0])
    # An infinity makes the mean infinite, or NaN once a finite value follows
    # it in the running mean.
    np.testing.assert_array_equal(got[:, 3], [-INF, -INF, NAN])
    assert np.isnan(got[:, 4]).all()


@pytest.mark.parametrize("n_dims", [0, 1, 3])
def test_center_points_without_rows_raises(n_dims):
    with pytest.raises(RuntimeError) as err:
        modeling.center_points(np.zeros((0, n_dims)))
    assert str(err.value) == (f"each_row(): incompatible size; expected 1x{n_dims}, "
                              f"got 0x{n_dims}")


# ---- mean_ci

@pytest.mark.parametrize("n", [2, 3, 5, 30, 200])
@pytest.mark.parametrize("conf", [0.5, 0.9, 0.95, 0.999])
def test_mean_ci_matches_scipy_t_interval(n, conf):
    x = np.random.default_rng(n).normal(1.0, 3.0, size=(n, 3))
    got = modeling.mean_ci(x, conf_level=conf)
    mean = x.mean(axis=0)
    half = scipy.stats.t.ppf(1 - (1 - conf) / 2, n - 1) * x.std(axis=0, ddof=1) / np.sqrt(n)
    assert got.shape == (3, 3)
    np.testing.assert_allclose(got[:, 0], mean, rtol=1e-14)
    np.testing.assert_allclose(got[:, 2] - got[:, 0], half, rtol=1e-10)
    np.testing.assert_allclose(got[:, 0] - got[:, 1], half, rtol=1e-10)


def test_mean_ci_default_level_and_two_values():
    c = scipy.stats.t.ppf(0.975, 1)
    got = modeling.mean_ci(np.array([[1.0, 2.0], [3.0, 2.0]]))
    np.testing.assert_allclose(got[0], [2.0, 2.0 - c, 2.0 + c], rtol=1e-12)
    np.testing.assert_array_equal(got[1], [2.0, 2.0, 2.0])  # constant column, SD 0


@pytest.mark.parametrize(
    "points, expected",
    [
        (np.zeros((0, 2)), [[NAN] * 3] * 2),
        (np.array([[4.0, -1.0]]), [[4.0, -INF, INF], [-1.0, -INF, INF]]),
    ],
    ids=["no rows", "one row"],
)
def test_mean_ci_tiny_groups(points, expected):
    np.testing.assert_array_equal(modeling.mean_ci(points), expected)


def test_mean_ci_extreme_levels():
    x = np.array([[1.0, 5.0], [2.0, 5.0], [4.0, 5.0]])
    m = 7.0 / 3.0
    np.testing.assert_array_equal(modeling.mean_ci(x, conf_level=0.0)[0], [m, m, m])
    np.testing.assert_array_equal(modeling.mean_ci(x, conf_level=1.0),
                                  [[m, -INF, INF], [5.0, NAN, NAN]])
    below = modeling.mean_ci(x, conf_level=-0.5)
    assert below[0, 1] > below[0, 2]


def test_mean_ci_nan_level_gives_no_interval():
    x = np.random.default_rng(2).normal(size=(6, 3))
    got = modeling.mean_ci(x, conf_level=NAN)
    np.testing.assert_allclose(got[:, 0], x.mean(axis=0), rtol=1e-14)
    assert np.isnan(got[:, 1:]).all()
    # A single unit has no degrees of freedom: the bounds are infinite anyway.
    np.testing.assert_array_equal(modeling.mean_ci(x[:1], conf_level=NAN)[:, 1:],
                                  [[-INF, INF]] * 3)


def test_mean_ci_non_finite_values_do_not_raise():
    x = np.array([[1.0, NAN, 1.0], [2.0, 1.0, 2.0], [3.0, 2.0, INF]])
    got = modeling.mean_ci(x)
    assert np.isfinite(got[0]).all()
    assert np.isnan(got[1]).all()
    np.testing.assert_array_equal(got[2], [INF, NAN, INF])  # inf - inf, inf + inf


# ---- outlier_ci

# Past 1,024 units the quartiles are found by sampled narrowing, and
# dimensions are gathered 32 at a time (70 leaves a partial block).
@pytest.mark.parametrize("shape", [(2, 1), (3, 2), (10, 4), (101, 3), (5000, 70)])
@pytest.mark.parametrize("factor", [1.5, 3.0, 0.0])
def test_outlier_ci_matches_numpy_percentiles(shape, factor):
    rng = np.random.default_rng(shape[0])
    x = np.round(rng.normal(size=shape), 1)  # ties included
    q1, q3 = np.percentile(x, [25, 75], axis=0, method="linear")
    got = modeling.outlier_ci(x, iqr_factor=factor)
    assert got.shape == (shape[1], 2)
    np.testing.assert_allclose(got[:, 1], (q3 - q1) * factor, rtol=1e-14, atol=1e-15)
    np.testing.assert_array_equal(got[:, 0], -got[:, 1])


@pytest.mark.parametrize(
    "points, expected",
    [
        (np.array([[1.0], [2.0], [3.0], [4.0]]), [[-2.25, 2.25]]),
        (np.array([[4.0], [1.0], [3.0], [2.0]]), [[-2.25, 2.25]]),  # unsorted input
        (np.array([[-INF], [1.0], [2.0], [INF]]), [[-INF, INF]]),
        (np.zeros((0, 3)), [[NAN, NAN]] * 3),
    ],
)
def test_outlier_ci_cases(points, expected):
    np.testing.assert_array_equal(modeling.outlier_ci(points), expected)


def test_outlier_ci_single_unit_keeps_signed_zero():
    got = modeling.outlier_ci(np.array([[3.0, -2.0]]))
    np.testing.assert_array_equal(got, [[0.0, 0.0], [0.0, 0.0]])
    assert np.signbit(got[:, 0]).all() and not np.signbit(got[:, 1]).any()


@pytest.mark.parametrize("column", [0, 2])
def test_outlier_ci_rejects_nan(column):
    x = np.ones((5, 3))
    x[3, column] = NAN
    with pytest.raises(RuntimeError, match=r"^sort\(\): detected NaN$"):
        modeling.outlier_ci(x)
