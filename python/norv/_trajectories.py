"""Groups' mean positions over time in a projection (norv.group_trajectories)."""
from __future__ import annotations

from typing import TYPE_CHECKING, Any

import numpy as np

from norv._validation import check_bool

if TYPE_CHECKING:
    from norv._projection import ProjectionResult

# Running networks are built for a block of units at a time, at most this
# many doubles (32 MB), so memory stays bounded whatever the units × steps.
_BLOCK_VALUES = 1 << 22


def group_trajectories(projection: ProjectionResult, networks: Any, *, time: str,
                       groups: Any = None, running: bool = True) -> Any:
    """Each group's mean position in the projection at every time step.

    Parameters
    ----------
    projection : ProjectionResult
        The space to project into (its ``transform``).
    networks : DataFrame (units × connections)
        Networks per unit and time step: its index has a level named `time`
        besides the unit levels, e.g. from :func:`unit_networks` with the
        time column among the units. At most one row per unit and step.
    time : str
        The index level that orders the steps (numbers, dates or any values
        that sort); the result keeps its values and their type.
    groups : str, sequence or None
        An index level of `networks` or one label per row; None takes the
        index level the projection's groups were named by. Any number of
        groups.
    running : bool
        True: a unit's network at step s is the sum of its networks up to s
        (its running network), and a unit counts at every step from its
        first one on (before it, it has no network and so no position);
        False: each step on its own, averaged over the units present at it.

    Returns
    -------
    DataFrame indexed by (group, time), one column per axis of the
    projection: the mean point of the group's units at that step, groups in
    sorted order (or their order of appearance if they do not sort), steps
    ascending.

    Notes
    -----
    A unit is the combination of the index levels other than `time` (and
    its group). The work is linear in rows, units and steps: running
    networks are summed for a block of units at a time, so memory stays
    within one units × steps × connections array however many there are.
    """
    from norv._checks import group_labels as _group_labels
    from norv._checks import is_frame as _is_frame
    from norv._checks import network_matrix as _network_matrix
    from norv._projection import ProjectionResult
    from norv._validation import pandas as _pandas
    pd = _pandas()
    if not isinstance(projection, ProjectionResult):
        raise TypeError(f"projection must be a ProjectionResult, got {type(projection).__name__}")
    if not _is_frame(networks):
        raise TypeError(f"networks must be a DataFrame with a {time!r} index level, "
                        f"got {type(networks).__name__}")
    running = check_bool(running, "running")
    matrix = _network_matrix(networks)
    index = networks.index
    if not isinstance(time, str) or time not in index.names:
        raise ValueError(f"time: {time!r} is not an index level of networks "
                         f"(levels: {list(index.names)})")
    projection.transform(networks.iloc[:1])  # the projection's connections, in its order
    if groups is None:
        groups = projection.group_level
        if groups is None:
            raise ValueError("groups must be given: an index level name or one label per row")
    labels = _group_labels(groups, networks, len(networks))
    group_codes, group_names = _factorize(pd, labels, "groups")

    steps = index.get_level_values(time)
    if steps.hasnans:
        row = int(np.flatnonzero(steps.isna())[0])
        raise ValueError(f"time: every row needs a time step, row {row} ({index[row]!r}) "
                         "has a missing one")
    step_codes, step_values = _factorize(pd, steps, "time")
    n_steps = len(step_values)

    # Units: the other levels' codes combined one level at a time, then the group.
    units = np.zeros(len(networks), dtype=np.int64)
    for name in [level for level in index.names if level != time]:
        codes, uniques = pd.factorize(index.get_level_values(name))
        units = pd.factorize(units * (len(uniques) + 1) + (codes + 1))[0].astype(np.int64)
    units = pd.factorize(units * len(group_names) + group_codes)[0].astype(np.int64)
    n_units = int(units.max()) + 1

    keys = units * n_steps + step_codes
    order = np.argsort(keys, kind="stable")
    sorted_keys = keys[order]
    repeated = np.flatnonzero(sorted_keys[1:] == sorted_keys[:-1])
    if repeated.size:
        first, second = sorted(int(row) for row in order[repeated[0]:repeated[0] + 2])
        unit = index[first]
        if isinstance(unit, tuple):
            unit = tuple(_plain(v) for v, level in zip(unit, index.names) if level != time)
        raise ValueError(f"networks has two rows for unit {unit!r} at {time} "
                         f"{_plain(step_values[step_codes[first]])!r} (rows {first} and "
                         f"{second}): give one network per unit and time step")

    n_groups, n_axes = len(group_names), len(projection.axis_names)
    sums = np.zeros((n_groups * n_steps, n_axes))
    if running:
        group_of_unit = np.empty(n_units, dtype=np.int64)
        group_of_unit[units] = group_codes
        sorted_units = units[order]
        # Rows are sorted by unit, then step: a unit's first row holds its first step.
        first_step = step_codes[order[np.searchsorted(sorted_units, np.arange(n_units))]]
        # Units started by each step: those whose first step is at or before it.
        counts = np.cumsum(np.bincount(group_of_unit * n_steps + first_step,
                                       minlength=n_groups * n_steps)
                           .reshape(n_groups, n_steps), axis=1).ravel()
        per_block = max(1, _BLOCK_VALUES // (n_steps * matrix.shape[1]))
        for start in range(0, n_units, per_block):
            stop = min(n_units, start + per_block)
            rows = order[np.searchsorted(sorted_units, start):
                         np.searchsorted(sorted_units, stop)]
            block = np.zeros((stop - start, n_steps, matrix.shape[1]))
            block[units[rows] - start, step_codes[rows]] = matrix[rows]
            np.cumsum(block, axis=1, out=block)
            started = (np.arange(n_steps) >= first_step[start:stop, None]).ravel()
            points = projection.transform(block.reshape(-1, matrix.shape[1])[started])
            cells = (group_of_unit[start:stop, None] * n_steps + np.arange(n_steps)).ravel()
            _add_by_cell(sums, cells[started], points)
    else:
        cells = group_codes * n_steps + step_codes
        counts = np.bincount(cells, minlength=n_groups * n_steps)
        _add_by_cell(sums, cells, projection.transform(matrix))
    present = np.flatnonzero(counts)
    means = sums[present] / counts[present, None]
    group_name = groups if isinstance(groups, str) else "group"
    result_index = pd.MultiIndex.from_arrays(
        [group_names.take(present // n_steps), step_values.take(present % n_steps)],
        names=[group_name, time])
    return pd.DataFrame(means, index=result_index, columns=list(projection.axis_names))


def _factorize(pd: Any, values: Any, name: str) -> tuple[np.ndarray, Any]:
    """Integer codes and the distinct values, sorted when they sort."""
    try:
        codes, uniques = pd.factorize(values, sort=True)
    except TypeError:
        if name == "time":
            raise ValueError("time: the time steps must be values that sort, got "
                             f"{sorted({type(v).__name__ for v in values})}") from None
        codes, uniques = pd.factorize(values)  # labels that do not sort keep their order
    return np.asarray(codes, dtype=np.int64), pd.Index(uniques)


def _plain(value: Any) -> Any:
    """A numpy scalar as the Python value it holds, for messages."""
    return value.item() if isinstance(value, np.generic) else value


def _add_by_cell(sums: np.ndarray, cells: np.ndarray, points: np.ndarray) -> None:
    for axis in range(sums.shape[1]):
        sums[:, axis] += np.bincount(cells, weights=points[:, axis], minlength=len(sums))
