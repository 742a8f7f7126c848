"""Any array-like in, labels kept out: lists, other dtypes and masked arrays
give the float64 result; pandas objects give pandas results with the
caller's labels; segment ids may be any labels; numpy alone suffices."""
import subprocess
import sys

import numpy as np
import pytest

import _norv
import norv

pd = pytest.importorskip("pandas")

rng = np.random.default_rng(11)
X = rng.normal(size=(6, 3))


@pytest.mark.parametrize("convert", [
    lambda a: a.tolist(),
    lambda a: a.astype(np.float32),
    lambda a: np.asfortranarray(a),
    lambda a: pd.DataFrame(a),
], ids=["list", "float32", "fortran", "frame"])
def test_array_likes_give_the_core_result(convert):
    x = X.astype(np.float32).astype(np.float64)  # values every conversion keeps exactly
    expected = _norv.normalization.normalize_networks(x)
    np.testing.assert_array_equal(np.asarray(norv.normalize_networks(convert(x))), expected)


def test_integer_and_bool_arrays_are_read_as_floats():
    counts = rng.integers(0, 4, size=(8, 3))
    np.testing.assert_array_equal(norv.lookback_block(counts, 3),
                                  _norv.door.lookback_block(counts.astype(float), 3))
    r = norv.nesting_candidates(counts > 1, 0.5, 1)
    np.testing.assert_array_equal(r.cooccurrence, _norv.nesting.nesting_candidates(
        (counts > 1).astype(float), 0.5, 1).cooccurrence)


def test_frames_in_give_labelled_frames_out():
    frame = pd.DataFrame(X, index=[f"u{i}" for i in range(6)], columns=["a", "b", "c"])
    for function in (norv.center_points, norv.normalize_networks, norv.scale_networks,
                     lambda f: norv.lookback_block(f, 2), lambda f: norv.ema_block(f, 0.5)):
        out = function(frame)
        assert isinstance(out, pd.DataFrame)
        assert list(out.index) == list(frame.index) and list(out.columns) == ["a", "b", "c"]
    ci = norv.mean_ci(frame)
    assert list(ci.index) == ["a", "b", "c"] and list(ci.columns) == ["mean", "ci_lower", "ci_upper"]
    np.testing.assert_array_equal(ci.to_numpy(), _norv.modeling.mean_ci(X))
    fence = norv.outlier_ci(frame)
    assert list(fence.index) == ["a", "b", "c"] and list(fence.columns) == ["lower", "upper"]


def test_per_dimension_results_are_indexed_by_the_columns():
    g1 = pd.DataFrame(X, columns=["a", "b", "c"])
    r = norv.group_stats(g1, g1 + 1)
    assert r.dimensions == ["a", "b", "c"]
    table = r.to_frame()
    assert list(table.index) == ["a", "b", "c"]
    np.testing.assert_array_equal(table["t"], r.t)
    assert "dimensions=['a', 'b', 'c']" in repr(r)


def test_connection_layouts_take_the_connection_names():
    codes = pd.Series([1.0, 2.0, 3.0], index=["Data", "Claim", "Warrant"])
    out = norv.code_connections(codes)
    assert list(out.index) == ["Data & Claim", "Data & Warrant", "Claim & Warrant"]
    np.testing.assert_array_equal(out.to_numpy(), [2.0, 3.0, 6.0])
    network = pd.DataFrame(np.arange(9.0).reshape(3, 3), index=list("ABC"), columns=list("ABC"))
    upper = norv.network_to_vector(network, full=False, diagonal=True)
    assert list(upper.index) == ["A & A", "A & B", "B & B", "A & C", "B & C", "C & C"]
    full = norv.network_to_vector(network)
    assert full.index[1] == ("B", "A") and full.iloc[1] == network.loc["B", "A"]
    np.testing.assert_array_equal(full.to_numpy(), network.to_numpy().ravel(order="F"))


def test_curve_points_keep_the_index_of_t():
    t = pd.Series([0.0, 0.5, 1.0], index=["start", "mid", "end"])
    out = norv.eval_curve([0.0, 1.0], [1.0], t)
    assert list(out.index) == ["start", "mid", "end"] and list(out.columns) == ["x", "y"]


def test_nesting_pairs_carry_code_names():
    codes = pd.DataFrame([[1, 1, 0], [1, 1, 0], [0, 1, 1], [1, 1, 0], [0, 1, 0]],
                         columns=["A", "B", "C"])
    r = norv.nesting_candidates(codes, min_rows=1)
    assert r.codes == ["A", "B", "C"]
    assert r.to_frame()[["sub", "parent"]].values.tolist() == [["A", "B"], ["C", "B"]]


@pytest.mark.parametrize("ids", [
    ["a", "a", "b", "b", "a", "a"],
    pd.Series(["x", "x", "y", "y", "z", "z"], index=list("pqrstu")),
    np.array([7, 7, 2**40, 2**40, 3, 3]),
    [(1, "s"), (1, "s"), (2, "s"), (2, "s"), (1, "s"), (1, "s")],
    [1.5, 1.5, 2.5, 2.5, 1.5, 1.5],
    np.array(["2024-01-01", "2024-01-01", "2024-01-02", "2024-01-02", "2024-01-01", "2024-01-01"],
             dtype="datetime64[D]"),
], ids=["strings", "series", "int64-beyond-32-bits", "tuples", "floats", "dates"])
def test_segment_labels_start_segments_where_they_change(ids):
    expected_ids = [0, 0, 1, 1, 2, 2]
    for function, args in ((norv.lookback_block, (3, True)), (norv.ema_block, (0.4,))):
        core = getattr(_norv.door, function.__name__)
        np.testing.assert_array_equal(function(X, *args, segment_ids=ids),
                                      core(X, *args, segment_ids=expected_ids))


def test_masked_entries_are_missing_values():
    masked = np.ma.masked_array(X.copy(), mask=np.zeros_like(X, dtype=bool))
    masked.mask[2, 1] = True
    with_nan = X.copy()
    with_nan[2, 1] = np.nan
    np.testing.assert_array_equal(norv.lookback_block(masked, 3, True),
                                  _norv.door.lookback_block(with_nan, 3, True))
    np.testing.assert_array_equal(norv.mean_ci(masked, nan_policy="omit")[1],
                                  _norv.modeling.mean_ci(np.delete(X[:, [1]], 2, axis=0))[0])
    r = norv.group_stats(masked, X + 1)
    assert np.isnan(r.t[1]) and not np.isnan(r.t[[0, 2]]).any()
    assert not np.ma.isMaskedArray(norv.center_points(masked))


def test_numpy_alone_is_enough():
    script = """
import sys
sys.modules["pandas"] = None          # as if pandas were not installed
import numpy as np, norv
x = np.arange(12.0).reshape(6, 2)
assert type(norv.center_points(x.tolist())) is np.ndarray
r = norv.group_stats(x, x + 1)
assert r.to_frame is not None and r.t.shape == (2,)
assert norv.lookback_block(x, 2, segment_ids=["a"] * 3 + ["b"] * 3).shape == (6, 2)
try:
    r.to_frame()
except ImportError as e:
    assert "pandas" in str(e)
else:
    raise AssertionError("to_frame without pandas")
print("ok")
"""
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                         timeout=120)
    assert out.stdout.strip() == "ok", out.stderr
