"""project, compare_groups, mean_networks and group_trajectories against the
same quantities computed by hand with numpy and scipy."""
import numpy as np
import pandas as pd
import pytest
import scipy.stats

import norv
from norv.datasets import EXAMPLE_COLUMNS


def planted(units=60, seed=0):
    """Networks over 5 codes (10 connections) with two groups and clear axes."""
    rng = np.random.default_rng(seed)
    values = rng.poisson(2.0, size=(units, 10)).astype(float)
    first = np.arange(units) % 3 != 0          # 40 in "a", 20 in "b", interleaved
    values[first, 0] += 3.0
    values[~first, 4] += 4.0
    values[:, 7] += rng.normal(0, 3, units).clip(-2) + 2
    index = pd.MultiIndex.from_arrays([np.where(first, "a", "b"), [f"u{k}" for k in range(units)]],
                                      names=["group", "unit"])
    names = [f"c{k}" for k in range(5)]
    columns = [f"{names[i]} & {names[j]}" for j in range(5) for i in range(j)]
    return pd.DataFrame(values, index=index, columns=columns)


def by_hand_rows(x, normalize):
    if not normalize:
        return x
    lengths = np.linalg.norm(x, axis=1, keepdims=True)
    return np.divide(x, lengths, out=np.zeros_like(x), where=lengths > 0)


def signed(axes):
    """The sign convention: every axis's largest-magnitude loading is positive."""
    return axes * np.sign(axes[np.argmax(np.abs(axes), axis=0), np.arange(axes.shape[1])])


@pytest.mark.parametrize("normalize", [True, False])
@pytest.mark.parametrize("dims", [1, 3])
def test_principal_axes_match_numpy_svd(normalize, dims):
    networks = planted()
    result = norv.project(networks, dims=dims, normalize=normalize)
    rows = by_hand_rows(networks.to_numpy(), normalize)
    centred = rows - rows.mean(axis=0)
    _, s, vt = np.linalg.svd(centred, full_matrices=False)
    axes = signed(vt[:dims].T)
    np.testing.assert_allclose(result.loadings.to_numpy(), axes, rtol=1e-10, atol=1e-12)
    np.testing.assert_allclose(result.points.to_numpy(), centred @ axes, rtol=1e-10, atol=1e-12)
    np.testing.assert_allclose(result.explained.to_numpy(), s[:dims] ** 2 / (s ** 2).sum(),
                               rtol=1e-10)
    np.testing.assert_allclose(result.center.to_numpy(), rows.mean(axis=0), rtol=1e-14)
    assert result.points.index.equals(networks.index)
    assert list(result.points.columns) == [f"PC{k + 1}" for k in range(dims)]
    assert list(result.loadings.index) == list(networks.columns)


@pytest.mark.parametrize("groups", ["level", "list", "shuffled series"])
def test_group_axis_by_hand(groups):
    networks = planted()
    level = networks.index.get_level_values("group")
    given = {"level": "group", "list": list(level),
             "shuffled series": pd.Series(level, index=networks.index).sample(frac=1, random_state=1)}
    result = norv.project(networks, groups=given[groups], dims=3)
    rows = by_hand_rows(networks.to_numpy(), True)
    centred = rows - rows.mean(axis=0)
    first = np.asarray(level == "a")
    difference = rows[~first].mean(axis=0) - rows[first].mean(axis=0)
    axis = difference / np.linalg.norm(difference)
    rest = centred - np.outer(centred @ axis, axis)
    _, _, vt = np.linalg.svd(rest, full_matrices=False)
    axes = np.column_stack([axis, signed(vt[:2].T)])
    np.testing.assert_allclose(result.loadings.to_numpy(), axes, rtol=1e-9, atol=1e-12)
    np.testing.assert_allclose(result.loadings.T @ result.loadings, np.eye(3), atol=1e-12)
    points = result.points.to_numpy()
    assert list(result.points.columns) == ["group_axis", "PC1", "PC2"]
    assert result.group_names == ("a", "b")
    assert points[first, 0].mean() < 0 < points[~first, 0].mean()
    # Every axis after the group axis is orthogonal to the group difference.
    np.testing.assert_allclose(points[first, 1:].mean(axis=0), 0, atol=1e-12)
    assert 0 < result.explained.sum() <= 1


def test_transform_places_new_networks_in_the_same_space():
    networks = planted()
    result = norv.project(networks, groups="group")
    pd.testing.assert_frame_equal(result.transform(networks), result.points, rtol=1e-12)
    later = planted(seed=5).iloc[:7] * 3.0        # scale does not matter after normalising
    rows = by_hand_rows(later.to_numpy(), True)
    expected = (rows - result.center.to_numpy()) @ result.loadings.to_numpy()
    np.testing.assert_allclose(result.transform(later).to_numpy(), expected, rtol=1e-12)
    plain = norv.project(networks.to_numpy(), dims=2)
    np.testing.assert_allclose(plain.transform(later.to_numpy()),
                               (rows - plain.center) @ plain.loadings, rtol=1e-12)
    with pytest.raises(ValueError, match="networks must have 10 columns"):
        result.transform(later.iloc[:, :9])


def test_array_in_arrays_out():
    networks = planted().to_numpy()
    result = norv.project(networks, groups=np.where(np.arange(60) % 3 != 0, "a", "b"))
    assert isinstance(result.points, np.ndarray) and result.points.shape == (60, 2)
    assert isinstance(result.loadings, np.ndarray) and result.loadings.shape == (10, 2)
    assert "ProjectionResult 60 units" in repr(result)


def frame_with(**changes):
    networks = planted()
    for column, values in changes.items():
        networks[column] = values
    return networks


@pytest.mark.parametrize("call, message", [
    (lambda n: norv.project(n.iloc[:0]), "networks must have at least one unit"),
    (lambda n: norv.project(frame_with(**{"c0 & c1": np.nan})), "finite numbers.*c0 & c1"),
    (lambda n: norv.project(n, groups=["a"] * 60), "at least two groups, got 1: 'a'"),
    (lambda n: norv.project(n, groups="team"), "'team' is not an index level"),
    (lambda n: norv.project(n, groups=["a", "b"]), "one label per unit \\(60\\), got 2"),
    (lambda n: norv.project(n, groups=[None, "a"] * 30), "missing label"),
    (lambda n: norv.project(n, dims=11), "dims must be at most 10"),
    (lambda n: norv.project(n.to_numpy(), groups="group"), "not an index level"),
    (lambda n: norv.project(n, groups=pd.Series(["a", "b"] * 30)),
     "Series must be indexed by the units"),
    (lambda n: norv.compare_groups(norv.project(n)), "made without groups"),
    (lambda n: norv.compare_groups(norv.project(n, groups="group"), conf_level=1.5),
     "conf_level must lie between 0 and 1"),
])
def test_bad_input_names_the_argument(call, message):
    with pytest.raises(ValueError, match=message):
        call(planted())


@pytest.mark.parametrize("call", [
    norv.project,
    lambda n: norv.mean_networks(n, "group"),
    lambda n: norv.compare_groups(n, groups="group"),
    norv.center_points,
], ids=["project", "mean_networks", "compare_groups", "center_points"])
def test_a_non_numeric_column_is_a_type_error_everywhere(call):
    with pytest.raises(TypeError, match="'extra'|real numbers"):
        call(planted().assign(extra="x"))


MISSING = {"None": None, "NaN": np.nan, "numpy NaN": np.float32("nan"), "pd.NA": pd.NA,
           "NaT": pd.NaT, "numpy NaT": np.datetime64("NaT", "ns")}


def with_steps(networks):
    step = pd.Index(np.arange(len(networks)) % 4, name="step")
    return networks.set_index(step, append=True)


LABELLED_CALLS = {
    "project": lambda n, g: norv.project(n, groups=g),
    "compare_groups": lambda n, g: norv.compare_groups(norv.project(n).points, groups=g),
    "mean_networks": lambda n, g: norv.mean_networks(n, g),
    "group_trajectories": lambda n, g: norv.group_trajectories(
        norv.project(with_steps(n), groups="group"), with_steps(n), time="step", groups=g),
}


@pytest.mark.parametrize("missing", MISSING.values(), ids=MISSING)
@pytest.mark.parametrize("call", LABELLED_CALLS.values(), ids=LABELLED_CALLS)
def test_every_missing_label_is_refused_whatever_its_type(call, missing):
    labels = np.array(["a", "b"] * 30, dtype=object)
    labels[7] = missing
    with pytest.raises(ValueError, match=r"every unit needs a group, got a missing label .* "
                                         r"for unit \('a', 'u7'"):
        call(planted(), labels)


@pytest.mark.parametrize("labels", [
    pd.array(["a", "b"] * 29 + ["a", pd.NA], dtype="string"),
    pd.to_datetime(["2024-01-01", "2024-02-01"] * 29 + ["2024-01-01", None]),
    pd.Categorical(["a", "b"] * 29 + ["a", None]),
], ids=["string pd.NA", "datetime NaT", "categorical NaN"])
def test_missing_labels_of_pandas_dtypes_are_refused(labels):
    with pytest.raises(ValueError, match="missing label"):
        norv.project(planted(), groups=labels)
    networks = planted()
    networks.index = pd.MultiIndex.from_arrays([labels, networks.index.get_level_values(1)],
                                               names=["when", "unit"])
    with pytest.raises(ValueError, match="missing label"):
        norv.project(networks, groups="when")


def test_groups_with_the_same_mean_network_have_no_axis():
    networks = pd.DataFrame(np.tile([[1.0, 2.0, 0.0]], (4, 1)), columns=["a", "b", "c"])
    with pytest.raises(ValueError, match="same mean network"):
        norv.project(networks, groups=["x", "y", "x", "y"])


def test_compare_groups_matches_scipy():
    # Axes fitted without the labels: the parametric p-values hold there.
    networks = planted()
    result = norv.project(networks, dims=3)
    labels = networks.index.get_level_values("group")
    table = norv.compare_groups(result, labels, conf_level=0.9, permutations=0)
    points = result.points.to_numpy()
    first = np.asarray(labels == "a")
    g1, g2 = points[first], points[~first]
    welch = scipy.stats.ttest_ind(g1, g2, equal_var=False)
    ranks = scipy.stats.mannwhitneyu(g1, g2, method="asymptotic", use_continuity=True)
    assert list(table.index) == ["PC1", "PC2", "PC3"]
    assert (table["test"] == "fixed axis").all()
    assert (table["group1"] == "a").all() and (table["n1"] == 40).all() and (table["n2"] == 20).all()
    for column, expected in [("t", welch.statistic), ("df", welch.df), ("pvalue_t", welch.pvalue),
                             ("U", ranks.statistic), ("pvalue_u", ranks.pvalue),
                             ("effect_r", 1 - 2 * ranks.statistic / (40 * 20)),
                             ("mean1", g1.mean(0)), ("median2", np.median(g2, 0))]:
        np.testing.assert_allclose(table[column], expected, rtol=1e-9, atol=1e-15, err_msg=column)
    half = scipy.stats.t.ppf(0.95, 39) * g1.std(0, ddof=1) / np.sqrt(40)
    np.testing.assert_allclose(table["ci1_upper"], g1.mean(0) + half, rtol=1e-9, atol=1e-15)
    pooled = np.sqrt((39 * g1.var(0, ddof=1) + 19 * g2.var(0, ddof=1)) / 58)
    np.testing.assert_allclose(table["cohens_d"], (g1.mean(0) - g2.mean(0)) / pooled, rtol=1e-9,
                               atol=1e-12)
    assert table["perm_pvalue_t"].isna().all()


def exact_permutation_pvalues(g1, g2):
    """Two-sided p-values of t and U over every split of the pooled units."""
    from itertools import combinations
    pooled, n1 = np.concatenate([g1, g2]), len(g1)
    observed = scipy.stats.ttest_ind(g1, g2, equal_var=False).statistic
    u = scipy.stats.mannwhitneyu(g1, g2).statistic
    mu = n1 * len(g2) / 2
    hits_t = hits_u = total = 0
    for chosen in combinations(range(len(pooled)), n1):
        mask = np.zeros(len(pooled), bool)
        mask[list(chosen)] = True
        t = scipy.stats.ttest_ind(pooled[mask], pooled[~mask], equal_var=False).statistic
        uu = scipy.stats.mannwhitneyu(pooled[mask], pooled[~mask]).statistic
        hits_t += abs(t) >= abs(observed) - 1e-12
        hits_u += abs(uu - mu) >= abs(u - mu) - 1e-12
        total += 1
    return hits_t / total, hits_u / total


def test_permutation_pvalues_approach_the_exact_ones():
    points = np.array([[0.1, 1.0], [0.5, 0.2], [0.9, 0.4], [1.1, 0.3],
                       [0.8, 0.9], [1.6, 0.1], [1.9, 0.6], [2.2, 0.5]])
    labels = ["a"] * 4 + ["b"] * 4
    table = norv.compare_groups(points, labels, permutations=3000, rng=7)
    again = norv.compare_groups(points, labels, permutations=3000, rng=7)
    pd.testing.assert_frame_equal(table, again)
    for d in range(2):
        exact_t, exact_u = exact_permutation_pvalues(points[:4, d], points[4:, d])
        # 3000 draws: standard error below 0.01.
        assert abs(table["perm_pvalue_t"].iloc[d] - exact_t) < 0.035
        assert abs(table["perm_pvalue_u"].iloc[d] - exact_u) < 0.035


def test_mean_networks_are_the_groups_mean_normalised_rows():
    networks = planted()
    means = norv.mean_networks(networks, "group")
    rows = by_hand_rows(networks.to_numpy(), True)
    first = np.asarray(networks.index.get_level_values("group") == "a")
    np.testing.assert_allclose(means.loc["a"], rows[first].mean(0), rtol=1e-13)
    np.testing.assert_allclose(means.loc["b"], rows[~first].mean(0), rtol=1e-13)
    result = norv.project(networks, groups="group")
    difference = (means.loc["b"] - means.loc["a"]).to_numpy()
    np.testing.assert_allclose(result.loadings["group_axis"], difference / np.linalg.norm(difference),
                               rtol=1e-12)


@pytest.fixture(scope="module")
def example():
    lines = norv.load_example()
    c = EXAMPLE_COLUMNS
    networks = norv.unit_networks(lines, units=c["units"], conversations=c["conversations"],
                                  codes=c["codes"])
    by_session = norv.unit_networks(lines, units=[*c["units"], "session"],
                                    conversations=c["conversations"], codes=c["codes"])
    return lines, networks, by_session


def test_running_trajectories_end_at_the_whole_networks(example):
    _, networks, by_session = example
    result = norv.project(networks, groups="condition")
    steps = norv.group_trajectories(result, by_session, time="session")
    assert steps.index.names == ["condition", "session"]
    assert list(steps.index.get_level_values("session").unique()) == [1, 2, 3, 4, 5, 6]
    # Sessions are whole conversations, so a unit's sessions add up to its network.
    last = steps.xs(6, level="session")
    table = norv.compare_groups(result)
    np.testing.assert_allclose(last.loc["coached"], table["mean1"], rtol=1e-10, atol=1e-14)
    np.testing.assert_allclose(last.loc["control"], table["mean2"], rtol=1e-10, atol=1e-14)
    single = norv.group_trajectories(result, by_session, time="session", running=False)
    first = result.transform(by_session.xs(1, level="session", drop_level=False))
    np.testing.assert_allclose(single.xs(1, level="session").loc["coached"],
                               first.xs("coached", level="condition").mean(), rtol=1e-10)


def test_the_example_separates_its_groups(example):
    lines, networks, _ = example
    assert 2000 < len(lines) < 5000
    assert networks.shape == (48, 28)
    table = norv.compare_groups(norv.project(networks, groups="condition"), permutations=999,
                                rng=0)
    assert table.loc["group_axis", "perm_pvalue_t"] < 0.01
    assert table.loc["group_axis", "mean1"] < 0 < table.loc["group_axis", "mean2"]


def brute_force_networks(lines, codes, window):
    """The windowed rule, line by line with Python sets."""
    networks = {}
    pairs = [(i, j) for j in range(len(codes)) for i in range(j)]
    for _, conversation in lines.groupby("conv", sort=False):
        present = [set(np.flatnonzero(row > 0)) for row in conversation[codes].to_numpy()]
        for k, (unit, on_line) in enumerate(zip(conversation["unit"], present)):
            start = 0 if window is None else max(0, k - window + 1)
            recent = set().union(*present[start:k + 1])
            row = networks.setdefault(unit, np.zeros(len(pairs)))
            for p, (i, j) in enumerate(pairs):
                row[p] += (i in on_line and j in recent) or (j in on_line and i in recent)
    return networks


@pytest.mark.parametrize("window", [1, 2, 3, None])
def test_unit_networks_follow_the_window_rule(window):
    rng = np.random.default_rng(11)
    codes = ["A", "B", "C", "D"]
    lines = pd.DataFrame((rng.random((40, 4)) < 0.35).astype(int), columns=codes)
    lines["conv"] = np.repeat([1, 2, 3], [15, 15, 10])
    lines["unit"] = rng.choice(["x", "y", "z"], size=40)
    networks = norv.unit_networks(lines, units="unit", conversations="conv", codes=codes,
                                  window=window)
    expected = brute_force_networks(lines, codes, window)
    assert list(networks.columns) == ["A & B", "A & C", "B & C", "A & D", "B & D", "C & D"]
    for unit, row in expected.items():
        np.testing.assert_array_equal(networks.loc[unit].to_numpy(), row, err_msg=str(unit))


def test_importing_norv_imports_neither_pandas_nor_matplotlib():
    import subprocess
    import sys
    code = "import sys, norv; print(sorted({'pandas', 'matplotlib'} & set(sys.modules)))"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.stdout.strip() == "[]", out.stderr

