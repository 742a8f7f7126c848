"""dist_dist_correlation against scipy's pairwise distances and numpy's
Pearson correlation."""
import math

import numpy as np
import pytest
from scipy.spatial.distance import pdist

from _norv import trajectory


def reference(X, Y):
    return np.corrcoef(pdist(X), pdist(Y))[0, 1]


def rotation(angle):
    c, s = math.cos(angle), math.sin(angle)
    return np.array([[c, -s], [s, c]])


@pytest.mark.parametrize("n, p, q", [
    (3, 2, 2), (4, 1, 3), (10, 5, 2), (57, 3, 3), (200, 2, 7), (30, 40, 33),
])
def test_agrees_with_pdist_and_corrcoef(n, p, q):
    rng = np.random.default_rng(n * 100 + p)
    X = rng.normal(size=(n, p))
    Y = X[:, :1] @ rng.normal(size=(1, q)) + rng.normal(scale=0.5, size=(n, q))
    r = trajectory.dist_dist_correlation(X, Y)
    assert type(r) is float
    # corrcoef centres and sums differently: agreement to a few ulps of the
    # sums of squares, relative to the result.
    assert r == pytest.approx(reference(X, Y), rel=1e-12, abs=1e-14)


def test_symmetric_in_its_arguments():
    rng = np.random.default_rng(5)
    X, Y = rng.normal(size=(40, 3)), rng.normal(size=(40, 6))
    assert trajectory.dist_dist_correlation(X, Y) == trajectory.dist_dist_correlation(Y, X)


def test_a_pair_order_mistake_would_show():
    # Distances of X and Y must be paired the same way: a configuration
    # whose distances only match Y's when the pairs line up.
    X = np.array([[0.0, 0.0], [1.0, 0.0], [0.0, 3.0], [5.0, 5.0]])
    Y = X[:, ::-1] * 2.0
    assert trajectory.dist_dist_correlation(X, Y) == pytest.approx(1.0, abs=1e-15)
    assert trajectory.dist_dist_correlation(X, Y[[1, 0, 2, 3]]) == pytest.approx(
        reference(X, Y[[1, 0, 2, 3]]), rel=1e-13)


@pytest.mark.parametrize("transform", [
    lambda X: X,
    lambda X: 3.5 * X,
    lambda X: X @ rotation(0.7).T + [10.0, -4.0],
], ids=["same", "scaled", "rotated and shifted"])
def test_same_geometry_gives_one(transform):
    X = np.random.default_rng(2).normal(size=(25, 2))
    assert trajectory.dist_dist_correlation(X, transform(X)) == pytest.approx(1.0, abs=1e-14)


TRIANGLE = np.array([[0.0, 0.0], [1.0, 0.0], [0.5, math.sqrt(3.0) / 2]])
SQUARE_ISH = np.array([[0.0, 0.0], [1.0, 0.0], [0.0, 2.0], [3.0, 3.0]])


@pytest.mark.parametrize("X, Y", [
    (SQUARE_ISH, SQUARE_ISH[:3]),                      # row counts differ
    (np.empty((0, 2)), np.empty((0, 4))),
    (SQUARE_ISH[:1], SQUARE_ISH[:1]),
    (SQUARE_ISH[:2], SQUARE_ISH[:2]),
    (np.ones((4, 3)), SQUARE_ISH),                     # all distances 0
    (SQUARE_ISH, np.ones((4, 3))),
    (TRIANGLE, SQUARE_ISH[:3]),                        # all distances equal
    (SQUARE_ISH * 1e-7, SQUARE_ISH),                   # deviations below the 1e-12 test
], ids=["rows differ", "n=0", "n=1", "n=2", "identical rows X", "identical rows Y",
        "equilateral", "tiny deviations"])
def test_degenerate_configurations_give_zero(X, Y):
    assert trajectory.dist_dist_correlation(X, Y) == 0.0


def test_tiny_deviations_are_zero_although_a_correlation_exists():
    X = SQUARE_ISH * 1e-7
    assert abs(reference(X, SQUARE_ISH)) > 0.5
    assert trajectory.dist_dist_correlation(X, SQUARE_ISH) == 0.0


@pytest.mark.parametrize("where", [(0, 0), (3, 1)])
@pytest.mark.parametrize("side", ["X", "Y"])
def test_nan_gives_nan(where, side):
    X, Y = SQUARE_ISH.copy(), SQUARE_ISH[:, ::-1].copy() + 1.0
    (X if side == "X" else Y)[where] = np.nan
    assert math.isnan(trajectory.dist_dist_correlation(X, Y))


def test_different_column_counts_and_three_points():
    # n = 3 uses the pairs (0,1), (0,2), (1,2).
    X = np.array([[0.0, 0, 0, 0, 0], [3.0, 4, 0, 0, 0], [0.0, 0, 0, 0, 12]])
    Y = np.array([[0.0, 0.0], [1.0, 0.0], [0.0, 2.0]])
    dX, dY = np.array([5.0, 12.0, 13.0]), np.array([1.0, 2.0, math.sqrt(5.0)])
    expected = np.corrcoef(dX, dY)[0, 1]
    assert trajectory.dist_dist_correlation(X, Y) == pytest.approx(expected, rel=1e-14)


def test_row_counts_beyond_32_bits_are_rejected():
    huge = np.empty((2**31, 0))   # no memory behind it
    with pytest.raises(ValueError, match="^X has 2147483648 rows; at most 2147483647 "
                                         "are supported$"):
        trajectory.dist_dist_correlation(huge, huge)
