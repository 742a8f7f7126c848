"""omnibus_groups and pairwise_groups against scipy, statsmodels and the
definitions, the circular axes they mark, and their refusals."""
import numpy as np
import pandas as pd
import pytest
import scipy.stats

import norv
from norv import _kernels


def study(sizes=(12, 9, 15), axes=3, seed=0, integers=False, spread=(1.0, 2.0, 0.5)):
    """Points of k groups (unequal sizes and spreads), interleaved, indexed by group and unit."""
    rng = np.random.default_rng(seed)
    labels = np.concatenate([[f"g{k}"] * n for k, n in enumerate(sizes)])
    scale = np.concatenate([[spread[k % len(spread)]] * n for k, n in enumerate(sizes)])
    values = rng.normal(size=(len(labels), axes)) * scale[:, None]
    values[:, 0] += np.where(labels == "g1", 0.9, 0.0)
    if integers:
        values = np.round(values * 2)        # many ties
    order = rng.permutation(len(labels))
    index = pd.MultiIndex.from_arrays([labels[order], [f"u{k}" for k in range(len(labels))]],
                                      names=["group", "unit"])
    return pd.DataFrame(values[order], index=index, columns=[f"PC{k + 1}" for k in range(axes)])


def welch_by_hand(groups):
    n = np.array([len(g) for g in groups], dtype=float)
    m = np.array([np.mean(g) for g in groups])
    w = n / np.array([np.var(g, ddof=1) for g in groups])
    k = len(groups)
    grand = (w * m).sum() / w.sum()
    lam = ((1 - w / w.sum()) ** 2 / (n - 1)).sum()
    f = ((w * (m - grand) ** 2).sum() / (k - 1)) / (1 + 2 * (k - 2) / (k * k - 1) * lam)
    return f, k - 1.0, (k * k - 1) / (3 * lam)


@pytest.mark.parametrize("sizes, integers", [((12, 9, 15), False), ((12, 9, 15), True),
                                              ((5, 40, 7, 22), False), ((30, 30), True),
                                              ((3, 3, 3, 3, 3, 3, 3, 3), True)])
def test_omnibus_matches_scipy_and_the_definition(sizes, integers):
    points = study(sizes, integers=integers)
    table = norv.omnibus_groups(points, groups="group")
    labels = points.index.get_level_values("group")
    for axis in points.columns:
        groups = [points[axis].to_numpy()[labels == g] for g in sorted(set(labels))]
        row = table.loc[axis]
        kruskal = scipy.stats.kruskal(*groups)
        np.testing.assert_allclose(row["H"], kruskal.statistic, rtol=1e-12)
        np.testing.assert_allclose(row["pvalue_H"], kruskal.pvalue, rtol=1e-12)
        f, df1, df2 = welch_by_hand(groups)
        np.testing.assert_allclose([row["F_welch"], row["df1"], row["df2"]], [f, df1, df2],
                                   rtol=1e-12)
        np.testing.assert_allclose(row["pvalue_F_welch"], scipy.stats.f.sf(f, df1, df2),
                                   rtol=1e-12)
        welch = scipy.stats.f_oneway(*groups, equal_var=False)
        np.testing.assert_allclose([row["F_welch"], row["pvalue_F_welch"]],
                                   [welch.statistic, welch.pvalue], rtol=1e-12)
    assert (table["k"] == len(sizes)).all() and (table["n"] == sum(sizes)).all()
    assert (table["test"] == "fixed axis").all()


@pytest.mark.parametrize("d1", [1.0, 2.0, 3.0, 7.0, 40.0])
@pytest.mark.parametrize("d2", [1.5, 4.0, 17.5, 250.3, 5000.0])
def test_f_tail_matches_scipy(d1, d2):
    f = np.concatenate([[0.0, 1e-8], np.geomspace(1e-3, 2e3, 60)])
    expected = scipy.stats.f.sf(f, d1, d2)
    keep = expected > 1e-280
    np.testing.assert_allclose(_kernels.f_upper_tail(f, d1, d2)[keep], expected[keep],
                               rtol=1e-12)


@pytest.mark.parametrize("df", [1.0, 2.0, 3.0, 4.0, 7.0, 15.0, 60.0])
def test_chi_square_tail_matches_scipy(df):
    x = np.concatenate([[0.0, 1e-9], np.geomspace(1e-3, 800.0, 80)])
    expected = scipy.stats.chi2.sf(x, df)
    keep = expected > 1e-280
    np.testing.assert_allclose(_kernels.chi_square_upper_tail(x, df)[keep], expected[keep],
                               rtol=1e-12)


def test_omnibus_null_studies_are_calibrated_and_group_axes_are_not():
    # 2,000 null studies at once (one per column: the columns are independent).
    # Welch's null allows unequal spreads; Kruskal-Wallis's is one distribution.
    rng = np.random.default_rng(7)
    labels = np.repeat(["a", "b", "c"], [10, 15, 25])
    spread = np.repeat([1.0, 3.0, 0.5], [10, 15, 25])
    welch = norv.omnibus_groups(pd.DataFrame(rng.normal(size=(50, 2000)) * spread[:, None]),
                                groups=labels)
    assert 0.03 <= (welch["pvalue_F_welch"] < 0.05).mean() <= 0.07
    ranks = norv.omnibus_groups(pd.DataFrame(rng.exponential(size=(50, 2000))), groups=labels)
    assert 0.03 <= (ranks["pvalue_H"] < 0.05).mean() <= 0.07
    # Random labels, the group axis fitted to them: the table gives no p-value
    # there, and the F it keeps as a description would "reject" nearly always.
    rejections = 0
    for seed in range(100):
        draw = np.random.default_rng(seed)
        networks = pd.DataFrame(draw.poisson(2.0, size=(40, 10)).astype(float))
        space = norv.project(networks, groups=draw.permutation(np.repeat(["x", "y"], 20)))
        row = norv.omnibus_groups(space).loc["group_axis"]
        assert np.isnan(row["pvalue_F_welch"]) and np.isnan(row["pvalue_H"])
        rejections += scipy.stats.f.sf(row["F_welch"], row["df1"], row["df2"]) < 0.05
    assert rejections >= 90


def test_pairwise_rows_are_group_stats_of_each_pair():
    points = study((12, 9, 15, 8), axes=2)
    table = norv.pairwise_groups(points, groups="group", adjust="none")
    labels = points.index.get_level_values("group")
    pairs = [("g0", "g1"), ("g0", "g2"), ("g0", "g3"), ("g1", "g2"), ("g1", "g3"),
             ("g2", "g3")]
    assert list(zip(table["group1"], table["group2"])) == pairs * 2
    assert list(table["axis"]) == ["PC1"] * 6 + ["PC2"] * 6
    for (_, row), axis in zip(table.iterrows(), ["PC1"] * 6 + ["PC2"] * 6):
        g1 = points.loc[labels == row["group1"], [axis]].to_numpy()
        g2 = points.loc[labels == row["group2"], [axis]].to_numpy()
        expected = norv.group_stats(g1, g2).to_frame().iloc[0]
        for column in expected.index:
            assert row[column] == expected[column], column
        assert row["pvalue_t_adj"] == row["pvalue_t"]
        # Signs as documented: t and d follow mean1 - mean2.
        assert np.sign(row["t"]) == np.sign(row["cohens_d"]) == np.sign(row["mean1"] - row["mean2"])
        np.testing.assert_allclose(row["pvalue_u"], scipy.stats.mannwhitneyu(
            g1[:, 0], g2[:, 0], method="asymptotic").pvalue, rtol=1e-10)


@pytest.mark.parametrize("method", ["holm", "bonferroni", "fdr_bh"])
def test_adjustments_match_statsmodels_within_each_axis(method):
    multitest = pytest.importorskip("statsmodels.stats.multitest")
    points = study((10, 14, 9, 12, 11), axes=4, seed=3)
    points.iloc[:, 1] = np.round(points.iloc[:, 1])   # ties among the p-values too
    table = norv.pairwise_groups(points, groups="group", adjust=method)
    for _, rows in table.groupby("axis"):
        for raw, adjusted in (("pvalue_t", "pvalue_t_adj"), ("pvalue_u", "pvalue_u_adj")):
            expected = multitest.multipletests(rows[raw].to_numpy(), method=method)[1]
            np.testing.assert_allclose(rows[adjusted].to_numpy(), expected, rtol=1e-14)


def test_adjustment_leaves_nan_out_of_the_family():
    p = np.array([[0.01, np.nan, 0.04, 0.03]])
    np.testing.assert_allclose(norv.adjust_pvalues(p, "bonferroni"), [[0.03, np.nan, 0.12, 0.09]])
    np.testing.assert_allclose(norv.adjust_pvalues(p, "holm"), [[0.03, np.nan, 0.06, 0.06]])


def test_reference_gives_only_its_pairs_with_it_first():
    points = study((12, 9, 15, 8), axes=2)
    table = norv.pairwise_groups(points, groups="group", reference="g2")
    assert list(zip(table["group1"], table["group2"])) == [("g2", "g0"), ("g2", "g1"),
                                                           ("g2", "g3")] * 2
    every = norv.pairwise_groups(points, groups="group", adjust="none")
    swapped = every[(every["group1"] == "g1") & (every["group2"] == "g2")]
    mine = table[table["group2"] == "g1"]
    # The same pair the other way round: t and d change sign, effect_r too.
    for column in ("t", "cohens_d", "effect_r"):
        np.testing.assert_allclose(mine[column].to_numpy(), -swapped[column].to_numpy(),
                                   rtol=1e-12)
    np.testing.assert_allclose(mine["pvalue_t"].to_numpy(), swapped["pvalue_t"].to_numpy(),
                               rtol=1e-12)


def test_axes_fitted_to_the_groups_carry_no_p_values():
    networks = pd.DataFrame(np.random.default_rng(2).poisson(2.0, size=(30, 10)).astype(float))
    labels = np.repeat(["x", "y", "z"], 10)
    two = np.where(labels == "x", "x", "other")
    space = norv.project(networks, groups=two, dims=3)
    pairs, omnibus = norv.pairwise_groups(space), norv.omnibus_groups(space)
    assert list(omnibus["test"]) == ["none (fitted to these groups)", "none (rotated)",
                                     "none (rotated)"]
    assert omnibus[["pvalue_F_welch", "pvalue_H"]].isna().all().all()
    assert omnibus.loc["group_axis", ["F_welch", "H"]].notna().all()     # the description stays
    assert omnibus.loc["PC1", ["F_welch", "H"]].isna().all()
    assert pairs[["pvalue_t", "pvalue_u", "pvalue_t_adj", "pvalue_u_adj"]].isna().all().all()
    assert pairs.loc[pairs["axis"] == "group_axis", "t"].notna().all()
    assert len(omnibus.attrs["notes"]) == 2 and "by construction" in omnibus.attrs["notes"][1]
    # Axes fitted blind to the labels: valid tests.
    blind = norv.pairwise_groups(norv.project(networks, dims=3).points, groups=labels)
    assert (blind["test"] == "fixed axis").all() and blind["pvalue_t"].notna().all()
    assert blind.attrs["notes"] == []
    # Points of a DataFrame: columns named like a group axis get no p-values.
    marked = norv.omnibus_groups(space.points, groups=labels)
    assert list(marked["test"]) == ["none (fitted elsewhere)", "fixed axis", "fixed axis"]
    assert np.isnan(marked.loc["group_axis", "pvalue_H"]) and marked.loc["PC1"].notna().all()


@pytest.mark.parametrize("call, match", [
    (lambda p: norv.pairwise_groups(p, groups=["g0"] + ["g1"] * (len(p) - 1)),
     "group 'g0' has 1 unit"),
    (lambda p: norv.omnibus_groups(p, groups=["g0"] * len(p)), "at least two groups"),
    (lambda p: norv.pairwise_groups(p, groups="group", reference="nope"),
     "reference must be one of the groups"),
    (lambda p: norv.pairwise_groups(p, groups="group", adjust="sidak"), "adjust must be one of"),
    (lambda p: norv.pairwise_groups(p, groups="group", axes=["PC9"]), "'PC9' is not an axis"),
    (lambda p: norv.pairwise_groups(p, groups="group", axes=[]), "at least one axis"),
    (lambda p: norv.pairwise_groups(p), "groups must be given"),
    (lambda p: norv.omnibus_groups(p, groups="condition"), "not an index level"),
    (lambda p: norv.pairwise_groups(norv.project(p.reset_index(drop=True), dims=2)),
     "made without groups"),
    (lambda p: norv.pairwise_groups(p.assign(PC1=np.nan), groups="group"), "finite"),
])
def test_bad_input_is_refused_naming_the_argument(call, match):
    with pytest.raises(ValueError, match=match):
        call(study())


def test_arrays_are_refused():
    with pytest.raises(TypeError, match="space must be a ProjectionResult or a points DataFrame"):
        norv.pairwise_groups(np.zeros((6, 2)), groups=[0, 0, 0, 1, 1, 1])


def test_two_groups_welch_f_is_the_square_of_welch_t():
    points = study((14, 9), axes=3, spread=(1.0, 2.5))
    table = norv.omnibus_groups(points, groups="group")
    pair = norv.pairwise_groups(points, groups="group").set_index("axis")
    np.testing.assert_allclose(table["F_welch"], pair["t"] ** 2, rtol=1e-12)
    np.testing.assert_allclose(table["df2"], pair["df"], rtol=1e-12)
    np.testing.assert_allclose(table["pvalue_F_welch"], pair["pvalue_t"], rtol=1e-10)


def test_compare_groups_of_three_gives_the_omnibus_table_and_the_network_test():
    rng = np.random.default_rng(9)
    labels = np.repeat(["a", "b", "c"], [12, 10, 14])
    teams = np.concatenate([np.repeat(np.arange(k * 10, k * 10 + n // 2), 2)
                            for k, n in enumerate([12, 10, 14])])
    networks = pd.DataFrame(rng.poisson(2.0, size=(36, 10)).astype(float))
    networks.loc[labels == "b", 2] += 2.0
    space = norv.project(networks, dims=3)
    table = norv.compare_groups(space, labels, permutations=199, rng=4)
    expected = norv.omnibus_groups(space.points, groups=labels)
    pd.testing.assert_frame_equal(table, expected, check_like=False, check_exact=True)
    whole = norv.compare_networks(networks, labels, permutations=199, rng=4)
    assert table.attrs["network_test"]["pvalue"] == whole.pvalue
    np.testing.assert_allclose(table.attrs["network_test"]["statistic"], whole.statistic,
                               rtol=1e-12)
    assert any("whole-network test" in note for note in table.attrs["notes"])
    # A design: the per-axis tests assume independent units, so they give no p-value.
    clustered = norv.compare_groups(space, labels, permutations=99, rng=4, clusters=teams)
    assert (clustered["test"] == "permutation (design)").all()
    assert clustered[["pvalue_F_welch", "pvalue_H"]].isna().all().all()
    assert clustered.attrs["network_test"]["pvalue"] == norv.compare_networks(
        networks, labels, permutations=99, rng=4, clusters=teams).pvalue
    # Plain points hold no networks: the note says where the whole-network test is.
    plain = norv.compare_groups(space.points, labels, permutations=99)
    assert "network_test" not in plain.attrs
    assert any("needs the networks" in note for note in plain.attrs["notes"])
