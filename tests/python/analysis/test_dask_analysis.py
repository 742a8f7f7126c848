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
