"""project at any scale and code count: the axes against numpy's SVD, the
shares of variance, the group axis's complement, and the means behind it."""
import pickle
import warnings

import numpy as np
import pandas as pd
import pytest
import scipy.stats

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
    np.testing.assert_allclose(scaled.nodes / scale, plain.nodes, rtol=1e-9, atol=1e-9)
    np.testing.assert_allclose(scaled.fit, plain.fit, rtol=1e-12)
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


@pytest.mark.filterwarnings("ignore::norv.SmallUnitsWarning")  # random data holds empty networks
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


@pytest.mark.filterwarnings("ignore::norv.SmallUnitsWarning")  # random data holds empty networks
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



def three_groups(units=90, seed=1):
    """Networks over 6 codes with three groups of unequal size and distinct means."""
    rng = np.random.default_rng(seed)
    labels = np.array(["a"] * 40 + ["b"] * 30 + ["c"] * 20)
    values = rng.poisson(2.0, size=(units, 15)).astype(float)
    values[labels == "a", 0] += 3.0
    values[labels == "b", 4] += 4.0
    values[labels == "c", 9] += 2.0
    index = pd.MultiIndex.from_arrays([labels, [f"u{k}" for k in range(units)]],
                                      names=["condition", "unit"])
    return pd.DataFrame(values, index=index, columns=[f"k{j}" for j in range(15)])


def group_axes_by_hand(rows, labels, names, count):
    """numpy's principal axes of the size-weighted centred group means."""
    centred = rows - rows.mean(axis=0)
    means = np.array([centred[labels == g].mean(axis=0) for g in names])
    sizes = np.array([(labels == g).sum() for g in names])
    _, _, vt = np.linalg.svd(means * np.sqrt(sizes)[:, None], full_matrices=False)
    axes = signed(vt[:count].T)
    if means[0] @ axes[:, 0] > 0:
        axes[:, 0] *= -1
    return axes, means


@pytest.mark.parametrize("reference", [None, "b"])
def test_three_groups_span_their_means_then_the_rest(reference):
    networks = three_groups()
    result = norv.project(networks, groups="condition", dims=4, reference=reference)
    names = ("a", "b", "c") if reference is None else ("b", "a", "c")
    assert result.group_names == names
    assert list(result.points.columns) == ["group_axis1", "group_axis2", "PC1", "PC2"]
    rows = norv.normalize_networks(networks.to_numpy())
    labels = np.asarray(networks.index.get_level_values("condition"))
    axes, means = group_axes_by_hand(rows, labels, names, 2)
    loadings = result.loadings.to_numpy()
    np.testing.assert_allclose(loadings[:, :2], axes, atol=1e-12)
    np.testing.assert_allclose(loadings.T @ loadings, np.eye(4), atol=1e-12)
    # The group axes carry every group mean: on the principal axes all means are 0.
    points = result.points.to_numpy()
    for g in names:
        np.testing.assert_allclose(points[labels == g, 2:].mean(axis=0), 0, atol=1e-12)
    assert points[labels == names[0], 0].mean() < 0
    # Ordered by the between-group sum of squares they carry.
    between = [sum((labels == g).sum() * points[labels == g, j].mean() ** 2 for g in names)
               for j in range(2)]
    assert between[0] > between[1]
    # The principal axes of what the group axes leave, as numpy finds them.
    centred = rows - rows.mean(axis=0)
    rest = centred - (centred @ axes) @ axes.T
    _, s, vt = np.linalg.svd(rest, full_matrices=False)
    np.testing.assert_allclose(loadings[:, 2:], signed(vt[:2].T), atol=1e-10)
    np.testing.assert_allclose(result.explained.to_numpy()[2:],
                               s[:2] ** 2 / (centred ** 2).sum(), rtol=1e-10)
    pd.testing.assert_frame_equal(result.transform(networks), result.points, rtol=1e-12,
                                  atol=1e-15)


def test_fewer_dims_than_group_axes_keep_the_leading_ones():
    networks = three_groups()
    both = norv.project(networks, groups="condition", dims=3)
    one = norv.project(networks, groups="condition", dims=1)
    assert list(one.points.columns) == ["group_axis1"]
    np.testing.assert_allclose(one.loadings["group_axis1"], both.loadings["group_axis1"],
                               atol=1e-14)


def test_reference_turns_the_two_group_axis():
    networks = planted_two()
    default = norv.project(networks, groups="group", dims=3)
    turned = norv.project(networks, groups="group", dims=3, reference="b")
    assert default.group_names == ("a", "b") and turned.group_names == ("b", "a")
    np.testing.assert_array_equal(turned.loadings["group_axis"], -default.loadings["group_axis"])
    np.testing.assert_allclose(turned.points["group_axis"], -default.points["group_axis"],
                               rtol=1e-14)
    pd.testing.assert_frame_equal(turned.points.iloc[:, 1:], default.points.iloc[:, 1:])
    same = norv.project(networks, groups="group", dims=3, reference="a")
    pd.testing.assert_frame_equal(same.points, default.points)


def planted_two(units=40, seed=2):
    rng = np.random.default_rng(seed)
    values = rng.poisson(2.0, size=(units, 10)).astype(float)
    first = np.arange(units) % 2 == 0
    values[first, 0] += 3.0
    index = pd.Index(np.where(first, "a", "b"), name="group")
    return pd.DataFrame(values, index=index, columns=[f"k{j}" for j in range(10)])


def test_mean_networks_of_three_groups():
    networks = three_groups()
    means = norv.mean_networks(networks, "condition")
    assert list(means.index) == ["a", "b", "c"]
    rows = norv.normalize_networks(networks.to_numpy())
    labels = networks.index.get_level_values("condition")
    for g in "abc":
        np.testing.assert_allclose(means.loc[g], rows[labels == g].mean(axis=0), rtol=1e-13)


def collinear_means():
    # Group c's units are the average of a's and b's: the three means lie on a line.
    a = np.array([[2.0, 0, 0, 1], [2.0, 0, 1, 0]])
    b = np.array([[0.0, 2, 0, 1], [0.0, 2, 1, 0]])
    return np.vstack([a, b, (a + b) / 2]), ["a"] * 2 + ["b"] * 2 + ["c"] * 2


@pytest.mark.parametrize("call, message", [
    (lambda n: norv.project(n, groups="condition", reference="z"),
     "reference: 'z' is not a group \\(groups: 'a', 'b', 'c'\\)"),
    (lambda n: norv.project(n, reference="a"), "reference: a reference group needs groups"),
    (lambda n: norv.project(n, groups=["a"] * 90), "at least two groups, got 1: 'a'"),
    (lambda n: norv.project(collinear_means()[0], groups=collinear_means()[1], dims=2,
                            normalize=False), "span only 1 direction"),
    (lambda n: norv.mean_networks(n, ["a"] * 90), "at least two groups, got 1"),
])
def test_bad_groups_are_named(call, message):
    with pytest.raises(ValueError, match=message):
        call(three_groups())


def test_collinear_means_still_give_their_one_axis():
    rows, labels = collinear_means()
    result = norv.project(rows, groups=labels, dims=1, normalize=False)
    direction = np.array([-1.0, 1, 0, 0]) / np.sqrt(2)
    np.testing.assert_allclose(result.loadings[:, 0], direction, atol=1e-14)


def centroids_by_hand(rows, nodes):
    """c_u = Σ_k w_uk (n_i + n_j) / 2 / Σ_k w_uk, connection by connection."""
    codes = len(nodes)
    pairs = [(i, j) for j in range(codes) for i in range(j)]
    out = np.full((len(rows), nodes.shape[1]), np.nan)
    for u, w in enumerate(rows):
        if w.sum() > 0:
            out[u] = sum(w[k] * (nodes[i] + nodes[j]) / 2 for k, (i, j) in enumerate(pairs)) \
                / w.sum()
    return out


def code_weights_by_hand(rows, codes):
    pairs = [(i, j) for j in range(codes) for i in range(j)]
    a = np.zeros((len(rows), codes))
    for k, (i, j) in enumerate(pairs):
        a[:, i] += rows[:, k] / 2
        a[:, j] += rows[:, k] / 2
    return a / rows.sum(axis=1, keepdims=True)


@pytest.mark.filterwarnings("ignore::norv.SmallUnitsWarning")  # random data holds empty networks
def test_nodes_are_the_least_squares_fit_of_the_centroids_to_the_points():
    networks = three_groups()
    networks.iloc[3] = 0.0                       # one unit without a network
    result = norv.project(networks, groups="condition", dims=3)
    rows = norv.normalize_networks(networks.to_numpy())
    points = result.points.to_numpy()
    present = rows.sum(axis=1) > 0
    a = code_weights_by_hand(rows[present], 6)
    expected = np.linalg.lstsq(a, points[present], rcond=None)[0]
    np.testing.assert_allclose(result.nodes.to_numpy(), expected, atol=1e-10)
    assert list(result.nodes.index) == list(range(6))   # its columns name no code pairs
    centroids = result.centroids.to_numpy()
    np.testing.assert_allclose(centroids, centroids_by_hand(rows, result.nodes.to_numpy()),
                               rtol=1e-12, atol=1e-14)
    assert np.isnan(centroids[3]).all() and result.empty_units == 1
    for axis in range(3):
        p, c = points[present, axis], centroids[present, axis]
        np.testing.assert_allclose(result.fit.iloc[axis]["pearson"], np.corrcoef(p, c)[0, 1],
                                   rtol=1e-12)
        np.testing.assert_allclose(result.fit.iloc[axis]["spearman"],
                                   scipy.stats.spearmanr(p, c).statistic, rtol=1e-12)
    assert list(result.fit.index) == list(result.points.columns)
    pd.testing.assert_frame_equal(result.transform(networks, centroids=True), result.centroids,
                                  rtol=1e-12)


@pytest.mark.parametrize("codes", [["Data", "Claim", "Plan"], ["A & B", "C", "D & E", "F"], [1, 2, 3]])
def test_nodes_are_named_by_the_codes(codes):
    names = norv.connection_names([str(c) for c in codes])
    rng = np.random.default_rng(4)
    networks = pd.DataFrame(rng.poisson(2.0, (20, len(names))) + 1.0, columns=names)
    result = norv.project(networks, dims=2)
    assert list(result.nodes.index) == [str(c) for c in codes]


def test_connections_that_are_no_code_pairs_have_no_nodes():
    result = norv.project(np.random.default_rng(5).poisson(2.0, (10, 4)) + 1.0, dims=2)
    assert result.nodes is None and result.centroids is None and result.fit is None
    with pytest.raises(ValueError, match="centroids: this projection has no node positions"):
        result.transform(np.ones((2, 4)), centroids=True)


def test_the_labelled_views_are_new_objects_over_read_only_arrays():
    result = norv.project(three_groups(), groups="condition", dims=3)
    points = result.points
    points.iloc[0, 0] = 99.0                      # edits the caller's frame only
    assert result.points.iloc[0, 0] != 99.0
    assert not result.point_values.flags.writeable
    with pytest.raises(AttributeError, match="read-only"):
        result.normalize = False
    frame = result.to_frame()
    assert list(frame.columns) == ["condition", "group_axis1", "group_axis2", "PC1"]
    pd.testing.assert_frame_equal(frame.iloc[:, 1:], result.points)
    back = pickle.loads(pickle.dumps(result))
    pd.testing.assert_frame_equal(back.nodes, result.nodes)
    assert back.group_names == ("a", "b", "c") and repr(back) == repr(result)
    assert repr(result).startswith("<ProjectionResult 90 units, group_axis1 ")


def directed_networks(codes, units=40, seed=6, order=None):
    """Directed networks ("i -> j"), two groups, the columns in `order` (a
    permutation of unit_networks' order) and the fourth unit empty."""
    rng = np.random.default_rng(seed)
    names = [f"{a} -> {b}" for a in codes for b in codes if a != b]
    values = rng.poisson(1.5, (units, len(names))).astype(float)
    values[: units // 2, 0] += 4.0
    values[3] = 0.0
    index = pd.MultiIndex.from_arrays([["a", "b"] * (units // 2),
                                       [f"u{k}" for k in range(units)]], names=["group", "unit"])
    frame = pd.DataFrame(values, index=index, columns=names)
    return frame if order is None else frame.iloc[:, order]


@pytest.mark.parametrize("codes, shuffle", [(["A", "B", "C"], False), (["A", "B", "C"], True),
                                            (["x", "y", "z", "w", "v"], True)])
def test_directed_nodes_are_the_least_squares_fit_of_their_definition(codes, shuffle):
    rng = np.random.default_rng(7)
    n_columns = len(codes) * (len(codes) - 1)
    order = rng.permutation(n_columns) if shuffle else None
    networks = directed_networks(codes, order=order)
    with pytest.warns(norv.SmallUnitsWarning, match="1 of the 40 units has an empty network"):
        result = norv.project(networks, groups="group", dims=2)
    # The codes in order of first appearance in the column names.
    seen = list(dict.fromkeys(c for name in networks.columns for c in name.split(" -> ")))
    assert list(result.nodes.index) == seen
    # By the definition: i -> j gives half its weight to code i, half to code j.
    rows = norv.normalize_networks(networks.to_numpy())
    a = np.zeros((len(rows), len(seen)))
    for k, name in enumerate(networks.columns):
        source, target = (seen.index(c) for c in name.split(" -> "))
        a[:, source] += rows[:, k] / 2
        a[:, target] += rows[:, k] / 2
    present = rows.sum(axis=1) > 0
    a[present] /= rows[present].sum(axis=1, keepdims=True)
    points = result.points.to_numpy()
    expected = np.linalg.lstsq(a[present], points[present], rcond=None)[0]
    np.testing.assert_allclose(result.nodes.to_numpy(), expected, atol=1e-10)
    centroids = result.centroids.to_numpy()
    np.testing.assert_allclose(centroids[present], a[present] @ expected, atol=1e-10)
    assert np.isnan(centroids[3]).all() and result.empty_units == 1
    for axis in range(2):
        np.testing.assert_allclose(result.fit.iloc[axis]["pearson"],
                                   np.corrcoef(points[present, axis],
                                               centroids[present, axis])[0, 1], rtol=1e-10)
    # A result without its fitting rows (pickled) reads the layout from its connections.
    back = pickle.loads(pickle.dumps(result))
    pd.testing.assert_frame_equal(back.transform(networks, centroids=True), result.centroids,
                                  rtol=1e-12)


def test_a_directed_unit_s_centroid_is_that_of_its_folded_network():
    """fold_directed_network (i -> j plus j -> i per pair) changes no centroid."""
    lines = norv.load_example()
    c = norv.EXAMPLE_COLUMNS
    networks = norv.unit_networks(lines, units=c["units"], conversations=c["conversations"],
                                  codes=c["codes"], directed=True)
    result = norv.project(networks, groups="condition")
    n = len(c["codes"])
    square = np.zeros((len(networks), n * n))
    square[:, ~np.eye(n, dtype=bool).ravel()] = networks.to_numpy()   # row by row, no diagonal
    folded = np.array([norv.fold_directed_network(row) for row in square])
    nodes = result.nodes.to_numpy()
    first, second = norv.connection_indices(n)
    expected = folded @ ((nodes[first] + nodes[second]) / 2) / folded.sum(axis=1, keepdims=True)
    np.testing.assert_allclose(result.centroids.to_numpy(), expected, atol=1e-12)


@pytest.mark.parametrize("columns, message", [
    (["A -> B", "B -> A", "A & C"], r"mix directed ones \('A -> B'\) with others \('A & C'\)"),
    (["A -> B", "B -> A", "A -> A"], "'A -> A' joins a code to itself"),
    (["A -> B", "B -> A", "A -> B"], "'A -> B' is named twice"),
    (["A -> B", "B -> A", "A -> C", "C -> A", "B -> C"], "'C -> B' is missing"),
    (["A -> B -> C", "B -> A"], "'A -> B -> C' is not one code, ' -> ' and another"),
])
@pytest.mark.parametrize("call", [
    lambda n: norv.project(n, groups="group"),
    lambda n: norv.mean_networks(n, "group"),
])
def test_malformed_directed_names_are_refused(columns, message, call):
    networks = pd.DataFrame(np.arange(1.0, 1 + 4 * len(columns)).reshape(4, -1) % 3 + 1,
                            columns=columns,
                            index=pd.Index(["a", "a", "b", "b"], name="group"))
    with pytest.raises(ValueError, match="networks: .*" + message):
        call(networks)


def small_units():
    """The example's networks with line counts: three units cut to 2-4 lines,
    one more left without a network."""
    lines = norv.load_example()
    c = norv.EXAMPLE_COLUMNS
    keep = np.ones(len(lines), dtype=bool)
    for student, lines_left in (("T01S1", 2), ("T01S2", 4), ("T02S3", 3)):
        rows = np.flatnonzero(lines["student"].to_numpy() == student)
        keep[rows[lines_left:]] = False
    lines = lines[keep]
    silent = lines["student"].to_numpy() == "T03S1"
    lines.loc[silent, c["codes"]] = 0
    return norv.unit_networks(lines, units=c["units"], conversations=c["conversations"],
                              codes=c["codes"], return_line_counts=True)


def test_small_and_empty_units_are_counted_in_a_warning():
    networks, counts = small_units()
    assert sorted(counts.nsmallest(3).tolist()) == [2, 3, 4]
    with pytest.warns(norv.SmallUnitsWarning) as caught:
        norv.project(networks, groups="condition", line_counts=counts)
    (warning,) = caught
    assert issubclass(warning.category, UserWarning)
    text = str(warning.message)
    assert "of the 48 units, 1 have an empty network and 3 fewer than 5 lines" in text
    assert "unit_networks(..., min_lines=5)" in text and "networks.sum(axis=1) > 0" in text
    # Without the counts only the empty network can be seen.
    with pytest.warns(norv.SmallUnitsWarning, match="^project: 1 of the 48 units has an "
                                                    "empty network; normalised"):
        norv.project(networks, groups="condition")
    # The counts are matched to the units by label, not by position.
    shuffled = counts.sample(frac=1.0, random_state=3)
    with pytest.warns(norv.SmallUnitsWarning, match="3 fewer than 5 lines"):
        norv.project(networks, groups="condition", line_counts=shuffled)


def test_clean_units_and_units_left_out_give_no_warning(nets):
    c = norv.EXAMPLE_COLUMNS
    _, counts = norv.unit_networks(norv.load_example(), units=c["units"],
                                   conversations=c["conversations"], codes=c["codes"],
                                   return_line_counts=True)
    small, small_counts = small_units()
    kept = small.loc[(small_counts >= 5).to_numpy() & (small.sum(axis=1) > 0).to_numpy()]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        norv.project(nets, groups="condition", line_counts=counts)
        norv.project(nets, groups="condition", line_counts=counts.to_numpy())
        # The Series lists the units left out as well; only those projected count.
        norv.project(kept, groups="condition", line_counts=small_counts)


def with_value(counts, position, value):
    changed = counts.astype(object if isinstance(value, str) else type(value)).copy()
    changed.iloc[position] = value
    return changed


@pytest.mark.parametrize("make, error, message", [
    (lambda c: c.iloc[1:], ValueError, r"line_counts: no count for the unit \('coached', 'T02S1'\)"),
    (lambda c: c.droplevel("condition"), ValueError, "line_counts: no count for the unit"),
    (lambda c: pd.concat([c, c.iloc[:1]]), ValueError, "line_counts: the unit .* is in its index twice"),
    (lambda c: with_value(c, 2, -1), ValueError, "line_counts must not be negative, got -1 for unit"),
    (lambda c: with_value(c, 2, 2.5), ValueError, "whole numbers of lines, got 2.5 for unit"),
    (lambda c: with_value(c, 2, np.nan), ValueError, "whole numbers of lines, got nan"),
    (lambda c: with_value(c, 2, "many"), TypeError, "whole numbers of lines, got dtype object"),
    (lambda c: c.to_numpy()[:-1], ValueError, r"one count per unit \(48\)"),
    (lambda c: c.to_frame(), TypeError, "line_counts must be a Series of lines per unit"),
    (lambda c: 12, TypeError, "line_counts must be a Series"),
])
def test_bad_line_counts_are_named(nets, make, error, message):
    counts = norv.load_example().groupby(["condition", "student"]).size().rename("lines")
    with pytest.raises(error, match=message):
        norv.project(nets, groups="condition", line_counts=make(counts))
