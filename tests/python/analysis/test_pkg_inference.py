"""The refit permutation test of compare_groups and the whole-network test of
compare_networks, against numpy loops that refit the same way on the same
relabellings, scipy, and the distance-matrix form of the pseudo-F."""
import itertools
import pickle

import numpy as np
import pandas as pd
import pytest
import scipy.stats

import norv


def networks_of(units=30, connections=6, seed=0, shift=0.0):
    rng = np.random.default_rng(seed)
    values = rng.poisson(2.0, size=(units, connections)).astype(float)
    # Teams of three units, a group per team (every third team in "b").
    groups = np.where((np.arange(units) // 3) % 3 == 0, "b", "a")
    values[groups == "b", 0] += shift
    teams = [f"team{k // 3}" for k in range(units)]
    sessions = [f"s{k % 2}" for k in range(units)]
    index = pd.MultiIndex.from_arrays([groups, teams, sessions, [f"u{k}" for k in range(units)]],
                                      names=["group", "team", "session", "unit"])
    return pd.DataFrame(values, index=index, columns=[f"c{j}" for j in range(connections)])


def unit_rows(networks):
    x = networks.to_numpy(dtype=float)
    lengths = np.linalg.norm(x, axis=1, keepdims=True)
    return np.divide(x, lengths, out=np.zeros_like(x), where=lengths > 0)


def refit_statistics(centred, in_first):
    """t and U on the group axis refitted to these labels, with scipy."""
    axis = centred[~in_first].mean(axis=0) - centred[in_first].mean(axis=0)
    scores = centred @ axis
    t = scipy.stats.ttest_ind(scores[in_first], scores[~in_first], equal_var=False).statistic
    u = scipy.stats.mannwhitneyu(scores[in_first], scores[~in_first]).statistic
    return np.array([t, u])


def drawn_labels(codes, blocks, strata, rng, count):
    """The documented relabellings: per stratum (in order of appearance) its
    blocks, group 0's first, each group's in order of appearance; the blocks
    at rng.permutation(m)[j] take the group of position j."""
    block_group = {b: c for b, c in zip(blocks, codes)}
    order = list(dict.fromkeys(blocks))
    stratum_of = {b: s for b, s in zip(blocks, strata)}
    listed = {s: sorted([b for b in order if stratum_of[b] == s], key=lambda b: block_group[b])
              for s in dict.fromkeys(strata)}
    for _ in range(count):
        new = {}
        for members in listed.values():
            positions = rng.permutation(len(members))
            for j, p in enumerate(positions):
                new[members[p]] = block_group[members[j]]
        yield np.array([new[b] for b in blocks]) == 0


def two_sided(null, observed, extra=1):
    slack = abs(observed) * 100 * np.finfo(float).eps
    greater = (extra + np.count_nonzero(null >= observed - slack)) / (len(null) + extra)
    less = (extra + np.count_nonzero(null <= observed + slack)) / (len(null) + extra)
    return min(1.0, 2 * min(greater, less))


DESIGNS = {
    "units": {},
    "clusters": {"clusters": "team"},
    "strata": {"strata": "session"},
    "clusters in strata": {"clusters": "team", "strata": [f"s{(k // 3) % 2}" for k in range(30)]},
}


@pytest.mark.parametrize("design", DESIGNS)
def test_refit_pvalues_match_a_numpy_loop_that_refits(design):
    networks = networks_of(shift=1.0)
    options = DESIGNS[design]
    space = norv.project(networks, groups="group")
    table = norv.compare_groups(space, permutations=99, rng=5, **options)

    rows = unit_rows(networks)
    centred = rows - rows.mean(axis=0)
    labels = networks.index.get_level_values("group")
    codes = np.where(labels == "a", 0, 1)
    n = len(codes)
    blocks = list(networks.index.get_level_values("team")) if "clusters" in options else list(range(n))
    strata = options.get("strata", [0] * n)
    if isinstance(strata, str):
        strata = list(networks.index.get_level_values(strata))
    observed = refit_statistics(centred, codes == 0)
    null = np.array([refit_statistics(centred, first) for first in
                     drawn_labels(codes, blocks, strata, np.random.default_rng(5), 99)])
    assert table.loc["group_axis", "perm_pvalue_t"] == two_sided(null[:, 0], observed[0])
    assert table.loc["group_axis", "perm_pvalue_u"] == two_sided(null[:, 1], observed[1])
    assert table.loc["group_axis", "test"] == "refit permutation"
    assert np.isnan(table.loc["group_axis", ["pvalue_t", "pvalue_u"]].astype(float)).all()
    # Principal axes of the rotated space: no tests at all, descriptive means kept.
    assert table.loc["PC1", ["t", "U", "pvalue_t", "perm_pvalue_t"]].isna().all()
    assert np.isfinite(table.loc["PC1", "mean1"])
    assert any("rotated to the group means" in note for note in table.attrs["notes"])


def test_fixed_axes_use_the_draws_of_permutation_test():
    networks = networks_of(seed=2)
    space = norv.project(networks, dims=3)       # no groups: the axes ignore the labels
    labels = networks.index.get_level_values("group")
    table = norv.compare_groups(space, labels, permutations=500, rng=9)
    points = space.points.to_numpy()
    reference = norv.permutation_test(points[labels == "a"], points[labels == "b"],
                                      n_resamples=500, rng=9)
    np.testing.assert_array_equal(table["perm_pvalue_t"], reference.pvalue_t)
    np.testing.assert_array_equal(table["perm_pvalue_u"], reference.pvalue_u)
    assert (table["test"] == "fixed axis").all() and table["pvalue_t"].notna().all()


def test_few_relabellings_are_enumerated_exactly():
    networks = networks_of(units=8, seed=4, shift=2.0)
    groups = ["a", "b"] * 4
    space = norv.project(networks.droplevel("group"), groups=groups)
    table = norv.compare_groups(space, permutations=9999)
    assert table.attrs["exact"] and table.attrs["n_resamples"] == 70
    assert any("each was visited once" in note for note in table.attrs["notes"])
    rows = unit_rows(networks)
    centred = rows - rows.mean(axis=0)
    first = np.array(groups) == "a"
    observed = refit_statistics(centred, first)
    null = []
    for chosen in itertools.combinations(range(8), 4):
        mask = np.zeros(8, bool)
        mask[list(chosen)] = True
        null.append(refit_statistics(centred, mask))
    null = np.array(null)
    assert table.loc["group_axis", "perm_pvalue_t"] == two_sided(null[:, 0], observed[0], 0)
    assert table.loc["group_axis", "perm_pvalue_u"] == two_sided(null[:, 1], observed[1], 0)


def pseudo_f(rows, codes):
    """PERMANOVA's pseudo-F from the matrix of squared Euclidean distances."""
    d2 = ((rows[:, None, :] - rows[None, :, :]) ** 2).sum(axis=-1)
    n, groups = len(rows), np.unique(codes)
    total = d2[np.triu_indices(n, 1)].sum() / n
    within = sum(d2[np.ix_(codes == g, codes == g)].sum() / 2 / (codes == g).sum() for g in groups)
    return ((total - within) / (len(groups) - 1)) / (within / (n - len(groups)))


def test_compare_networks_matches_distances_scipy_and_a_numpy_loop():
    networks = networks_of(units=24, seed=3, shift=1.5)
    networks["c5"] = 0.0                         # a connection that never occurs has no test
    result = norv.compare_networks(networks, "group", permutations=300, n_boot=400, rng=11)
    rows = unit_rows(networks)
    codes = np.where(networks.index.get_level_values("group") == "a", 0, 1)
    assert result.statistic == pytest.approx(pseudo_f(rows, codes), rel=1e-10)

    table = result.connections
    first, second = rows[codes == 0], rows[codes == 1]
    welch = scipy.stats.ttest_ind(first, second, equal_var=False)
    np.testing.assert_allclose(table["t"][:5], welch.statistic[:5], rtol=1e-9)
    np.testing.assert_allclose(table["difference"], first.mean(0) - second.mean(0), rtol=1e-12,
                               atol=1e-15)
    assert table.loc["c5", ["t", "pvalue", "pvalue_maxt", "qvalue"]].isna().all()

    # The same relabellings in a loop: F, each |t| against its own null, and against the max.
    null_f, null_t = [], []
    for mask in drawn_labels(codes, list(range(24)), [0] * 24, np.random.default_rng(11), 300):
        null_f.append(pseudo_f(rows, np.where(mask, 0, 1)))
        null_t.append(np.abs(scipy.stats.ttest_ind(rows[mask][:, :5], rows[~mask][:, :5],
                                                   equal_var=False).statistic))
    null_f, null_t = np.array(null_f), np.array(null_t)
    assert result.pvalue == (1 + np.count_nonzero(null_f >= result.statistic * (1 - 1e-12))) / 301
    observed = np.abs(welch.statistic[:5])
    np.testing.assert_array_equal(table["pvalue"][:5],
                                  (1 + (null_t >= observed * (1 - 1e-12)).sum(0)) / 301)
    largest = null_t.max(axis=1)
    np.testing.assert_array_equal(table["pvalue_maxt"][:5],
                                  (1 + (largest[:, None] >= observed * (1 - 1e-12)).sum(0)) / 301)
    assert (table["pvalue_maxt"][:5] >= table["pvalue"][:5]).all()
    q = scipy.stats.false_discovery_control(table["pvalue"][:5].to_numpy())
    np.testing.assert_allclose(table["qvalue"][:5], q, rtol=1e-12)
    # The interval is that of the difference.
    assert (table["ci_lower"] <= table["difference"] + 1e-12).all()
    assert (table["difference"] <= table["ci_upper"] + 1e-12).all()


def test_compare_networks_takes_more_groups_and_pairs():
    networks = networks_of(units=30, seed=6)
    three = np.array(["x", "y", "z"] * 10)
    result = norv.compare_networks(networks, three, permutations=99, rng=1)
    rows = unit_rows(networks)
    assert result.statistic == pytest.approx(pseudo_f(rows, three), rel=1e-10)
    assert list(result.connections.columns) == ["mean_x", "mean_y", "mean_z"]

    pairs = [f"p{k // 2}" for k in range(30)]
    paired = norv.compare_networks(networks.droplevel("group"), ["a", "b"] * 15, pairs=pairs,
                                   permutations=99, n_boot=50, rng=1)
    assert paired.n_resamples == 99 and not paired.exact
    small = norv.compare_networks(networks.iloc[:8].droplevel("group"), ["a", "b"] * 4,
                                  pairs=pairs[:8], rng=1, n_boot=20)
    assert small.exact and small.n_resamples == 16
    assert "exact" in repr(small) and any("distinct relabellings" in n for n in small.notes)


def test_the_bootstrap_resamples_clusters():
    # A strong team effect: resampling units within groups understates the spread.
    rng = np.random.default_rng(0)
    teams = np.repeat(np.arange(10), 6)
    team_effect = rng.normal(0, 2.0, size=(10, 4))[teams]
    networks = pd.DataFrame(np.abs(5 + team_effect + rng.normal(0, 0.3, (60, 4))),
                            columns=list("pqrs"))
    groups = np.where(teams % 2 == 0, "a", "b")
    by_unit = norv.compare_networks(networks, groups, permutations=9, n_boot=500, rng=1)
    by_team = norv.compare_networks(networks, groups, clusters=teams, permutations=9,
                                    n_boot=500, rng=1)
    width = lambda r: (r.connections["ci_upper"] - r.connections["ci_lower"]).to_numpy()
    assert (width(by_team) > 1.5 * width(by_unit)).all()


def test_the_bootstrap_keeps_pairs_together():
    # A strong unit effect: the paired difference varies far less than either group.
    rng = np.random.default_rng(1)
    level = np.repeat(rng.lognormal(1.5, 0.8, size=(30, 4)), 2, axis=0)
    networks = pd.DataFrame(level * rng.lognormal(0.0, 0.05, size=(60, 4)), columns=list("pqrs"))
    groups, pairs = np.tile(["a", "b"], 30), np.repeat(np.arange(30), 2)
    unpaired = norv.compare_networks(networks, groups, permutations=9, n_boot=500, rng=2)
    paired = norv.compare_networks(networks, groups, pairs=pairs, permutations=9, n_boot=500,
                                   rng=2)
    width = lambda r: (r.connections["ci_upper"] - r.connections["ci_lower"]).to_numpy()
    assert (width(paired) < 0.5 * width(unpaired)).all()


@pytest.mark.parametrize("call, error, message", [
    (lambda n: norv.compare_networks(n, "group", permutations=0), ValueError,
     "permutations must be at least 1"),
    (lambda n: norv.compare_networks(n, ["a"] + ["b"] * 29), ValueError,
     "group 'a' has 1 unit"),
    (lambda n: norv.compare_networks(n, [None] + ["b", "a"] * 14 + ["a"]), ValueError,
     "missing label"),
    (lambda n: norv.compare_networks(n, ["a", "b"] * 15, clusters="team"), ValueError,
     "cluster 'team0' holds units of groups 'a' and 'b'"),
    (lambda n: norv.compare_networks(n, "group", strata=["s"] * 10 + ["t"] * 20, clusters="team"),
     ValueError, "cluster 'team3' lies in strata 's' and 't'"),
    (lambda n: norv.compare_networks(n, ["a"] * 10 + ["a", "b"] * 10, strata=["s"] * 10 + ["t"] * 20),
     ValueError, "stratum 's' holds only group 'a'"),
    (lambda n: norv.compare_networks(n, ["a", "b"] * 15, pairs=[f"p{k // 2}" for k in range(29)]
                                     + ["p0"]), ValueError, "pair 'p0' has 3 units"),
    (lambda n: norv.compare_networks(n, ["a", "b"] * 15, pairs=[f"p{k // 2}" for k in range(29)]
                                     + ["odd"]), ValueError, "pair 'p14' has 1 unit"),
    (lambda n: norv.compare_networks(n, ["a", "a", "b", "b"] * 7 + ["a", "b"],
                                     pairs=[f"p{k // 2}" for k in range(30)]),
     ValueError, "pair 'p0' holds two units of one group"),
    (lambda n: norv.compare_networks(n, "group", pairs="team", strata="session"), ValueError,
     "pairs cannot be combined"),
    (lambda n: norv.compare_networks(n, "group", clusters="room"), ValueError,
     "clusters: 'room' is not an index level"),
    (lambda n: norv.compare_networks(n, "group", n_boot=0), ValueError, "n_boot must be at least 1"),
    (lambda n: norv.compare_networks(n, "group", conf_level=95), ValueError, "0.95, not 95"),
    (lambda n: norv.compare_groups(norv.project(n, groups="group"), ["a", "b"] * 15), ValueError,
     "fitted to its own groups"),
    (lambda n: norv.compare_groups(norv.project(n, groups="group"), permutations=-1), ValueError,
     "permutations must be at least 0"),
    (lambda n: norv.compare_groups(norv.project(n, groups="group"), clusters=["a", "b"] * 15),
     ValueError, "cluster 'a' holds units of groups"),
])
def test_bad_designs_are_named(call, error, message):
    with pytest.raises(error, match=message):
        call(networks_of())


def test_points_with_multiindex_columns_and_a_group_axis_from_elsewhere():
    networks = networks_of(seed=8)
    space = norv.project(networks, groups="group", dims=3)
    points = space.points.copy()
    points.columns = pd.MultiIndex.from_tuples([("fit", c) for c in points.columns])
    table = norv.compare_groups(points, "group", permutations=99, rng=0)
    assert table.index.equals(points.columns)
    plain = space.points
    again = norv.compare_groups(plain, "group", permutations=99, rng=0)
    # A group axis this table cannot refit gets no p-value and a note saying why.
    assert again.loc["group_axis", "test"] == "none (fitted elsewhere)"
    assert again.loc["group_axis", ["pvalue_t", "perm_pvalue_t"]].isna().all()
    assert any("pass the ProjectionResult" in note for note in again.attrs["notes"])


def test_the_result_is_frozen_and_pickles():
    result = norv.compare_networks(networks_of(), "group", permutations=49, n_boot=30, rng=2)
    with pytest.raises(AttributeError):
        result.pvalue = 0.0
    with pytest.raises(ValueError):
        result.connections["pvalue"].to_numpy()[0] = 0.0
    again = pickle.loads(pickle.dumps(result))
    assert again.statistic == result.statistic and again.groups == result.groups
    pd.testing.assert_frame_equal(again.to_frame(), result.connections)
    assert repr(result).startswith("<NetworkComparison 'a' vs 'b': pseudo-F")
    # A tampered state is refused when it is loaded, naming the field.
    reduce, (cls, state) = result.__reduce__()
    tampered = state[:2] + (0,) + state[3:]
    with pytest.raises(ValueError, match="'n_resamples' must be at least 1"):
        reduce(cls, tampered)
    with pytest.raises(TypeError, match="'statistic' must be a float"):
        type(result)("F", 0.5, 10, False, ("a", "b"), "units", result.connections)


def test_the_difference_plot_draws_only_family_wise_connections():
    pytest.importorskip("matplotlib")
    import matplotlib
    matplotlib.use("Agg")
    from matplotlib.figure import Figure
    networks = networks_of(units=30, seed=5, shift=3.0)
    networks.columns = norv.connection_names(["A", "B", "C", "D"])
    result = norv.compare_networks(networks, "group", permutations=199, n_boot=20, rng=0)
    kept = (result.connections["pvalue_maxt"] <= 0.05).to_numpy()
    assert 0 < kept.sum() < len(kept)
    all_edges = norv.plot_network_difference(result, ax=Figure().subplots())
    some = norv.plot_network_difference(result, only=0.05, ax=Figure().subplots())
    assert len(all_edges.lines) == len(kept) and len(some.lines) == kept.sum()
    assert "max-T p ≤ 0.05" in some.get_title()
    with pytest.raises(TypeError, match="only: pass a NetworkComparison"):
        norv.plot_network_difference(result.connections["mean_a"], result.connections["mean_b"],
                                     only=0.05)
    with pytest.raises(ValueError, match="only must lie in"):
        norv.plot_network_difference(result, only=5)


# The refit kernel's statistics, bit for bit, as the kernel gave them before
# U was counted between the groups and the relabellings dealt by swapping
# groups (commit 39b49d1): a digest of every relabelling's t and U and of the
# Generator's state after them. Columns: units, connections, seed, tied rows,
# group-0 units, design, bit generator, relabellings (enumerated when fewer).
REFIT_BITS = [
    ("bench-like", 1000, 45, 3, False, 500, {}, "pcg64", 1500, "ac418a1d8f16d39f"),
    ("tied", 37, 5, 1, True, 15, {}, "pcg64", 3000, "453a70e4fd9be1fb"),
    ("tied-mt", 37, 5, 1, True, 15, {}, "mt19937", 3000, "4d0b82320d7b89e6"),
    ("odd-sizes", 203, 7, 2, False, 61, {}, "pcg64", 2000, "098ac77ccdfd46f5"),
    ("clusters", 60, 6, 4, True, 30, {"clusters": np.arange(60) // 3}, "pcg64", 2000,
     "f8b6cfb5871c78bc"),
    ("strata", 90, 4, 5, False, 40, {"strata": np.arange(90) % 3}, "pcg64", 2000,
     "87e1c9aadd87f37d"),
    ("pairs", 40, 3, 6, True, 20, {"pairs": np.arange(40) % 20}, "pcg64", 2000,
     "8f0ebc36914278e0"),
    ("enumerated", 12, 3, 7, True, 2, {}, "pcg64", 100, "db2242c62d33ebfd"),
    ("enumerated-five", 5, 2, 8, True, 2, {}, "pcg64", 100, "9d386e6c3e48e048"),
]


def digest(*arrays):
    import hashlib
    h = hashlib.sha256()
    for a in arrays:
        h.update(np.ascontiguousarray(a, dtype=np.float64).tobytes())
    return h.hexdigest()[:16]


def centred_rows(units, connections, seed, tied):
    rng = np.random.default_rng(seed)
    x = (rng.integers(0, 3, size=(units, connections)) if tied
         else rng.poisson(2.0, size=(units, connections))).astype(float)
    if tied:
        x[1::4] = x[::4][: len(x[1::4])]  # duplicated units
    x[x.sum(axis=1) == 0, 0] = 1.0
    rows = x / np.linalg.norm(x, axis=1, keepdims=True)
    return rows - rows.mean(axis=0)


def design_groups(units, n0, design, seed):
    rng = np.random.default_rng(seed + 100)
    if "clusters" in design:
        blocks = design["clusters"]
        first = rng.permutation(blocks.max() + 1)[: n0 // 3]
        return np.where(np.isin(blocks, first), "a", "b")
    if "pairs" in design:
        first = rng.integers(0, 2, size=units // 2).astype(bool)
        within = np.arange(units) // (units // 2)
        return np.where(first[np.arange(units) % (units // 2)] == (within == 0), "a", "b")
    return rng.permutation(np.array(["a"] * n0 + ["b"] * (units - n0)))


@pytest.mark.parametrize("name, units, connections, seed, tied, n0, design, source, count, bits",
                         REFIT_BITS, ids=[case[0] for case in REFIT_BITS])
def test_refit_statistics_keep_their_bits(name, units, connections, seed, tied, n0, design,
                                          source, count, bits):
    from norv import _inference
    centred = centred_rows(units, connections, seed, tied)
    plan = _inference.resolve_design(design_groups(units, n0, design, seed), ("a", "b"), None,
                                     **design)
    statistic = norv._kernels.RefitAxis(np.ascontiguousarray(centred))
    generator = np.random.Generator(np.random.PCG64(seed) if source == "pcg64"
                                    else np.random.MT19937(seed))
    if plan.n_distinct <= count:
        drawn = [norv._kernels.given_statistics(statistic, labels, 2)
                 for labels in _inference.exact_labellings(plan, 64)]
    else:
        drawn = list(_inference._drawn(statistic, plan, generator, count))
    assert digest(*drawn, generator.random(4)) == bits


def test_refit_statistics_of_rows_that_are_not_finite_keep_their_bits():
    # Only the kernel itself meets them (the package checks its input): a NaN
    # makes every score NaN, an infinity some; recorded as above.
    centred = centred_rows(30, 4, 9, True)
    labels = np.ascontiguousarray(np.random.default_rng(9).integers(0, 2, size=(200, 30)),
                                  dtype=np.uint8)
    for value, bits in [(np.nan, "b1a24bfe1b808422"), (np.inf, "6653a27bc206a425")]:
        centred[3, 1] = value
        out = norv._kernels.given_statistics(norv._kernels.RefitAxis(centred), labels, 2)
        assert digest(out) == bits, value
