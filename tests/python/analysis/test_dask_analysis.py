"""The analysis on Dask DataFrames: equal, count for count, to the in-memory path."""
import numpy as np
import pandas as pd
import pytest

import norv

dd = pytest.importorskip("dask.dataframe")
distributed = pytest.importorskip("distributed")

CODES = ["A", "B", "C", "D"]


def random_lines(seed, n_lines=400, n_conversations=30):
    rng = np.random.default_rng(seed)
    conversation = np.sort(rng.integers(0, n_conversations, n_lines))
    lines = pd.DataFrame({
        "unit": rng.choice(["u", "v", "w", "x", "y"], n_lines),
        "group": rng.choice(["g1", "g2"], n_lines),
        "talk": conversation,
        "turn": np.arange(n_lines),
    })
    for code in CODES:
        lines[code] = (rng.random(n_lines) < 0.4).astype(np.int64)
    return lines


def partitions_at(lines, cuts):
    """A Dask frame whose partitions are the lines between the given cuts."""
    bounds = [0, *cuts, len(lines)]
    pieces = [lines.iloc[a:b] for a, b in zip(bounds, bounds[1:])]
    return dd.from_map(lambda piece: piece, pieces, enforce_metadata=False)


def conversation_cuts(lines, every):
    """Cuts at conversation boundaries, about every `every` lines."""
    starts = np.flatnonzero(np.diff(lines["talk"].to_numpy())) + 1
    return [int(s) for s in starts[::max(1, len(starts) // (len(lines) // every))]][1:]


@pytest.fixture(scope="module")
def client():
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=None) as cluster, \
            distributed.Client(cluster) as client:
        yield client


@pytest.mark.parametrize("options", [
    {"window": 4}, {"window": 1}, {"window": None}, {"window": 3, "binary": True},
])
@pytest.mark.parametrize("units", ["unit", ["group", "unit"]])
def test_partitions_count_as_the_whole_table(options, units):
    lines = random_lines(5)
    data = partitions_at(lines, conversation_cuts(lines, 60))
    assert data.npartitions > 3
    # The whole table as Dask delivers it (its strings may have another dtype).
    expected = norv.unit_networks(data.compute(), units=units, conversations="talk",
                                  codes=CODES, **options)
    got = norv.unit_networks(data, units=units, conversations="talk", codes=CODES, **options)
    pd.testing.assert_frame_equal(got, expected)


def test_one_code_gives_units_without_connections():
    lines = random_lines(6)
    data = partitions_at(lines, conversation_cuts(lines, 100))
    kw = dict(units="unit", conversations="talk", codes=["A"])
    pd.testing.assert_frame_equal(norv.unit_networks(data, **kw),
                                  norv.unit_networks(data.compute(), **kw))


def test_on_a_cluster_the_result_is_the_same(client):
    lines = random_lines(8, n_lines=3000, n_conversations=200)
    data = partitions_at(lines, conversation_cuts(lines, 200))
    expected = norv.unit_networks(data.compute(), units=["group", "unit"], conversations="talk",
                                  codes=CODES)
    got = norv.unit_networks(data, units=["group", "unit"], conversations="talk", codes=CODES)
    pd.testing.assert_frame_equal(got, expected)


def test_a_conversation_cut_by_a_partition_is_named():
    lines = random_lines(2)
    cut = int(np.flatnonzero(np.diff(lines["talk"].to_numpy()))[3]) - 1  # inside a conversation
    talk = lines["talk"].iloc[cut]
    data = partitions_at(lines, [cut])
    with pytest.raises(ValueError, match=rf"conversation \{{'talk': {talk}\}} runs on from "
                                         r"partition 0 into partition 1.*order="):
        norv.unit_networks(data, units="unit", conversations="talk", codes=CODES)


def test_a_partition_missing_a_column_is_named():
    lines = random_lines(3)
    pieces = [lines.iloc[:100], lines.iloc[100:].drop(columns="C")]
    data = dd.from_map(lambda piece: piece, pieces, enforce_metadata=False)
    with pytest.raises(ValueError, match=r"partition 1 lacks the column\(s\) 'C'"):
        norv.unit_networks(data, units="unit", conversations="talk", codes=CODES)


def test_an_error_in_a_partition_names_it():
    lines = random_lines(4)
    lines.loc[250, "B"] = -1
    data = partitions_at(lines, conversation_cuts(lines, 100))
    with pytest.raises(ValueError, match=r"partition \d+: codes column 'B' has the negative"):
        norv.unit_networks(data, units="unit", conversations="talk", codes=CODES)



def untouchable(piece):
    raise AssertionError("a partition was read")


@pytest.mark.parametrize("bad", [
    {"window": 0}, {"window": "30s"}, {"window": 3, "time": "turn"}, {"binary": "yes"},
    {"directed": "no"}, {"min_lines": 0}, {"nan_as_zero": 1}, {"true_values": "x"},
    {"codes": ["A", "nope"]}, {"order": "nope"}, {"return_line_counts": None},
])
def test_arguments_are_checked_as_in_memory_before_any_partition_is_read(bad):
    lines = random_lines(7)
    # Its partitions raise when computed: only the columns may be read.
    data = dd.from_map(untouchable, [lines.iloc[:200], lines.iloc[200:]],
                       meta=lines.iloc[:0], enforce_metadata=False)
    kw = dict(dict(units="unit", conversations="talk", codes=CODES), **bad)
    with pytest.raises((ValueError, TypeError)) as in_memory:
        norv.unit_networks(lines, **kw)
    with pytest.raises(type(in_memory.value)) as on_dask:
        norv.unit_networks(data, **kw)
    assert str(on_dask.value) == str(in_memory.value)



@pytest.mark.parametrize("binary", [False, True])
def test_partial_sums_stay_exact_past_32_bits(binary):
    from norv._dask import _Partial, _combine, _narrow
    big = 2**31 - 1
    parts = []
    for units, value in ((["u", "v"], big), (["v", "w"], 2)):
        counts = np.array([[value, 1], [value, 0]], dtype=np.int64)
        parts.append(_Partial(index=pd.Index(units, name="unit"), counts=_narrow(counts, value),
                              lines=np.array([1, 2]), largest=value))
    assert parts[0].counts.dtype == np.int32
    both = _combine(binary, *parts)
    v = big if binary else big + 2
    np.testing.assert_array_equal(both.counts, [[big, 1], [v, 1], [2, 0]])
    assert both.index.tolist() == ["u", "v", "w"] and both.lines.tolist() == [1, 3, 2]


def write_files(folder, lines, cuts, suffix=".parquet"):
    """The lines between the cuts as files, with a text column the count
    does not read; returns the whole table as read_lines reads the files."""
    lines = lines.assign(text=[f"line {k}" for k in range(len(lines))])
    bounds = [0, *cuts, len(lines)]
    for k, (a, b) in enumerate(zip(bounds, bounds[1:])):
        piece = lines.iloc[a:b]
        if suffix == ".parquet":
            piece.to_parquet(folder / f"part{k:02d}.parquet")
        else:
            piece.to_csv(folder / f"part{k:02d}{suffix}", index=False)
    return pd.concat([norv.read_lines(path) for path in sorted(folder.iterdir())])


@pytest.mark.parametrize("suffix", [".parquet", ".csv"])
@pytest.mark.parametrize("options, straddle", [
    ({"window": 4}, False),
    ({"window": 3, "binary": "conversation", "directed": True, "min_lines": 20}, False),
    ({"window": 2, "binary": True, "order": "turn"}, False),
    # Conversations split between files, regrouped by the shuffle.
    ({"window": 4, "order": "turn"}, True),
    ({"window": "3s", "order": ["turn"], "time": "turn"}, True),
])
def test_files_read_and_counted_file_by_file_count_as_the_whole_table(tmp_path, suffix,
                                                                      options, straddle):
    lines = random_lines(11, n_lines=900, n_conversations=60)
    lines["turn"] = lines["turn"].astype(float)
    lines["unit"] = lines["unit"] + lines["group"]
    cuts = conversation_cuts(lines, 200)
    if straddle:
        cuts = [cut + 3 for cut in cuts]
    whole = write_files(tmp_path, lines, cuts, suffix)
    data = norv.read_lines(tmp_path)
    assert data.npartitions == len(cuts) + 1
    for units in ("unit", ["group", "unit"]):
        kw = dict(units=units, conversations="talk", codes=CODES, **options)
        expected, expected_lines = norv.unit_networks(whole, return_line_counts=True, **kw)
        got, got_lines = norv.unit_networks(data, return_line_counts=True, **kw)
        pd.testing.assert_frame_equal(got, expected, check_index_type=straddle is False)
        pd.testing.assert_series_equal(got_lines, expected_lines,
                                       check_index_type=straddle is False)


def test_errors_in_files_name_the_file(tmp_path):
    lines = random_lines(12)
    cut = int(np.flatnonzero(np.diff(lines["talk"].to_numpy()))[3]) - 1  # inside a conversation
    write_files(tmp_path, lines, [cut])
    kw = dict(units="unit", conversations="talk", codes=CODES)
    with pytest.raises(ValueError, match=r"runs on from partition 0 \(file .*part00.parquet\) "
                                         r"into partition 1 \(file .*part01.parquet\)"):
        norv.unit_networks(norv.read_lines(tmp_path), **kw)
    with pytest.raises(ValueError, match=r"min_lines=1000 leaves no unit: the largest has \d+"):
        norv.unit_networks(norv.read_lines(tmp_path), min_lines=1000, **dict(kw, order="turn"))
    lines.iloc[cut:].drop(columns="C").to_parquet(tmp_path / "part01.parquet")
    with pytest.raises(ValueError, match=r"partition 1 \(file .*part01.parquet\) lacks the "
                                         r"column\(s\) 'C'"):
        norv.unit_networks(norv.read_lines(tmp_path), **dict(kw, order="turn"))
    lines.iloc[:cut].assign(B=lambda f: f["B"].where(f.index != 5, -1)).to_parquet(
        tmp_path / "part00.parquet")
    with pytest.raises(ValueError, match=r"partition 0 \(file .*part00.parquet\): codes column "
                                         r"'B' has the negative value -1 on line 5;"):
        norv.unit_networks(norv.read_lines(tmp_path), **dict(kw, codes=["A", "B"]))


def random_networks(seed, n_units=300, n_connections=10, n_groups=2):
    rng = np.random.default_rng(seed)
    labels = rng.choice([f"g{k}" for k in range(n_groups)], n_units)
    shift = (np.arange(n_groups)[pd.factorize(labels, sort=True)[0]] * 0.6)[:, None]
    values = rng.poisson(2.0 + shift * np.linspace(0, 1, n_connections), (n_units, n_connections))
    frame = pd.DataFrame(values.astype(float), columns=[f"c{k}" for k in range(n_connections)],
                         index=pd.Index([f"u{k:04d}" for k in range(n_units)], name="unit"))
    return frame, labels


@pytest.mark.parametrize("n_groups, dims, normalize, scale", [
    (None, 3, True, 1.0), (2, 3, True, 1.0), (3, 4, True, 1.0), (2, 2, False, 1e-200),
    (4, 3, False, 1e250),
])
def test_projection_of_dask_networks_is_the_in_memory_one(n_groups, dims, normalize, scale):
    frame, labels = random_networks(11, n_groups=n_groups or 2)
    frame = frame * scale
    data = dd.from_pandas(frame, npartitions=7)
    groups = None if n_groups is None else labels
    expected = norv.project(frame, groups=groups, dims=dims, normalize=normalize)
    got = norv.project(data, groups=groups, dims=dims, normalize=normalize)
    assert got.axis_names == list(expected.points.columns)
    # The Gram matrix squares the conditioning; these spaces are well conditioned.
    np.testing.assert_allclose(got.loadings, expected.loadings, atol=1e-9)
    np.testing.assert_allclose(got.explained, expected.explained, rtol=1e-9)
    np.testing.assert_allclose(got.center, expected.center, rtol=1e-12)
    points = got.points.compute()
    assert points.index.tolist() == expected.points.index.tolist()  # Dask may retype strings
    unit = 1.0 if normalize else scale  # points scale with unnormalised networks
    np.testing.assert_allclose(points.to_numpy() / unit, expected.points.to_numpy() / unit,
                               atol=1e-9)
    np.testing.assert_allclose(got.transform(frame) / unit, points / unit, atol=1e-14)


def test_dask_groups_may_be_a_column_or_a_partitioned_series():
    frame, labels = random_networks(3)
    data = dd.from_pandas(frame.assign(condition=labels), npartitions=4)
    by_column = norv.project(data, groups="condition")
    by_series = norv.project(data[frame.columns.tolist()], groups=data["condition"])
    np.testing.assert_allclose(by_column.loadings, by_series.loadings, atol=1e-12)
    assert list(by_column.loadings.index) == list(frame.columns)
    with pytest.raises(ValueError, match="groups: 'arm' is not a column of networks"):
        norv.project(data, groups="arm")
    with pytest.raises(ValueError, match=r"one label per unit \(300\), got 299"):
        norv.project(data[frame.columns.tolist()], groups=labels[:-1])


def designed_networks(seed, n_teams=10, per_team=4):
    rng = np.random.default_rng(seed)
    frame, _ = random_networks(seed, n_units=n_teams * per_team)
    team = np.repeat(np.arange(n_teams), per_team)
    school = team % 2
    condition = np.where(rng.permutation(n_teams)[team] % 2 == 0, "a", "b")
    frame.index = pd.MultiIndex.from_arrays([condition, school, team, frame.index],
                                            names=["condition", "school", "team", "unit"])
    return frame


@pytest.mark.parametrize("design", [{}, {"clusters": "team"}, {"strata": "school"}])
def test_relabellings_drawn_here_are_the_kernels(design):
    from norv import _inference, _kernels
    frame = designed_networks(4)
    labels = frame.index.get_level_values("condition").to_numpy(dtype=object)
    plan = _inference.resolve_design(labels, ("a", "b"), frame, **design)
    statistic = _kernels.FixedAxes(np.ascontiguousarray(frame.to_numpy()))
    here, there = np.random.default_rng(9), np.random.default_rng(9)
    drawn = np.vstack(list(_inference._drawn(statistic, plan, here, 300)))
    labellings = np.vstack(list(_inference.drawn_labellings(plan, there, 300, 64)))
    np.testing.assert_array_equal(_kernels.given_statistics(statistic, labellings, 2), drawn)
    assert here.bit_generator.state == there.bit_generator.state


def test_inference_on_a_cluster_gives_the_same_numbers(client):
    frame = designed_networks(6)
    space = norv.project(frame, groups="condition")
    for options in ({}, {"clusters": "team"}):
        local = norv.compare_groups(space, permutations=500, rng=3, **options)
        spread = norv.compare_groups(space, permutations=500, rng=3, client=client, **options)
        pd.testing.assert_frame_equal(spread, local)
    local = norv.compare_networks(frame, "condition", permutations=400, n_boot=200, rng=5)
    spread = norv.compare_networks(frame, "condition", permutations=400, n_boot=200, rng=5,
                                   client=client)
    assert (spread.statistic, spread.pvalue) == (local.statistic, local.pvalue)
    pd.testing.assert_frame_equal(spread.connections, local.connections)
    exact = norv.compare_networks(frame.iloc[:12], "condition", permutations=5000, rng=1,
                                  client=client)
    assert exact.exact and exact.pvalue == norv.compare_networks(
        frame.iloc[:12], "condition", permutations=5000, rng=1).pvalue


def test_line_counts_are_refused_by_name_for_dask_networks():
    frame, labels = random_networks(3)
    data = dd.from_pandas(frame, npartitions=4)
    counts = pd.Series(10, index=frame.index)
    with pytest.raises(TypeError, match=r"line_counts: not taken with Dask networks.*min_lines="):
        norv.project(data, groups=labels, line_counts=counts)
