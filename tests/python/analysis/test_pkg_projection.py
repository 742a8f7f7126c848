"""project at any scale and code count: the axes against numpy's SVD, the
shares of variance, the group axis's complement, and the means behind it."""
import numpy as np
import pandas as pd
import pytest

import norv


def example_networks():
    lines = norv.load_example()
    return norv.unit_networks(lines, units=["condition", "student"],
                              conversations=["team", "session"],
                              codes=norv.EXAMPLE_COLUMNS["codes"])


@pytest.fixture(autouse=True, scope="module")
def one_blas_thread():
    """numpy's references on one thread: its pool crawls on a busy machine."""
    try:
        from threadpoolctl import threadpool_limits
    except ImportError:  # pragma: no cover - a test extra
        yield
        return
    with threadpool_limits(1):
        yield


@pytest.fixture(scope="module")
def nets():
    return example_networks()


def signed(axes):
    """Every axis with its largest-magnitude loading positive."""
    return axes * np.sign(axes[np.argmax(np.abs(axes), axis=0), np.arange(axes.shape[1])])


def reference(rows, dims, first=None):
    """numpy's SVD of the centred rows (with the group direction removed):
    the axes, the shares of variance and the singular values, as plain numpy would."""
    centred = rows - rows.mean(axis=0)
    largest = np.linalg.svd(centred, compute_uv=False)[0]
    # Powers of two keep the sums of squares in range at any scale; numpy's SVD needs none.
    scale = 2.0 ** -np.frexp(np.abs(centred).max())[1]
    scaled = centred * scale
    total = (scaled ** 2).sum()
    fixed = np.empty((rows.shape[1], 0))
    if first is not None:
        difference = scaled[~first].mean(axis=0) - scaled[first].mean(axis=0)
        fixed = (difference / np.linalg.norm(difference))[:, None]
        centred = centred - np.outer(centred @ fixed[:, 0], fixed[:, 0])
    _, s, vt = np.linalg.svd(centred, full_matrices=False)
    count = dims - fixed.shape[1]
    axes = np.column_stack([fixed, signed(vt[:count].T)])
    # The group axis carries its points' sum of squares, a principal axis its σ².
    carried = np.r_[((scaled @ fixed) ** 2).sum(axis=0), (s[:count] * scale) ** 2]
    return axes, carried / total, s / largest


def check_against_reference(result, rows, dims, first=None):
    axes, explained, s = reference(rows, dims, first)
    loadings = np.asarray(result.loadings)
    np.testing.assert_allclose(loadings.T @ loadings, np.eye(dims), atol=1e-12)
    np.testing.assert_allclose(np.asarray(result.explained), explained, rtol=1e-9, atol=1e-13)
    assert np.asarray(result.explained).sum() <= 1.0
    q = 0 if first is None else 1
    # An axis is determined by the data only where its singular value stands
    # apart from its neighbours; there it must be numpy's, up to rounding
    # amplified by 1 / gap. Tied axes are compared as a subspace; axes of no
    # variance only by their orthogonality.
    gaps = np.minimum(np.abs(np.diff(np.r_[np.inf, s])), np.abs(np.diff(np.r_[s, 0.0])))
    for j in range(min(dims - q, len(s))):
        if gaps[j] > 1e-6 and s[j] > 1e-6:
            np.testing.assert_allclose(loadings[:, q + j], axes[:, q + j],
                                       atol=1e-11 / gaps[j], err_msg=f"axis {j}")
    if q < dims and dims - q < len(s) and s[dims - q - 1] - s[dims - q] > 1e-6:
        # The same subspace: every principal angle's cosine is 1.
        cosines = np.linalg.svd(loadings[:, q:].T @ axes[:, q:], compute_uv=False)
        np.testing.assert_allclose(cosines, 1.0, atol=1e-11 / (s[dims - q - 1] - s[dims - q]))
    np.testing.assert_allclose(loadings[:, :q], axes[:, :q], rtol=1e-12, atol=1e-14)


@pytest.mark.parametrize("scale", [1e-300, 1e-200, 1e-170, 1e160, 1e200, 1e300])
@pytest.mark.parametrize("groups", [None, "condition"])
def test_any_scale_gives_the_same_space(nets, scale, groups):
    # Formerly points off by up to 21 and explained [nan, nan] at 1e-170, NaN or
    # "Eigenvalues did not converge" at 1e160: the Gram matrix squared the scale.
    plain = norv.project(nets, groups=groups, normalize=False, dims=3)
    scaled = norv.project(nets * scale, groups=groups, normalize=False, dims=3)
    np.testing.assert_allclose(scaled.loadings, plain.loadings, rtol=1e-9, atol=1e-12)
    np.testing.assert_allclose(scaled.explained, plain.explained, rtol=1e-9)
    np.testing.assert_allclose(scaled.points / scale, plain.points, rtol=1e-9, atol=1e-9)
    rows = nets.to_numpy(dtype=float) * scale
    first = None if groups is None else np.asarray(
        nets.index.get_level_values("condition") == "coached")
    check_against_reference(scaled, rows, 3, first)


def test_axes_after_the_group_axis_stay_orthogonal_to_it_without_variance():
    # Formerly PC1 had dot product 0.131 with the group axis and explained summed to 1.017.
    x = [[1, 0, 0, 0], [0, 1, 1, 0], [0, 1, 1, 1e-8]]
    for dims in (2, 3):
        result = norv.project(x, groups=["a", "b", "b"], dims=dims)
        np.testing.assert_allclose(result.loadings.T @ result.loadings, np.eye(dims), atol=1e-12)
        assert result.explained.sum() <= 1.0
        np.testing.assert_allclose(result.explained.sum(), 1.0, rtol=1e-12)


@pytest.mark.parametrize("units, codes", [(12, 65), (60, 120), (200, 11), (3, 2)])
def test_many_codes_match_numpy(units, codes):
    # Formerly 11.5 s at 12 × 2,080 and 92.7 s with 2.9 GB at 60 × 7,140.
    rng = np.random.default_rng(units)
    rows = rng.poisson(1.0, size=(units, codes * (codes - 1) // 2)).astype(float)
    rows[: units // 2, :3] += 3.0
    first = np.arange(units) < units // 2
    dims = min(units, 3, rows.shape[1])
    result = norv.project(rows, dims=dims, normalize=False)
    check_against_reference(result, rows, dims)
    grouped = norv.project(rows, groups=np.where(first, "a", "b"), dims=dims, normalize=False)
    check_against_reference(grouped, rows, dims, first)


def test_differential_fuzz_against_numpy_svd():
    rng = np.random.default_rng(20)
    for case in range(60):
        codes = int(rng.integers(2, 121)) if case % 4 else int(rng.integers(2, 8))
        connections = codes * (codes - 1) // 2
        units = int(rng.integers(2, 90))
        rows = rng.poisson(rng.uniform(0.2, 4), size=(units, connections)).astype(float)
        rows[rng.random(units) < 0.3] *= rng.uniform(0, 3)   # rows of other lengths
        rows += rng.normal(0, 1e-3, rows.shape) * (case % 3 == 0)
        rows *= 10.0 ** rng.uniform(-300, 300)
        first = np.arange(units) % 2 == 0
        use_groups = case % 2 == 1 and connections >= 2
        dims = int(rng.integers(1, min(units, connections) + 1))
        normalize = case % 5 == 0
        if use_groups and dims < 2:
            dims = 2 if min(units, connections) >= 2 else 1
        groups = np.where(first, "a", "b") if use_groups else None
        result = norv.project(rows, groups=groups, dims=dims, normalize=normalize)
        given = norv.normalize_networks(rows) if normalize else rows
        try:
            check_against_reference(result, given, dims, first if use_groups else None)
        except AssertionError as error:
            raise AssertionError(f"case {case}: {units} × {connections}, dims {dims}, "
                                 f"groups {use_groups}, normalize {normalize}") from error


def test_no_numpy_decomposition_runs(monkeypatch, nets):
    # numpy's LAPACK runs on its thread pool; the projection's decompositions
    # belong to the package's serial kernels.
    def refuse(*args, **kwargs):
        raise AssertionError("numpy's linalg was called")
    for name in ("svd", "eig", "eigh", "qr"):
        monkeypatch.setattr(np.linalg, name, refuse)
    norv.project(nets)
    norv.project(nets, groups="condition", dims=3)


def test_mean_networks_near_the_largest_float(nets):
    # Formerly inf: the sum overflowed though the mean is representable.
    ones = nets.clip(upper=1)
    means = norv.mean_networks(ones * 1.7e308, "condition", normalize=False)
    assert np.isfinite(means.to_numpy()).all()
    expected = norv.mean_networks(ones, "condition", normalize=False) * 1.7e308
    pd.testing.assert_frame_equal(means, expected, rtol=1e-15)
