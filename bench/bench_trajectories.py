"""group_trajectories: against the pandas a user would write (every unit at
every step from its first by a cross merge, running sums by groupby-cumsum,
the projection, then the mean per group and step)."""
import numpy as np
import pandas as pd

import norv
from harness import Case


def pandas_trajectories(projection, networks, time, labels):
    keys = networks.index.to_frame(index=False).assign(group=labels)
    units = [name for name in networks.index.names if name != time] + ["group"]
    columns = list(networks.columns)
    frame = pd.concat([keys, pd.DataFrame(networks.to_numpy(), columns=columns)], axis=1)
    grid = keys[units].drop_duplicates().merge(
        pd.DataFrame({time: np.sort(keys[time].unique())}), how="cross")
    frame = grid.merge(frame, on=[*units, time], how="left", indicator=True)
    frame = frame.sort_values([*units, time])
    # A unit counts from its first step on.
    started = frame["_merge"].eq("both").groupby([frame[u] for u in units]).cummax()
    frame = frame[started.to_numpy()].fillna(0.0)
    frame[columns] = frame.groupby(units)[columns].cumsum()
    points = pd.DataFrame(projection.transform(frame[columns].to_numpy()),
                          columns=projection.axis_names)
    points["group"], points[time] = frame["group"].to_numpy(), frame[time].to_numpy()
    return points.groupby(["group", time]).mean()


def check(ours, peer):
    np.testing.assert_allclose(ours.to_numpy(), peer.to_numpy(), rtol=1e-10, atol=1e-13)


def study(n_units, n_steps, n_connections, seed=2):
    """Each unit present at about 60 % of the steps."""
    rng = np.random.default_rng(seed)
    unit, step = np.divmod(np.arange(n_units * n_steps), n_steps)
    keep = rng.random(len(unit)) < 0.6
    index = pd.MultiIndex.from_arrays([unit[keep], step[keep]], names=["student", "session"])
    networks = pd.DataFrame(rng.poisson(1.0, size=(keep.sum(), n_connections)).astype(float),
                            index=index, columns=[f"c{k}" for k in range(n_connections)])
    labels = np.where(unit[keep] % 2 == 0, "coached", "control")
    whole = networks.groupby(level="student").sum()
    projection = norv.project(whole, groups=np.where(whole.index % 2 == 0, "coached", "control"))
    return projection, networks, labels


def cases():
    for units, steps in ((2_000, 6), (50_000, 6), (20_000, 40)):
        projection, networks, labels = study(units, steps, 28)
        yield Case("group_trajectories", f"{units:,} units x {steps} steps x 28",
                   lambda p=projection, n=networks, g=labels:
                       norv.group_trajectories(p, n, time="session", groups=g),
                   lambda p=projection, n=networks, g=labels:
                       pandas_trajectories(p, n, "session", g),
                   "pandas merge+cumsum+groupby", check)
