"""group_trajectories against the same means written with pandas' groupby,
and the mistakes it names."""
import numpy as np
import pandas as pd
import pytest

import norv
from norv import _trajectories


def pandas_trajectories(projection, networks, time, labels, running):
    """Every unit at every step from its first on, running sums by unit,
    projected, then averaged by group and step."""
    keys = networks.index.to_frame(index=False).assign(__group__=labels)
    unit_levels = [name for name in networks.index.names if name != time] + ["__group__"]
    frame = pd.concat([keys, pd.DataFrame(networks.to_numpy(), columns=networks.columns)],
                      axis=1)
    if running:
        units = keys[unit_levels].drop_duplicates()
        steps = pd.DataFrame({time: np.sort(keys[time].unique())})
        grid = units.merge(steps, how="cross")
        frame = grid.merge(frame, on=[*unit_levels, time], how="left", indicator=True)
        frame = frame.sort_values([*unit_levels, time])
        started = frame["_merge"].eq("both").groupby([frame[u] for u in unit_levels]).cummax()
        frame = frame[started.to_numpy()].fillna(0.0)
        frame[list(networks.columns)] = frame.groupby(unit_levels)[list(networks.columns)].cumsum()
    points = projection.transform(frame[list(networks.columns)].to_numpy())
    points = pd.DataFrame(points, columns=projection.axis_names)
    points["group"], points[time] = frame["__group__"].to_numpy(), frame[time].to_numpy()
    return points.groupby(["group", time]).mean()


@pytest.fixture(scope="module")
def study():
    """Three groups, units named by two levels, each present at some of six steps."""
    rng = np.random.default_rng(5)
    rows = [(school, student, step) for school in ("x", "y") for student in range(14)
            for step in range(6) if rng.random() < 0.6]
    index = pd.MultiIndex.from_tuples(rows, names=["school", "student", "week"])
    networks = pd.DataFrame(rng.poisson(2.0, size=(len(rows), 6)).astype(float), index=index,
                            columns=[f"c{k}" for k in range(6)])
    labels = np.array(["a", "b", "c"])[index.get_level_values("student") % 3]
    whole = networks.groupby(level=["school", "student"]).sum()
    groups = np.array(["a", "b", "c"])[whole.index.get_level_values("student") % 3]
    projection = norv.project(whole, dims=2)
    return projection, networks, labels, groups


@pytest.mark.parametrize("running", [True, False])
@pytest.mark.parametrize("block_values", [1 << 22, 7], ids=["one block", "a unit per block"])
def test_means_match_pandas(study, running, block_values, monkeypatch):
    projection, networks, labels, _ = study
    monkeypatch.setattr(_trajectories, "_BLOCK_VALUES", block_values)
    ours = norv.group_trajectories(projection, networks, time="week", groups=labels,
                                   running=running)
    expected = pandas_trajectories(projection, networks, "week", labels, running)
    assert ours.index.names == ["group", "week"]
    assert ours.index.tolist() == expected.index.tolist()
    np.testing.assert_allclose(ours.to_numpy(), expected.to_numpy(), rtol=1e-12, atol=1e-15)


def test_units_count_from_their_first_step():
    # Unit 2 starts at step 1: step 0 is unit 1's point alone, not pulled
    # towards the point of an empty network.
    pd = pytest.importorskip("pandas")
    index = pd.MultiIndex.from_tuples([(1, 0), (1, 1), (2, 1)], names=["unit", "step"])
    networks = pd.DataFrame([[1.0, 0.0], [0.0, 1.0], [1.0, 1.0]], index=index, columns=["a", "b"])
    projection = norv.project(networks.groupby(level="unit").sum(), dims=1)
    steps = norv.group_trajectories(projection, networks, time="step", groups=["g"] * 3)
    alone = projection.transform(np.array([[1.0, 0.0]]))
    both = projection.transform(np.array([[1.0, 1.0], [1.0, 1.0]])).mean(axis=0)
    np.testing.assert_allclose(steps.to_numpy(), np.vstack([alone, both]), rtol=1e-12)


def test_rows_in_any_order_give_the_same_means(study):
    projection, networks, labels, _ = study
    shuffled = np.random.default_rng(0).permutation(len(networks))
    a = norv.group_trajectories(projection, networks, time="week", groups=labels)
    b = norv.group_trajectories(projection, networks.iloc[shuffled], time="week",
                                groups=labels[shuffled])
    np.testing.assert_allclose(a.to_numpy(), b.to_numpy(), rtol=1e-13, atol=1e-15)


def test_dates_stay_dates(study):
    projection, networks, labels, _ = study
    weeks = pd.Timestamp("2020-01-06") + pd.to_timedelta(
        networks.index.get_level_values("week") * 7, unit="D")
    dated = networks.set_axis(networks.index.set_levels(
        pd.DatetimeIndex(sorted(set(weeks))), level="week"), axis=0)
    steps = norv.group_trajectories(projection, dated, time="week", groups=labels)
    level = steps.index.get_level_values("week")
    assert isinstance(level, pd.DatetimeIndex)
    assert level.unique().tolist() == sorted(set(weeks))
    plain = norv.group_trajectories(projection, networks, time="week", groups=labels)
    np.testing.assert_array_equal(steps.to_numpy(), plain.to_numpy())


def test_mistakes_are_named(study):
    projection, networks, labels, _ = study
    twice = pd.concat([networks, networks.iloc[[3]]])
    with pytest.raises(ValueError, match=r"two rows for unit \('x', \d+\) at week \d .*rows 3 and"):
        norv.group_trajectories(projection, twice, time="week",
                                groups=np.append(labels, labels[3]))
    with pytest.raises(ValueError, match="time: 'day' is not an index level"):
        norv.group_trajectories(projection, networks, time="day", groups=labels)
    missing = networks.set_axis(networks.index.set_levels([1.0, 2, 3, 4, 5, np.nan],
                                                          level="week", verify_integrity=False))
    with pytest.raises(ValueError, match="time: every row needs a time step"):
        norv.group_trajectories(projection, missing, time="week", groups=labels)
    with pytest.raises(ValueError, match="connections of the projection"):
        norv.group_trajectories(projection, networks.iloc[:, ::-1], time="week", groups=labels)
    with pytest.raises(ValueError, match="groups must have one label per unit"):
        norv.group_trajectories(projection, networks, time="week", groups=labels[:-1])
