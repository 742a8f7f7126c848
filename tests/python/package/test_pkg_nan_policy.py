"""nan_policy with scipy's meaning: "propagate" gives NaN statistics in the
dimensions holding a NaN and the exact figures elsewhere, "omit" drops the
missing values per dimension and group, "raise" names the group and column."""
import numpy as np
import pytest

import _norv
import norv

scipy_stats = pytest.importorskip("scipy.stats")

rng = np.random.default_rng(8)
G1 = rng.normal(size=(12, 4))
G2 = rng.normal(0.5, 1.2, size=(9, 4))
G1[3, 1] = np.nan
G2[[0, 5], 2] = np.nan
G1[:, 3] = np.nan          # a dimension with nothing present in group 1
CLEAN = [0]                # dimensions without NaN
FIELDS = ("t", "df", "pvalue_t", "cohens_d", "U", "pvalue_u", "effect_r")


def test_propagate_gives_nan_only_where_the_nan_is():
    r = norv.group_stats(G1, G2)
    core = _norv.modeling.group_stats(G1[:, CLEAN], G2[:, CLEAN])
    for name in FIELDS + ("means", "sds", "medians"):
        ours = getattr(r, name)
        np.testing.assert_array_equal(ours[..., CLEAN], getattr(core, name), err_msg=name)
        assert np.isnan(ours[..., 1:]).all(), name
    assert list(r.n1) == [12] * 4 and list(r.n2) == [9] * 4


def test_omit_matches_scipy_per_dimension():
    r = norv.group_stats(G1, G2, nan_policy="omit")
    welch = scipy_stats.ttest_ind(G1[:, :3], G2[:, :3], equal_var=False, nan_policy="omit")
    ranks = scipy_stats.mannwhitneyu(G1[:, :3], G2[:, :3], method="asymptotic",
                                     use_continuity=True, nan_policy="omit")
    np.testing.assert_allclose(r.t[:3], welch.statistic[:3], rtol=1e-10)
    np.testing.assert_allclose(r.pvalue_t[:3], welch.pvalue[:3], rtol=1e-7)
    np.testing.assert_allclose(r.U[:3], ranks.statistic, rtol=1e-12)
    np.testing.assert_allclose(r.pvalue_u[:3], ranks.pvalue, rtol=1e-9)
    np.testing.assert_allclose(r.medians[:, :3], [np.nanmedian(G1[:, :3], 0),
                                                  np.nanmedian(G2[:, :3], 0)])
    assert r.n1.tolist() == [12, 11, 12, 0] and r.n2.tolist() == [9, 9, 7, 9]
    assert r.n1.dtype == np.int64
    assert np.isnan(r.t[3]) and np.isnan(r.means[0, 3])   # nothing left in group 1
    # a dimension without NaN is the core's own figure
    np.testing.assert_array_equal(r.t[0], _norv.modeling.group_stats(G1[:, :1], G2[:, :1]).t[0])


@pytest.mark.parametrize(("call", "message"), [
    (lambda: norv.group_stats(G1, G2, nan_policy="raise"), "g1 has a NaN in column 1"),
    (lambda: norv.group_stats(G1[:, [0, 2]], G2[:, [0, 2]], nan_policy="raise"),
     "g2 has a NaN in column 1"),
    (lambda: norv.mean_ci(G2, nan_policy="RAISE"), "points has a NaN in column 2"),
    (lambda: norv.outlier_ci(G2, nan_policy="raise"), "points has a NaN in column 2"),
    (lambda: norv.center_points(G1, nan_policy="raise"), "values has a NaN in column 1"),
])
def test_raise_names_the_group_and_column(call, message):
    with pytest.raises(ValueError, match=message):
        call()


def test_raise_names_a_frame_column_by_label():
    pd = pytest.importorskip("pandas")
    frame = pd.DataFrame(G2, columns=["a", "b", "c", "d"])
    with pytest.raises(ValueError, match="g2 has a NaN in column 'c'"):
        norv.group_stats(frame.fillna(0.0), frame, nan_policy="raise")


def test_one_group_functions_follow_the_policy():
    x = G2.copy()
    present = [np.delete(x[:, d], np.flatnonzero(np.isnan(x[:, d]))) for d in range(4)]
    # propagate: NaN rows where the NaN is, the core's rows elsewhere
    ci = norv.mean_ci(x)
    assert np.isnan(ci[2]).all()
    np.testing.assert_array_equal(ci[[0, 1, 3]], _norv.modeling.mean_ci(x[:, [0, 1, 3]]))
    fence = norv.outlier_ci(x)
    assert np.isnan(fence[2]).all()
    np.testing.assert_array_equal(fence[[0, 1, 3]], _norv.modeling.outlier_ci(x[:, [0, 1, 3]]))
    # omit: each dimension on its present values
    ci = norv.mean_ci(x, 0.9, nan_policy="omit")
    fence = norv.outlier_ci(x, nan_policy="omit")
    for d in range(4):
        np.testing.assert_array_equal(ci[d], _norv.modeling.mean_ci(present[d][:, None], 0.9)[0])
        q1, q3 = np.percentile(present[d], [25, 75])
        np.testing.assert_allclose(fence[d], [-1.5 * (q3 - q1), 1.5 * (q3 - q1)], rtol=1e-12)
    centred = norv.center_points(x, nan_policy="omit")
    np.testing.assert_allclose(centred, x - np.nanmean(x, 0), rtol=1e-12, atol=1e-15)
    assert np.isnan(centred[[0, 5], 2]).all()
    assert np.isnan(norv.center_points(x)[:, 2]).all()


def test_door_missing_values_keep_their_rules():
    block = np.array([[np.nan, 1.0], [2.0, np.nan], [4.0, 3.0]])
    np.testing.assert_array_equal(norv.ema_block(block, 0.5), _norv.door.ema_block(block, 0.5))
    assert np.isnan(norv.ema_block(block, 0.5)[:, 0]).all()   # NaN at a segment start stays
    np.testing.assert_array_equal(norv.lookback_block(block, 2, True),
                                  [[np.nan, 1.0], [2.0, 1.0], [3.0, 3.0]])
