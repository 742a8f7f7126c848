"""trajectory.fit_poly: least-squares curves, the orthogonal basis and degree
selection, against numpy oracles computed independently."""
import numpy as np
import numpy.polynomial.polynomial as npoly
import pytest

from _norv import trajectory

KEYS = ["degree", "coeffs_x", "coeffs_y", "basis", "basis_alpha", "basis_norm2",
        "cv_error", "aic", "t", "fitted_points"]
TOO_FEW_DISTINCT = "orthogonal polynomial degree must be less than number of unique time points."


def noisy_track(n, seed=0, degree=3):
    rng = np.random.default_rng(seed)
    t = np.linspace(0.0, 1.0, n)
    x = npoly.polyval(t, rng.normal(size=degree + 1)) + rng.normal(0, 0.05, n)
    y = np.sin(2.5 * t) + rng.normal(0, 0.05, n)
    return np.column_stack([x, y])


def poly_orthogonal_parameters(t, degree):
    """Centring constants and squared norms as R's poly() builds them: QR of
    the centred Vandermonde matrix, Z = Q·diag(R)."""
    mean = t.mean()
    centred = t - mean
    q, r = np.linalg.qr(np.vander(centred, degree + 1, increasing=True))
    z2 = (q * np.diag(r)) ** 2
    norm2 = z2.sum(axis=0)
    alpha = (centred @ z2) / norm2 + mean
    return alpha[:degree], np.concatenate([[1.0], norm2])


def leave_one_out_error(t, xy, degree):
    """Sum over points and both coordinates of the squared error of a fit
    made without that point."""
    total = 0.0
    for i in range(len(t)):
        keep = np.arange(len(t)) != i
        for column in (0, 1):
            coef = npoly.polyfit(t[keep], xy[keep, column], degree)
            total += (xy[i, column] - npoly.polyval(t[i], coef)) ** 2
    return total


def test_result_dict_keys_types_and_shapes():
    points = noisy_track(12)
    result = trajectory.fit_poly(points, fixed_degree=2)
    assert list(result) == KEYS
    assert type(result["degree"]) is int and result["degree"] == 2
    assert type(result["cv_error"]) is float and type(result["aic"]) is float
    assert result["basis"] == "orthogonal"
    shapes = {"coeffs_x": (3,), "coeffs_y": (3,), "basis_alpha": (2,), "basis_norm2": (4,),
              "t": (12,), "fitted_points": (12, 2)}
    for key, shape in shapes.items():
        assert result[key].dtype == np.float64 and result[key].shape == shape, key
    np.testing.assert_array_equal(result["t"], np.linspace(0.0, 1.0, 12))


@pytest.mark.parametrize("basis", ["orthogonal", "raw"])
@pytest.mark.parametrize("degree", [1, 2, 3, 5])
def test_fixed_degree_power_coefficients_match_polyfit(basis, degree):
    points = noisy_track(25, seed=degree)
    t = np.sort(np.random.default_rng(degree).uniform(-1.0, 3.0, 25))
    result = trajectory.fit_poly(points, t=t, fixed_degree=degree, basis=basis)
    assert result["degree"] == degree
    for key, column in (("coeffs_x", 0), ("coeffs_y", 1)):
        expected = npoly.polyfit(t, points[:, column], degree)
        np.testing.assert_allclose(result[key], expected, rtol=1e-8, atol=1e-10)
        np.testing.assert_allclose(result["fitted_points"][:, column],
                                   npoly.polyval(t, expected), rtol=0, atol=1e-10)


@pytest.mark.parametrize("degree", [1, 2, 3])
def test_scores_match_leave_one_out_refits_and_the_aic_formula(degree):
    points = noisy_track(15, seed=4)
    t = np.linspace(0.0, 1.0, 15)
    result = trajectory.fit_poly(points, fixed_degree=degree)
    np.testing.assert_allclose(result["cv_error"], leave_one_out_error(t, points, degree),
                               rtol=1e-9)
    residuals = points - result["fitted_points"]
    sigma2 = (residuals ** 2).sum() / (2 * 15)
    np.testing.assert_allclose(result["aic"], 15 * np.log(sigma2) + 4 * (degree + 1), rtol=1e-12)


@pytest.mark.parametrize("t", [
    np.linspace(0.0, 1.0, 9),
    np.array([0.3, 2.0, 2.0, 5.1, 7.7, 8.0, 8.0, 9.5]),
    np.random.default_rng(3).uniform(-50.0, 20.0, 30),
], ids=["even", "repeats", "random"])
@pytest.mark.parametrize("degree", [1, 2, 4])
def test_orthogonal_basis_parameters_match_a_centred_vandermonde_qr(t, degree):
    points = np.column_stack([np.cos(t), t])
    result = trajectory.fit_poly(points, t=t, fixed_degree=degree)
    alpha, norm2 = poly_orthogonal_parameters(t, degree)
    np.testing.assert_allclose(result["basis_alpha"], alpha, rtol=1e-10, atol=1e-12)
    np.testing.assert_allclose(result["basis_norm2"], norm2, rtol=1e-9)
    assert result["basis_norm2"][0] == 1.0


def test_even_t_gives_the_textbook_orthogonal_constants():
    result = trajectory.fit_poly(noisy_track(10), fixed_degree=3)
    np.testing.assert_allclose(result["basis_norm2"][1], 10.0, rtol=1e-14)
    np.testing.assert_allclose(result["basis_alpha"], 0.5, rtol=1e-13)


@pytest.mark.parametrize("t, highest", [
    (np.array([0.0, 0.0, 1.0, 1.0]), 1),
    (np.array([-0.0, 0.0, 1.0, 1.0]), 1),
    (np.linspace(0.0, 1e-4, 10), 2),
    (np.linspace(0.0, 0.01, 10), 4),
    (np.linspace(0.0, 1.0, 20), 18),
], ids=["repeated", "signed-zeros", "span-1e-4", "span-0.01", "twenty"])
def test_orthogonal_basis_rank_threshold(t, highest):
    points = np.column_stack([t, t ** 2])
    for degree in range(1, highest + 1):
        assert trajectory.fit_poly(points, t=t, fixed_degree=degree)["degree"] == degree
    with pytest.raises(ValueError) as error:
        trajectory.fit_poly(points, t=t, fixed_degree=highest + 1)
    assert str(error.value) == TOO_FEW_DISTINCT
    # The raw basis never runs out of distinct values.
    raw = trajectory.fit_poly(points, t=t, fixed_degree=highest + 1, basis="raw")
    assert raw["degree"] == highest + 1 and raw["basis_alpha"].size == 0


def test_constant_t_fails_orthogonal_and_passes_raw():
    points = noisy_track(6)
    t = np.full(6, 2.0)
    with pytest.raises(ValueError, match="unique time points"):
        trajectory.fit_poly(points, t=t)
    assert trajectory.fit_poly(points, t=t, basis="raw")["degree"] >= 1


def test_singular_raw_normal_matrix_uses_the_pseudo_inverse(capfd):
    # Degree 2 on t = (0, 0, 1, 1): t² = t, the normal matrix is exactly singular.
    t = np.array([0.0, 0.0, 1.0, 1.0])
    points = np.array([[1.0, 0.0], [3.0, 1.0], [2.0, 5.0], [6.0, 4.0]])
    result = trajectory.fit_poly(points, t=t, fixed_degree=2, basis="raw")
    assert capfd.readouterr() == ("", "")  # the failed inverse is silent
    # Any least-squares solution projects onto the span of 1 and t.
    design = np.column_stack([np.ones(4), t])
    projection = design @ np.linalg.lstsq(design, points, rcond=None)[0]
    np.testing.assert_allclose(result["fitted_points"], projection, atol=1e-12)
    np.testing.assert_allclose(npoly.polyval(t, result["coeffs_x"]), projection[:, 0],
                               atol=1e-12)


def automatic_choice(points, degrees, **kwargs):
    scores = [trajectory.fit_poly(points, fixed_degree=k, **kwargs) for k in degrees]
    key = "aic" if kwargs.get("criterion") == "aic" else "cv_error"
    return degrees[int(np.argmin([s[key] for s in scores]))]


@pytest.mark.parametrize("n, max_degree, degrees", [
    (12, 3, [1, 2, 3]),
    (4, 3, [1, 2]),
    (6, 10, [1, 2, 3, 4]),
    (30, 5, [1, 2, 3, 4, 5]),
])
def test_automatic_degree_is_the_best_score_in_the_capped_range(n, max_degree, degrees):
    # A polynomial of the capped degree, barely noisy: every degree below
    # the cap misses it, so the cap is the choice.
    t = np.linspace(0.0, 1.0, n)
    rng = np.random.default_rng(n)
    top = degrees[-1]
    points = np.column_stack([npoly.polyval(t, np.r_[rng.normal(size=top), 20.0]),
                              npoly.polyval(t, np.r_[rng.normal(size=top), -15.0])])
    points += rng.normal(0, 1e-6, points.shape)
    result = trajectory.fit_poly(points, max_degree=max_degree)
    assert result["degree"] == automatic_choice(points, degrees) == degrees[-1]
    for criterion in ("aic", "AIC", "cv"):
        chosen = trajectory.fit_poly(points, max_degree=max_degree, criterion=criterion)
        assert chosen["degree"] == automatic_choice(points, degrees, criterion=criterion)


def test_noisy_data_selects_an_inner_degree_and_reports_its_scores():
    points = noisy_track(40, seed=9, degree=2)
    result = trajectory.fit_poly(points)
    expected = automatic_choice(points, [1, 2, 3])
    assert result["degree"] == expected
    fixed = trajectory.fit_poly(points, fixed_degree=expected)
    for key in ("cv_error", "aic", "coeffs_x", "coeffs_y"):
        np.testing.assert_array_equal(result[key], fixed[key])


@pytest.mark.parametrize("n", [2, 3])
def test_few_points_fit_only_degree_one(n):
    points = np.column_stack([np.arange(n) ** 2.0, np.arange(n) ** 3.0])
    assert trajectory.fit_poly(points, max_degree=5)["degree"] == 1


def test_equal_scores_keep_the_lower_degree():
    # All-zero points: every degree fits exactly, every score is 0.0.
    zeros = np.zeros((8, 2))
    for criterion in ("loocv", "aic"):
        result = trajectory.fit_poly(zeros, criterion=criterion)
        assert result["degree"] == 1 and result["cv_error"] == 0.0


@pytest.mark.parametrize("criterion", ["loocv", "aic"])
def test_nan_scores_keep_the_first_degree(criterion):
    points = noisy_track(10)
    points[3, 1] = np.nan
    result = trajectory.fit_poly(points, criterion=criterion)
    assert result["degree"] == 1
    assert np.isnan(result["cv_error"])
    np.testing.assert_allclose(result["aic"], 10 * np.log(1e-12) + 8, rtol=1e-15)


def test_straight_line_floors_sigma_and_aic_prefers_degree_one():
    t = np.linspace(0.0, 1.0, 10)
    points = np.column_stack([2 * t - 1, 0.5 * t])
    result = trajectory.fit_poly(points, criterion="aic")
    assert result["degree"] == 1
    np.testing.assert_allclose(result["aic"], 10 * np.log(1e-12) + 8, rtol=1e-15)
    np.testing.assert_allclose(result["coeffs_x"], [-1.0, 2.0], atol=1e-14)


def test_interpolating_degree_clamps_leverages():
    points = noisy_track(5)
    result = trajectory.fit_poly(points, fixed_degree=4)
    np.testing.assert_allclose(result["fitted_points"], points, atol=1e-10)
    # Every leverage is 1, clamped to 0.9999: cv = rss / 1e-8.
    rss = ((points - result["fitted_points"]) ** 2).sum()
    np.testing.assert_allclose(result["cv_error"], rss / (1 - 0.9999) ** 2, rtol=1e-6)


def test_bases_agree_on_fitted_points_and_power_coefficients():
    points = noisy_track(20, seed=2)
    orth = trajectory.fit_poly(points, fixed_degree=3)
    raw = trajectory.fit_poly(points, fixed_degree=3, basis="raw")
    assert raw["basis"] == "raw" and raw["basis_alpha"].size == raw["basis_norm2"].size == 0
    for key in ("fitted_points", "coeffs_x", "coeffs_y"):
        np.testing.assert_allclose(raw[key], orth[key], rtol=1e-9, atol=1e-11)
    np.testing.assert_allclose(raw["cv_error"], orth["cv_error"], rtol=1e-8)


@pytest.mark.parametrize("t", [None, np.array([]), np.array([0.0, 5.0, 9.0])],
                         ids=["none", "empty", "wrong-length"])
def test_missing_or_mismatched_t_becomes_evenly_spaced(t):
    points = noisy_track(7)
    result = trajectory.fit_poly(points, t)
    np.testing.assert_array_equal(result["t"], np.linspace(0.0, 1.0, 7))
    assert result["t"][-1] == 1.0
    np.testing.assert_array_equal(result["coeffs_x"], trajectory.fit_poly(points)["coeffs_x"])


def test_negative_fixed_degree_means_automatic():
    points = noisy_track(11, seed=6)
    for key, value in trajectory.fit_poly(points, fixed_degree=-1).items():
        np.testing.assert_array_equal(value, trajectory.fit_poly(points)[key])


def test_extra_columns_are_ignored():
    points = noisy_track(9)
    wide = np.column_stack([points, np.full(9, 99.0)])
    np.testing.assert_array_equal(trajectory.fit_poly(wide)["fitted_points"],
                                  trajectory.fit_poly(points)["fitted_points"])


@pytest.mark.parametrize("max_degree", [0, -3])
def test_no_degree_examined_returns_the_initial_record(max_degree):
    result = trajectory.fit_poly(noisy_track(6), max_degree=max_degree, basis="unchecked")
    assert list(result) == KEYS
    assert result["degree"] == 1 and result["basis"] == "orthogonal"
    assert result["cv_error"] == 0.0 and result["aic"] == 0.0
    for key in ("coeffs_x", "coeffs_y", "basis_alpha", "basis_norm2", "t"):
        assert result[key].shape == (0,), key
    assert result["fitted_points"].shape == (0, 0)


@pytest.mark.parametrize("points, kwargs, error, message", [
    (np.zeros((1, 2)), {}, ValueError,
     "fit_poly_loocv2d requires at least 2 points and 2 columns."),
    (np.zeros((0, 2)), {}, ValueError,
     "fit_poly_loocv2d requires at least 2 points and 2 columns."),
    (np.zeros((5, 1)), {}, ValueError,
     "fit_poly_loocv2d requires at least 2 points and 2 columns."),
    (np.zeros((5, 2)), {"basis": "Orthogonal"}, ValueError,
     "basis must be 'orthogonal' or 'raw'."),
    (np.zeros((5, 2)), {"fixed_degree": 7}, ValueError,
     "fixed_degree 7 is above n - 1 = 4, the largest degree 5 points allow"),
    (np.zeros((5, 2)), {"fixed_degree": 2147483647, "basis": "raw"}, ValueError,
     "fixed_degree 2147483647 is above n - 1 = 4, the largest degree 5 points allow"),
    (np.zeros((5, 2)), {"t": np.array([0.0, 1.0, np.nan, 3.0, 4.0])}, RuntimeError,
     "unique(): detected NaN"),
    # Automatic mode fails as soon as a degree examined reaches the distinct count.
    (np.zeros((6, 2)), {"t": np.array([0.0, 0.0, 1.0, 1.0, 2.0, 2.0])}, ValueError,
     TOO_FEW_DISTINCT),
], ids=["one-point", "no-points", "one-column", "basis-case", "fixed-too-high",
        "fixed-int-max", "nan-t", "repeated-t-automatic"])
def test_errors(points, kwargs, error, message):
    with pytest.raises(error) as raised:
        trajectory.fit_poly(points, **kwargs)
    assert str(raised.value) == message


def test_fixed_degree_of_n_minus_one_is_allowed_and_nan_t_is_fine_for_raw():
    points = noisy_track(5)
    assert trajectory.fit_poly(points, fixed_degree=4)["degree"] == 4
    t = np.array([0.0, 1.0, np.nan, 3.0, 4.0])
    result = trajectory.fit_poly(points, t=t, fixed_degree=1, basis="raw")
    assert np.isnan(result["coeffs_x"]).all()


def test_argument_types_are_checked():
    points = noisy_track(5)
    with pytest.raises(TypeError):
        trajectory.fit_poly(points, max_degree=2.0)
    with pytest.raises(TypeError):
        trajectory.fit_poly(points, basis=None)
    assert "t: ndarray[dtype=float64, shape=(*), order='C', device='cpu', writable=False] | None = None" \
        in trajectory.fit_poly.__doc__
    assert trajectory.fit_poly.__doc__.endswith(
        "\n\nFit 2D parametric polynomial curve with R-compatible orthogonal or raw basis.")
