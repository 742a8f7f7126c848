"""Pictures of unit points, networks and group trajectories (needs matplotlib).

Every function draws on the Axes it is given (or on a new figure's), returns
it for restyling, and changes no global matplotlib state. matplotlib is
imported only when a function is called.
"""
from __future__ import annotations

from collections.abc import Mapping, Sequence
from typing import Any

import numpy as np

import _norv
from norv._validation import as_float_array, check_int, check_real
from norv._checks import group_labels, is_frame, two_groups
from norv.analysis import ProjectionResult

__all__ = ["plot_points", "plot_network", "plot_network_difference", "plot_trajectories",
           "circle_layout"]

GROUP_COLORS = ("tab:blue", "tab:orange")


def _new_axes(ax: Any, size: tuple[float, float]) -> Any:
    if ax is not None:
        return ax
    try:
        from matplotlib.figure import Figure
    except ImportError:
        raise ImportError('the pictures need matplotlib: pip install "norv[plot]"') from None
    # A Figure made directly, not through pyplot: no global figure registry is touched.
    return Figure(figsize=size, layout="constrained").add_subplot()


def _pick(columns: Sequence[Any], which: int | str, name: str) -> int:
    if isinstance(which, str):
        if which not in columns:
            raise ValueError(f"{name}: no axis {which!r} (axes: {list(columns)})")
        return list(columns).index(which)
    index = check_int(which, name, minimum=0, maximum=len(columns) - 1)
    return index


def plot_points(points: Any, groups: Any = None, *, x: int | str = 0, y: int | str = 1,
                conf_level: float = 0.95, iqr_factor: float = 1.5,
                colors: Sequence[str] = GROUP_COLORS, ax: Any = None) -> Any:
    """The unit points of two groups, each group's mean with its confidence
    interval, and each group's outlier fence.

    Parameters
    ----------
    points : ProjectionResult, DataFrame or 2-D array (units × axes)
    groups : str, sequence or None
        An index level of the points or one label per unit; None takes the
        projection's groups.
    x, y : int or str
        The axes drawn across and up (position or name).
    conf_level : float
        Level of the t interval for each group's mean (drawn as error bars).
    iqr_factor : float
        The fence is ±`iqr_factor` times the group's interquartile range on
        each axis, around 0 (the mean of all units): a dashed box per group.
    colors : two colours, one per group
    ax : matplotlib Axes or None

    Returns
    -------
    matplotlib Axes
    """
    source = points.points if isinstance(points, ProjectionResult) else points
    if groups is None and isinstance(points, ProjectionResult):
        groups = points.groups
    if groups is None:
        raise ValueError("groups must be given: an index level name or one label per unit")
    matrix = as_float_array(source, "points", ndim=2, what="(units × axes)")
    if matrix.shape[1] < 2:
        raise ValueError(f"points must have at least 2 columns (axes) to draw, got {matrix.shape}")
    conf_level = check_real(conf_level, "conf_level")
    iqr_factor = check_real(iqr_factor, "iqr_factor")
    columns = list(source.columns) if is_frame(source) else [f"axis {k + 1}" for k in
                                                              range(matrix.shape[1])]
    i, j = _pick(columns, x, "x"), _pick(columns, y, "y")
    labels = group_labels(groups, source, len(matrix))
    names = two_groups(labels)
    ax = _new_axes(ax, (8.6, 5.4))
    for name, color in zip(names, colors):
        group = np.ascontiguousarray(matrix[labels == name][:, [i, j]])
        ci = _norv.modeling.mean_ci(group, conf_level)
        fence = _norv.modeling.outlier_ci(group, iqr_factor)
        ax.scatter(group[:, 0], group[:, 1], s=22, color=color, alpha=0.55, linewidths=0,
                   label=f"{name} ({len(group)} units)")
        ax.errorbar(ci[0, 0], ci[1, 0], xerr=[[ci[0, 0] - ci[0, 1]], [ci[0, 2] - ci[0, 0]]],
                    yerr=[[ci[1, 0] - ci[1, 1]], [ci[1, 2] - ci[1, 0]]], color=color,
                    marker="s", markersize=7, markeredgecolor="black", capsize=4, linewidth=1.6,
                    label=f"{name} mean, {conf_level:.0%} CI")
        from matplotlib.patches import Rectangle
        ax.add_patch(Rectangle((fence[0, 0], fence[1, 0]), fence[0, 1] - fence[0, 0],
                               fence[1, 1] - fence[1, 0], fill=False, linestyle="--",
                               linewidth=1.0, edgecolor=color,
                               label=f"{name} outlier fence (±{iqr_factor:g} IQR)"))
    ax.axhline(0, color="0.8", linewidth=0.8, zorder=0)
    ax.axvline(0, color="0.8", linewidth=0.8, zorder=0)
    ax.set_xlabel(str(columns[i]))
    ax.set_ylabel(str(columns[j]))
    ax.set_title("Unit points")
    ax.legend(fontsize=8, loc="upper left", bbox_to_anchor=(1.01, 1.0), frameon=False)
    return ax


def circle_layout(codes: Sequence[str]) -> dict[str, tuple[float, float]]:
    """Codes evenly around the unit circle, the first at the top, clockwise."""
    angles = np.pi / 2 - 2 * np.pi * np.arange(len(codes)) / max(len(codes), 1)
    return {code: (float(np.cos(a)), float(np.sin(a))) for code, a in zip(codes, angles)}


def _codes_of(weights: Any, codes: Sequence[str] | None) -> list[str]:
    if codes is not None:
        return [str(c) for c in codes]
    index = getattr(weights, "index", None)
    if index is None:
        raise ValueError("codes must be given when the weights are not a Series named by "
                         "connection (\"A & B\")")
    found: list[str] = []
    for name in index:
        for part in str(name).split(" & "):
            if part not in found:
                found.append(part)
    if _norv.adjacency.connection_names(found) != [str(n) for n in index]:
        raise ValueError("codes: the codes could not be read from the connection names; "
                         "pass codes=")
    return found


def _network_vector(weights: Any, codes: list[str], name: str) -> np.ndarray:
    vector = as_float_array(weights, name, ndim=1, what="(one weight per connection)")
    expected = _norv.adjacency.n_connections(len(codes))
    if len(vector) != expected:
        raise ValueError(f"{name} must have {expected} entries (one per connection of "
                         f"{len(codes)} codes), got {len(vector)}")
    if not np.isfinite(vector).all():
        raise ValueError(f"{name} must hold finite numbers")
    return vector


def _draw_graph(ax: Any, codes: list[str], strength: np.ndarray, colors: Sequence[Any],
                positions: Mapping[str, tuple[float, float]] | None, scale: float) -> None:
    layout = dict(circle_layout(codes))
    if positions is not None:
        missing = [c for c in codes if c not in positions]
        if missing:
            raise ValueError(f"positions: no position for code {missing[0]!r}")
        layout = {c: (float(positions[c][0]), float(positions[c][1])) for c in codes}
    xy = np.array([layout[c] for c in codes])
    pairs = _norv.adjacency.connection_indices(len(codes))
    share = np.abs(strength) / scale if scale > 0 else np.zeros_like(strength)
    for k in np.argsort(share, kind="stable"):  # strongest drawn last, on top
        if share[k] <= 0:
            continue
        a, b = xy[pairs[0, k]], xy[pairs[1, k]]
        ax.plot([a[0], b[0]], [a[1], b[1]], color=colors[k], linewidth=0.4 + 8 * share[k],
                alpha=float(0.08 + 0.92 * share[k] ** 1.5), solid_capstyle="round", zorder=1)
    ax.scatter(xy[:, 0], xy[:, 1], s=110, color="white", edgecolors="0.2", linewidths=1.2, zorder=2)
    centre = xy.mean(axis=0)
    span = float(np.abs(xy - centre).max()) or 1.0
    for code, (px, py) in zip(codes, xy):
        # Labels sit outside the nodes, pushed away from the centre and
        # aligned on that side, so neighbours on a circle do not collide.
        dx, dy = px - centre[0], py - centre[1]
        norm = float(np.hypot(dx, dy)) or 1.0
        ux, uy = dx / norm, dy / norm
        ha = "left" if ux > 0.3 else "right" if ux < -0.3 else "center"
        va = "bottom" if uy > 0.3 else "top" if uy < -0.3 else "center"
        ax.text(px + 0.09 * span * ux, py + 0.09 * span * uy, code, ha=ha, va=va, fontsize=9,
                zorder=3)
    ax.set_aspect("equal")
    ax.set_xlim(centre[0] - 1.55 * span, centre[0] + 1.55 * span)
    ax.set_ylim(centre[1] - 1.3 * span, centre[1] + 1.3 * span)
    ax.set_axis_off()


def plot_network(weights: Any, codes: Sequence[str] | None = None, *,
                 positions: Mapping[str, tuple[float, float]] | None = None,
                 color: str = "tab:blue", max_weight: float | None = None,
                 title: str | None = None, ax: Any = None) -> Any:
    """One network as a graph: codes as nodes, connections as edges whose
    width and opacity follow the weight.

    Parameters
    ----------
    weights : Series named by connection ("A & B"), or 1-D array
        One weight per connection, in connection order.
    codes : the codes, in order; read from a Series's connection names if omitted
    positions : mapping code -> (x, y), or None for the codes on a circle
    color : edge colour
    max_weight : the weight drawn at full width (default: the largest absolute weight),
        to draw several networks on one scale
    title : str or None
    ax : matplotlib Axes or None

    Returns
    -------
    matplotlib Axes
    """
    names = _codes_of(weights, codes)
    vector = _network_vector(weights, names, "weights")
    scale = float(np.abs(vector).max()) if max_weight is None else check_real(max_weight,
                                                                              "max_weight")
    ax = _new_axes(ax, (5.2, 4.6))
    _draw_graph(ax, names, vector, [color] * len(vector), positions, scale)
    if title is not None:
        ax.set_title(title)
    return ax


def plot_network_difference(first: Any, second: Any, codes: Sequence[str] | None = None, *,
                            names: Sequence[str] = ("group 1", "group 2"),
                            colors: Sequence[str] = GROUP_COLORS,
                            positions: Mapping[str, tuple[float, float]] | None = None,
                            title: str | None = None, ax: Any = None) -> Any:
    """The difference of two networks (e.g. two groups' mean networks).

    Each edge's width and opacity follow the size of the difference
    (first − second); its colour is that of the network that is stronger
    there.

    Parameters
    ----------
    first, second : Series named by connection, or 1-D arrays (same connections)
    codes : the codes, in order; read from the connection names if omitted
    names : the two networks' names, for the legend
    colors : their colours
    positions : mapping code -> (x, y), or None for the codes on a circle
    title : str or None
    ax : matplotlib Axes or None

    Returns
    -------
    matplotlib Axes
    """
    labels = _codes_of(first, codes)
    a = _network_vector(first, labels, "first")
    b = _network_vector(second, labels, "second")
    difference = a - b
    edge_colors = [colors[0] if d > 0 else colors[1] for d in difference]
    ax = _new_axes(ax, (5.6, 4.8))
    _draw_graph(ax, labels, difference, edge_colors, positions, float(np.abs(difference).max()))
    from matplotlib.lines import Line2D
    ax.legend(handles=[Line2D([], [], color=c, linewidth=3, label=f"stronger in {n}")
                       for n, c in zip(names, colors)], loc="lower center",
              bbox_to_anchor=(0.5, -0.08), ncol=2, fontsize=8, frameon=False)
    ax.set_title(title if title is not None else f"{names[0]} − {names[1]}")
    return ax


def plot_trajectories(positions: Any, *, x: int | str = 0, y: int | str = 1, max_degree: int = 3,
                      colors: Sequence[str] = GROUP_COLORS, ax: Any = None) -> Any:
    """Groups' positions over time with a fitted polynomial curve per group.

    Parameters
    ----------
    positions : DataFrame indexed by (group, time), one column per axis, as
        :func:`group_trajectories` returns it
    x, y : the axes drawn across and up (position or name)
    max_degree : highest degree the curve fit (leave-one-out choice) may take
    colors : one colour per group
    ax : matplotlib Axes or None

    Returns
    -------
    matplotlib Axes
    """
    if not is_frame(positions) or getattr(positions.index, "nlevels", 1) != 2:
        raise ValueError("positions must be a DataFrame indexed by (group, time), "
                         "as group_trajectories returns it")
    matrix = as_float_array(positions, "positions", ndim=2, what="(steps × axes)")
    columns = list(positions.columns)
    i, j = _pick(columns, x, "x"), _pick(columns, y, "y")
    max_degree = check_int(max_degree, "max_degree", minimum=1)
    group_level, time_level = positions.index.names
    ax = _new_axes(ax, (6.4, 5.2))
    groups = list(dict.fromkeys(positions.index.get_level_values(0)))
    for k, group in enumerate(groups):
        color = colors[k % len(colors)]
        rows = np.asarray(positions.index.get_level_values(0) == group)
        times = np.asarray(positions.index.get_level_values(1)[rows], dtype=np.float64)
        order = np.argsort(times, kind="stable")
        times, track = times[order], np.ascontiguousarray(matrix[rows][order][:, [i, j]])
        ax.plot(track[:, 0], track[:, 1], linestyle="none", marker="o", color=color, alpha=0.6)
        for step, (px, py) in zip(times, track):
            ax.annotate(f"{step:g}", (px, py), textcoords="offset points", xytext=(5, 4),
                        fontsize=7, color=color)
        label = str(group)
        if len(track) >= 2:
            fit = _norv.trajectory.fit_poly(track, t=times, max_degree=max_degree)
            dense = np.linspace(times[0], times[-1], 200)
            curve = _norv.trajectory.eval_curve(fit["coeffs_x"], fit["coeffs_y"], dense)
            ax.plot(curve[:, 0], curve[:, 1], color=color, linewidth=2)
            ax.annotate("", xy=curve[-1], xytext=curve[-8],
                        arrowprops=dict(arrowstyle="-|>", color=color, linewidth=2))
            label += f" (degree {fit['degree']})"
        ax.plot([], [], color=color, marker="o", label=label)
    ax.axhline(0, color="0.85", linewidth=0.8, zorder=0)
    ax.axvline(0, color="0.85", linewidth=0.8, zorder=0)
    ax.set_xlabel(str(columns[i]))
    ax.set_ylabel(str(columns[j]))
    ax.set_title(f"Group positions by {time_level} (labelled), with fitted curves")
    ax.legend(title=str(group_level), fontsize=8)
    return ax
