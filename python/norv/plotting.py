"""Pictures of unit points, networks and group trajectories (needs matplotlib).

Every function draws on the Axes it is given or, with ``ax=None``, on a new
pyplot figure (so ``plt.savefig`` saves it and a notebook shows it), and
returns the Axes for restyling. No other global matplotlib state changes.
matplotlib is imported only when a function is called.
"""
from __future__ import annotations

import textwrap
from collections.abc import Mapping, Sequence
from typing import Any

import numpy as np

from norv._validation import as_float_array, check_int, check_real, describe
from norv.adjacency import connection_indices, connection_names, n_connections
from norv._checks import directed_codes as _directed_codes
from norv._checks import directed_names as _directed_names
from norv._checks import group_labels as _group_labels
from norv._checks import is_frame as _is_frame
from norv._checks import network_matrix as _network_matrix
from norv.analysis import ProjectionResult
from norv.modeling import mean_ci, outlier_ci
from norv.trajectory import eval_curve, fit_poly

__all__ = ["plot_points", "plot_network", "plot_network_difference", "plot_space",
           "plot_trajectories", "circle_layout"]

# Okabe and Ito's palette, told apart under the common colour-vision deficiencies;
# blue and orange first, so two groups look as they always have.
GROUP_COLORS = ("#0072B2", "#E69F00", "#009E73", "#CC79A7", "#56B4E9", "#D55E00", "#F0E442",
                "#000000")

# Edge widths in points: any non-zero weight is drawn at least MIN_EDGE_WIDTH wide,
# the largest at MAX_EDGE_WIDTH, linearly in between.
MIN_EDGE_WIDTH = 0.8
MAX_EDGE_WIDTH = 8.0
LABEL_WIDTH = 18  # characters per line of a code's label; longer names wrap
# Directed networks: an arrow i -> j beside an arrow j -> i bends by this share
# of its length, so the two are told apart; the legend says what an arrow means.
ARROW_BEND = 0.14
ARROW_MEANING = "arrow i → j: j on a line,\ni on a line of its window"


def _matplotlib() -> Any:
    try:
        import matplotlib
    except ImportError:
        raise ImportError('the pictures need matplotlib: pip install "norv[plot]"') from None
    return matplotlib


def _check_ax(ax: Any) -> None:
    """Refuse an `ax` that is not a matplotlib Axes before any work."""
    _matplotlib()
    from matplotlib.axes import Axes
    if ax is not None and not isinstance(ax, Axes):
        raise TypeError(f"ax must be a matplotlib Axes or None, got {describe(ax)}")


def _new_axes(ax: Any, size: tuple[float, float]) -> Any:
    """`ax`, or the Axes of a new pyplot figure of `size` inches."""
    if ax is not None:
        return ax
    import matplotlib.pyplot as plt
    figure = plt.figure(figsize=size, layout="constrained")
    return figure.add_subplot()


def _pick(columns: Sequence[Any], which: int | str, name: str) -> int:
    if isinstance(which, str):
        if which not in list(columns):
            raise ValueError(f"{name}: no axis {which!r} (axes: {list(columns)})")
        return list(columns).index(which)
    return check_int(which, name, minimum=0, maximum=len(columns) - 1)


def _pick_two(columns: Sequence[Any], x: int | str, y: int | str) -> tuple[int, int]:
    i, j = _pick(columns, x, "x"), _pick(columns, y, "y")
    if i == j:
        raise ValueError(f"x and y name the same axis ({columns[i]!r}): pick two axes")
    return i, j


def _axis_label(space: ProjectionResult | None, name: Any) -> str:
    """`PC1 (20.9 %)`: the axis name with the share of variance it carries."""
    if space is None:
        return str(name)
    try:
        share = float(np.asarray(space.explained, dtype=np.float64)[list(space.axis_names).index(
            name)])
    except (ValueError, IndexError):
        return str(name)
    return f"{name} ({share:.1%})".replace("%", " %") if np.isfinite(share) else str(name)


def _name(value: Any) -> str:
    """A label for titles: the parts of a multi-level unit joined by " / "."""
    return " / ".join(map(str, value)) if isinstance(value, tuple) else str(value)


def _check_colors(colors: Any, count: int, what: str) -> list[Any]:
    if isinstance(colors, str) or not isinstance(colors, Sequence):
        raise TypeError(f"colors must be a sequence of colours, got {describe(colors)}")
    if len(colors) < count:
        raise ValueError(f"colors: {count} {what} need {count} colours, got {len(colors)}")
    return list(colors)


def _group_order(labels: np.ndarray, space: Any) -> list[Any]:
    named = getattr(space, "group_names", None)
    found = list(dict.fromkeys(labels.tolist()))
    if named is not None and set(named) == set(found):
        return list(named)
    try:
        return sorted(found)
    except TypeError:
        return found  # labels that do not sort keep their order of appearance


def _marker_size(n_points: int) -> tuple[float, float]:
    """Marker area and opacity that keep 24 points legible and 800 points from a blot."""
    if n_points <= 100:
        return 24.0, 0.6
    return float(max(4.0, 24.0 * np.sqrt(100 / n_points))), 0.35


def plot_points(points: Any, groups: Any = None, *, x: int | str = 0, y: int | str = 1,
                conf_level: float = 0.95, iqr_factor: float = 1.5,
                colors: Sequence[str] = GROUP_COLORS, title: str | None = None,
                ax: Any = None) -> Any:
    """The unit points of each group, each group's mean with its confidence
    interval, and each group's outlier fence.

    Parameters
    ----------
    points : ProjectionResult, DataFrame or 2-D array (units × axes)
        Finite numbers. A projection also gives the groups and the share of
        variance in the axis labels (``PC1 (20.9 %)``).
    groups : str, sequence or None
        An index level of the points or one label per unit; None takes the
        projection's groups. One group or more (up to the number of `colors`).
    x, y : int or str
        The axes drawn across and up (position or name).
    conf_level : float
        Level of the t interval for each group's mean, in (0, 1) (drawn as
        error bars; a group of one unit has none).
    iqr_factor : float
        The fence is ±`iqr_factor` times the group's interquartile range on
        each axis, around 0 (the mean of all units): a dashed box per group.
    colors : sequence of colours, at least one per group
        The default is a colour-blind-safe palette of 8.
    title : str or None
        None gives a title naming the units and groups.
    ax : matplotlib Axes or None
        None draws on a new pyplot figure.

    Returns
    -------
    matplotlib Axes
    """
    _check_ax(ax)
    space = points if isinstance(points, ProjectionResult) else None
    source = points.points if space is not None else points
    if groups is None and space is not None:
        groups = space.groups
    if groups is None:
        raise ValueError("groups must be given: an index level name or one label per unit")
    matrix = _network_matrix(source, "points")
    if matrix.shape[1] < 2:
        raise ValueError(f"points must have at least 2 columns (axes) to draw, got {matrix.shape}")
    conf_level = check_real(conf_level, "conf_level")
    iqr_factor = check_real(iqr_factor, "iqr_factor")
    columns = list(source.columns) if _is_frame(source) else [f"axis {k + 1}" for k in
                                                              range(matrix.shape[1])]
    i, j = _pick_two(columns, x, y)
    labels = _group_labels(groups, source, len(matrix))
    names = _group_order(labels, space)
    palette = _check_colors(colors, len(names), "groups")
    # Every group's interval and fence first, so a bad level fails before any drawing.
    drawn = []
    for name in names:
        group = np.ascontiguousarray(matrix[labels == name][:, [i, j]])
        drawn.append((name, group, mean_ci(group, conf_level), outlier_ci(group, iqr_factor)))

    from matplotlib.patches import Rectangle
    ax = _new_axes(ax, (8.6, 5.4))
    size, alpha = _marker_size(len(matrix))
    for (name, group, ci, fence), color in zip(drawn, palette):
        ax.scatter(group[:, 0], group[:, 1], s=size, color=color, alpha=alpha, linewidths=0,
                   label=f"{name} ({len(group)} units)")
        if len(group) > 1:
            ax.errorbar(ci[0, 0], ci[1, 0], xerr=[[ci[0, 0] - ci[0, 1]], [ci[0, 2] - ci[0, 0]]],
                        yerr=[[ci[1, 0] - ci[1, 1]], [ci[1, 2] - ci[1, 0]]], color=color,
                        marker="s", markersize=7, markeredgecolor="black", capsize=4,
                        linewidth=1.6, label=f"{name} mean, {conf_level:.0%} CI")
        else:
            ax.plot(ci[0, 0], ci[1, 0], color=color, marker="s", markersize=7,
                    markeredgecolor="black", linestyle="none",
                    label=f"{name} mean (one unit: no CI)")
        ax.add_patch(Rectangle((fence[0, 0], fence[1, 0]), fence[0, 1] - fence[0, 0],
                               fence[1, 1] - fence[1, 0], fill=False, linestyle="--",
                               linewidth=1.0, edgecolor=color,
                               label=f"{name} outlier fence (±{iqr_factor:g} IQR)"))
    ax.axhline(0, color="0.8", linewidth=0.8, zorder=0)
    ax.axvline(0, color="0.8", linewidth=0.8, zorder=0)
    ax.set_xlabel(_axis_label(space, columns[i]))
    ax.set_ylabel(_axis_label(space, columns[j]))
    ax.set_title(title if title is not None else
                 f"{len(matrix)} units in {len(names)} group{'s' if len(names) > 1 else ''}: "
                 f"points, means with {conf_level:.0%} CI, outlier fences")
    ax.legend(fontsize=8, loc="upper left", bbox_to_anchor=(1.01, 1.0), frameon=False)
    return ax


def circle_layout(codes: Sequence[str]) -> dict[str, tuple[float, float]]:
    """Codes evenly around the unit circle, the first at the top, clockwise."""
    angles = np.pi / 2 - 2 * np.pi * np.arange(len(codes)) / max(len(codes), 1)
    return {code: (float(np.cos(a)), float(np.sin(a))) for code, a in zip(codes, angles)}


def _codes_of(weights: Any, codes: Sequence[str] | None, name: str = "weights") -> list[str]:
    if codes is not None:
        if isinstance(codes, str) or not isinstance(codes, Sequence):
            raise TypeError(f"codes must be a sequence of code names, got {describe(codes)}")
        found = [str(c) for c in codes]
    else:
        index = getattr(weights, "index", None)
        if index is None:
            raise ValueError("codes must be given when the weights are not a Series named by "
                             "connection (\"A & B\", or \"A -> B\" when directed)")
        directed = _directed_codes([str(n) for n in index], name)
        found = [] if directed is None else directed[0]
        for label in index if directed is None else []:
            for part in str(label).split(" & "):
                if part not in found:
                    found.append(part)
        if directed is None and len(found) >= 2 and \
                sorted(connection_names(found)) != sorted(str(n) for n in index):
            raise ValueError(f"codes: the codes could not be read from the connection names of "
                             f"{name}; pass codes=")
    if len(found) < 2:
        raise ValueError(f"codes: a network needs at least 2 codes, got {len(found)}")
    if len(set(found)) != len(found):
        raise ValueError("codes: every code must be named once")
    return found


def _is_directed(weights: Any, codes: list[str], name: str) -> bool:
    """Whether `weights` is a directed network of `codes`: a Series named
    "i -> j", or an array of one weight per ordered pair."""
    index = getattr(weights, "index", None)
    if index is not None and not _is_frame(weights):
        return _directed_codes([str(n) for n in index], name) is not None
    size = getattr(weights, "size", None)
    size = np.size(weights) if size is None else size
    return len(codes) >= 2 and size == len(codes) * (len(codes) - 1) != n_connections(len(codes))


def _network_vector(weights: Any, codes: list[str], name: str) -> np.ndarray:
    """The weights in connection order, a Series aligned by its connection
    labels: one per pair of codes, or per ordered pair (by source, then
    target) for a directed network."""
    directed = _is_directed(weights, codes, name)
    names = _directed_names(codes) if directed else connection_names(codes)
    index = getattr(weights, "index", None)
    if index is not None and not _is_frame(weights):
        expected = names
        labels = [str(n) for n in index]
        if labels != expected:
            if sorted(labels) != sorted(expected):
                missing = sorted(set(expected) - set(labels)) or sorted(set(labels) - set(expected))
                raise ValueError(f"{name}: its connections are not those of the codes "
                                 f"{codes} (e.g. {missing[0]!r})" if missing else
                                 f"{name}: a connection is named twice")
            weights = weights.set_axis(labels).reindex(expected)
    vector = as_float_array(weights, name, ndim=1, what="(one weight per connection)")
    expected_count = n_connections(len(codes))
    if len(vector) != len(names):
        raise ValueError(f"{name} must have {expected_count} entries (one per connection of "
                         f"{len(codes)} codes), or {2 * expected_count} for a directed network "
                         f"(one per ordered pair), got {len(vector)}")
    if not np.isfinite(vector).all():
        raise ValueError(f"{name} must hold finite numbers, got "
                         f"{vector[~np.isfinite(vector)][0]} at connection "
                         f"{names[int(np.argmin(np.isfinite(vector)))]!r}")
    return vector


class _Layout:
    """Where the codes sit: on a circle, or at positions on the axes of a space."""

    def __init__(self, codes: list[str], positions: Any, x: int | str, y: int | str) -> None:
        self.space: ProjectionResult | None = None
        self.in_space = positions is not None
        self.labels = ("", "")
        self.points: np.ndarray | None = None
        self.point_groups: np.ndarray | None = None
        if positions is None:
            layout = circle_layout(codes)
            self.xy = np.array([layout[c] for c in codes])
            return
        if isinstance(positions, ProjectionResult):
            self.space = positions
            nodes = getattr(positions, "nodes", None)
            if nodes is None:
                raise ValueError("positions: this projection has no fitted node positions "
                                 "(nodes); pass a mapping code -> (x, y)")
            if not _is_frame(nodes):
                raise ValueError("positions: this projection was made from an array, so its "
                                 "node positions carry no code names; project a DataFrame of "
                                 "networks, or pass a mapping code -> (x, y)")
            positions = nodes
        if _is_frame(positions):
            columns = list(positions.columns)
            i, j = _pick_two(columns, x, y)
            rows = {str(code): k for k, code in enumerate(positions.index)}
            missing = [c for c in codes if c not in rows]
            if missing:
                raise ValueError(f"positions: no position for code {missing[0]!r}")
            matrix = as_float_array(positions, "positions", ndim=2, what="(codes × axes)")
            self.xy = matrix[[rows[c] for c in codes]][:, [i, j]]
            self.labels = (_axis_label(self.space, columns[i]), _axis_label(self.space, columns[j]))
            if self.space is not None:
                frame = self.space.points
                self.points = np.asarray(frame, dtype=np.float64)[:, [
                    _pick(list(self.space.axis_names), columns[i], "x"),
                    _pick(list(self.space.axis_names), columns[j], "y")]]
                self.point_groups = self.space.groups
        elif isinstance(positions, Mapping):
            missing = [c for c in codes if c not in positions]
            if missing:
                raise ValueError(f"positions: no position for code {missing[0]!r}")
            try:
                self.xy = np.array([[float(positions[c][0]), float(positions[c][1])]
                                    for c in codes])
            except (TypeError, ValueError, IndexError):
                raise ValueError("positions: each code needs an (x, y) pair of numbers") from None
        else:
            raise TypeError("positions must be None, a mapping code -> (x, y), a DataFrame of "
                            f"node positions or a ProjectionResult, got {describe(positions)}")
        bad = ~np.isfinite(self.xy).all(axis=1)
        if bad.any():
            raise ValueError(f"positions must be finite, got {self.xy[bad][0].tolist()} for code "
                             f"{codes[int(np.argmax(bad))]!r}")


def _edge_width(share: np.ndarray) -> np.ndarray:
    return MIN_EDGE_WIDTH + (MAX_EDGE_WIDTH - MIN_EDGE_WIDTH) * share


def _place_labels(ax: Any, labels: list[Any]) -> None:
    """Keep every label inside the Axes and apart from the others.

    Labels have a size in points, nodes a position in data: the data limits
    grow until the labels fit (a few passes, as the scale changes with the
    limits), then overlapping labels are nudged apart in display space.
    """
    figure = ax.figure
    if not labels:
        return
    from matplotlib.backend_bases import FigureCanvasBase
    if type(figure.canvas) is FigureCanvasBase:
        # A detached Figure: give it the canvas savefig would use, to measure text.
        from matplotlib.backends.backend_agg import FigureCanvasAgg
        FigureCanvasAgg(figure)
    get_renderer = getattr(figure.canvas, "get_renderer", None)
    if get_renderer is None:
        return

    settled: list[Any] = [None]

    def state() -> Any:
        return (tuple(ax.viewLim.bounds), tuple(ax.dataLim.bounds),
                tuple(label.get_position() for label in labels))

    def settle() -> None:
        # The layout and the aspect, as a draw would set them, without drawing every edge.
        # A settled state that the aspect left as it was settles to itself: skip it.
        before = state()
        if before == settled[0]:
            return
        engine = figure.get_layout_engine()
        if engine is not None:
            engine.execute(figure)
        ax.apply_aspect()
        after = state()
        settled[0] = after if after == before else None

    def fit() -> None:
        for _ in range(4):
            settle()
            to_data = ax.transData.inverted()
            inside = ax.get_window_extent(get_renderer())
            boxes = [label.get_window_extent(get_renderer()) for label in labels]
            if all(inside.x0 <= b.x0 and b.x1 <= inside.x1 and inside.y0 <= b.y0 and
                   b.y1 <= inside.y1 for b in boxes):
                return
            for box in boxes:
                ax.update_datalim(to_data.transform([(box.x0 - 4, box.y0 - 4),
                                                     (box.x1 + 4, box.y1 + 4)]))
            ax.autoscale_view()

    fit()
    if len(labels) < 2:
        return
    points_per_pixel = 72.0 / figure.dpi
    for _ in range(2):
        _spread(labels, get_renderer(), points_per_pixel)
        fit()


def _spread(labels: list[Any], renderer: Any, points_per_pixel: float) -> None:
    """One sweep from the bottom up: each label rises just above every lower label it
    overlaps, so no two overlap at the end and the sweep always ends."""
    boxes = [label.get_window_extent(renderer) for label in labels]
    placed: list[int] = []
    for k in sorted(range(len(labels)), key=lambda k: boxes[k].y0 + boxes[k].y1):
        box, shift, moved = boxes[k], 0.0, True
        while moved:
            moved = False
            for m in placed:
                other = boxes[m]
                if (box.x0 < other.x1 and other.x0 < box.x1 and box.y0 + shift < other.y1
                        and other.y0 < box.y1 + shift):
                    shift, moved = other.y1 + 2.0 - box.y0, True
        if shift:
            dx, dy = labels[k].get_position()
            labels[k].set_position((dx, dy + shift * points_per_pixel))
            boxes[k] = box.translated(0, shift)
        placed.append(k)


def _draw_graph(ax: Any, codes: list[str], strength: np.ndarray, colors: Sequence[Any],
                layout: _Layout, scale: float) -> list[Any]:
    """Draw the edges (arrows when `strength` has one weight per ordered
    pair), nodes and labels; return the labels, to spread once the figure is done."""
    xy = layout.xy
    directed = len(strength) != n_connections(len(codes))
    if directed:
        n = len(codes)
        sources, targets = np.divmod(np.flatnonzero(~np.eye(n, dtype=bool)), n)
        pairs = np.vstack([sources, targets])
        position = np.zeros((n, n), dtype=np.intp)
        position[sources, targets] = np.arange(len(sources))
        reverse = position[targets, sources]
    else:
        pairs = connection_indices(len(codes))
    share = np.clip(np.abs(strength) / scale, 0.0, 1.0) if scale > 0 else np.zeros_like(strength)
    widths = _edge_width(share)
    for k in np.argsort(share, kind="stable"):  # strongest drawn last, on top
        if strength[k] == 0:
            continue
        a, b = xy[pairs[0, k]], xy[pairs[1, k]]
        alpha = float(0.35 + 0.65 * share[k])
        if directed:
            # Both directions drawn: each bends to its own side, so both show.
            bend = ARROW_BEND if strength[reverse[k]] != 0 else 0.0
            ax.add_artist(_arrow(a, b, float(widths[k]), colors[k], alpha, bend))
            continue
        ax.plot([a[0], b[0]], [a[1], b[1]], color=colors[k], linewidth=float(widths[k]),
                alpha=alpha, solid_capstyle="round", zorder=2)
    ax.scatter(xy[:, 0], xy[:, 1], s=90, color="white", edgecolors="0.2", linewidths=1.2, zorder=3)
    centre = xy.mean(axis=0)
    span = float(np.abs(xy - centre).max()) or 1.0
    labels = []
    for code, (px, py) in zip(codes, xy):
        # Labels sit outside the nodes, pushed away from the centre and
        # aligned on that side, so neighbours do not cover the nodes.
        dx, dy = px - centre[0], py - centre[1]
        norm = float(np.hypot(dx, dy)) or 1.0
        ux, uy = dx / norm, dy / norm
        ha = "left" if ux > 0.3 else "right" if ux < -0.3 else "center"
        va = "bottom" if uy > 0.3 else "top" if uy < -0.3 else "center"
        labels.append(ax.annotate(textwrap.fill(code, LABEL_WIDTH), (px, py),
                                  xytext=(7 * ux, 7 * uy), textcoords="offset points", ha=ha,
                                  va=va, fontsize=8.5, zorder=4,
                                  bbox=dict(boxstyle="round,pad=0.15", facecolor="white",
                                            edgecolor="none", alpha=0.75)))
    if layout.in_space:
        ax.set_aspect("equal", adjustable="datalim")
        ax.set_xlabel(layout.labels[0])
        ax.set_ylabel(layout.labels[1])
        ax.axhline(0, color="0.85", linewidth=0.8, zorder=0)
        ax.axvline(0, color="0.85", linewidth=0.8, zorder=0)
        ax.margins(0.12)
    else:
        # Room for the labels around the circle, as data limits the equal
        # aspect may widen to fill the Axes (fixed limits would fight it).
        ax.set_aspect("equal", adjustable="datalim")
        ax.update_datalim([(centre[0] - 1.3 * span, centre[1] - 1.25 * span),
                           (centre[0] + 1.3 * span, centre[1] + 1.25 * span)])
        ax.margins(0)
        ax.autoscale_view()
        ax.set_axis_off()
    return labels


def _arrow(start: np.ndarray, end: np.ndarray, width: float, color: Any, alpha: float,
           bend: float) -> Any:
    """A filled arrow `width` points wide from node to node, its head in
    proportion and its tip at the edge of the end node."""
    from matplotlib.patches import ArrowStyle, FancyArrowPatch
    head = width + max(4.0, 0.9 * width)
    style = ArrowStyle("simple", head_length=max(6.0, 0.9 * head), head_width=head,
                       tail_width=width)
    arrow = FancyArrowPatch(tuple(start), tuple(end), arrowstyle=style,
                            connectionstyle=f"arc3,rad={bend}", mutation_scale=1.0,
                            shrinkA=6.0, shrinkB=7.0, facecolor=color, edgecolor="none",
                            linewidth=0.0, alpha=alpha, zorder=2)
    arrow.set_in_layout(False)  # between the nodes, which the layout already holds
    return arrow


def _draw_points_under(ax: Any, layout: _Layout, colors: Sequence[Any]) -> None:
    if layout.points is None:
        return
    size, alpha = _marker_size(len(layout.points))
    if layout.point_groups is None:
        ax.scatter(layout.points[:, 0], layout.points[:, 1], s=size, color="0.6",
                   alpha=alpha * 0.6, linewidths=0, zorder=1, label="units")
        return
    names = _group_order(np.asarray(layout.point_groups, dtype=object), layout.space)
    palette = list(colors) if len(colors) >= len(names) else list(GROUP_COLORS)
    for name, color in zip(names, palette):
        rows = np.asarray(layout.point_groups == name)
        ax.scatter(layout.points[rows, 0], layout.points[rows, 1], s=size, color=color,
                   alpha=alpha * 0.6, linewidths=0, zorder=1, label=f"{name} units")


def _edge_handles(scale: float, color: Any) -> list[Any]:
    """Legend entries for the edge widths: three weights and the minimum width."""
    from matplotlib.lines import Line2D
    shares = [1.0, 0.5, 0.1]
    handles = [Line2D([], [], color=color, linewidth=float(_edge_width(np.array(s))),
                      alpha=0.35 + 0.65 * s, label=f"{scale * s:.3g}") for s in shares]
    handles.append(Line2D([], [], color=color, linewidth=MIN_EDGE_WIDTH, alpha=0.35,
                          label=f"any weight > 0 (at least {MIN_EDGE_WIDTH:g} pt)"))
    return handles


def _legend(ax: Any, handles: list[Any], title: str) -> Any:
    return ax.legend(handles=handles, title=title, loc="upper left", bbox_to_anchor=(1.01, 1.0),
                     fontsize=7.5, title_fontsize=8, frameon=False, alignment="left")


def _spacer(label: str = " ") -> Any:
    """A legend row without a mark: a gap, or a heading for the rows below it."""
    from matplotlib.lines import Line2D
    return Line2D([], [], linestyle="none", label=label)


def _draw_network(ax: Any, codes: list[str], vector: np.ndarray, colors: Sequence[Any],
                  layout: _Layout, scale: float, show_points: bool,
                  size: tuple[float, float]) -> tuple[Any, list[Any], list[Any]]:
    """The Axes (`ax` or a new one of `size` inches) with the unit points
    under the network if asked, the network and its nodes; the labels to
    place once the figure is done, and the points' legend entries."""
    ax = _new_axes(ax, size)
    if show_points:
        _draw_points_under(ax, layout, GROUP_COLORS)
    labels = _draw_graph(ax, codes, vector, colors, layout, scale)
    handles = ax.get_legend_handles_labels()[0] if show_points else []
    return ax, labels, handles


def _meaning(codes: list[str], vector: np.ndarray) -> list[Any]:
    """For a directed network, legend rows saying what an arrow means."""
    return [] if len(vector) == n_connections(len(codes)) else [_spacer(),
                                                                 _spacer(ARROW_MEANING)]


def _weight_legend(ax: Any, handles: list[Any], scale: float, color: Any,
                   meaning: list[Any]) -> None:
    """The edge-weight legend, below the points' entries when there are any."""
    edges = _edge_handles(scale, color) + meaning
    if handles:
        _legend(ax, handles + [_spacer(), _spacer("edge weight")] + edges, "")
    else:
        _legend(ax, edges, "edge weight")


def _check_scale(max_weight: Any, vector: np.ndarray) -> float:
    if max_weight is None:
        largest = float(np.abs(vector).max())
        return largest if largest > 0 else 1.0
    scale = check_real(max_weight, "max_weight")
    if not (np.isfinite(scale) and scale > 0):
        raise ValueError(f"max_weight must be a finite number > 0, got {scale!r}")
    return scale


def plot_network(weights: Any, codes: Sequence[str] | None = None, *,
                 positions: Any = None, x: int | str = 0, y: int | str = 1,
                 show_points: bool = False, color: str = GROUP_COLORS[0],
                 max_weight: float | None = None, title: str | None = None,
                 ax: Any = None) -> Any:
    """One network as a graph: codes as nodes, connections as edges whose
    width and opacity follow the weight, with an edge-weight legend.

    Parameters
    ----------
    weights : Series named by connection ("A & B"), or 1-D array
        One finite weight per connection. A Series is aligned by its
        connection names; an array is taken in connection order. A directed
        network (``unit_networks(..., directed=True)``: one weight per
        ordered pair, named "A -> B", an array by source then target) is
        drawn with arrows, i -> j and j -> i as two arrows bent apart so
        both show. Names that mix "A -> B" with others, or that are not
        every (ordered) pair of the codes once, are a ValueError.
    codes : the codes, in order; read from a Series's connection names if omitted
    positions : None, ProjectionResult, DataFrame or mapping code -> (x, y)
        None puts the codes on a circle. A projection draws the network at
        its fitted node positions (``nodes``) on the axes `x`, `y` of the
        space; a DataFrame of node positions (codes × axes) likewise.
    x, y : int or str
        The axes of the space drawn across and up, with `positions` a
        projection or a DataFrame.
    show_points : bool
        With `positions` a projection, draw its unit points (by group) under
        the network.
    color : edge colour
    max_weight : float > 0 or None
        The weight drawn at full width (default: the largest absolute weight),
        to draw several networks on one scale. Any non-zero weight is drawn
        at least 0.8 pt wide, as the legend says.
    title : str or None
    ax : matplotlib Axes or None
        None draws on a new pyplot figure.

    Returns
    -------
    matplotlib Axes
    """
    _check_ax(ax)
    names = _codes_of(weights, codes)
    vector = _network_vector(weights, names, "weights")
    scale = _check_scale(max_weight, vector)
    layout = _Layout(names, positions, x, y)
    ax, labels, handles = _draw_network(ax, names, vector, [color] * len(vector), layout, scale,
                                        show_points,
                                        (7.4, 5.6) if layout.in_space else (6.4, 5.0))
    _weight_legend(ax, handles, scale, color, _meaning(names, vector))
    if title is not None:
        ax.set_title(title)
    elif getattr(weights, "name", None) is not None:
        ax.set_title(f"Network of {_name(weights.name)}")
    _place_labels(ax, labels)
    return ax


def _difference_inputs(first: Any, second: Any, groups: Any, names: Any) -> tuple[Any, Any, Any]:
    """Two networks and their names, from two Series/arrays or two rows of a table by name."""
    if _is_frame(first):
        if second is not None:
            raise TypeError("second must be omitted when first is a table of networks; "
                            "name the two rows with groups=")
        if groups is None:
            if len(first) != 2:
                raise ValueError(f"groups: the table has {len(first)} networks; name the two to "
                                 f"compare, e.g. groups={tuple(first.index[:2])!r}")
            groups = tuple(first.index)
        if isinstance(groups, str) or not isinstance(groups, Sequence) or len(groups) != 2:
            raise ValueError(f"groups must name two rows of the table, got {describe(groups)}")
        for group in groups:
            if group not in first.index:
                raise ValueError(f"groups: {group!r} is not a row of the table "
                                 f"(rows: {list(first.index)})")
        if groups[0] == groups[1]:
            raise ValueError(f"groups must name two different rows, got {groups[0]!r} twice")
        return first.loc[groups[0]], first.loc[groups[1]], names or tuple(groups)
    if second is None:
        raise TypeError("second must be given: the network subtracted from first")
    if names is None:
        names = (getattr(first, "name", None), getattr(second, "name", None))
        names = names if None not in names and names[0] != names[1] else ("first", "second")
    return first, second, names


def _comparison_inputs(first: Any, second: Any, names: Any,
                       only: Any) -> tuple[Any, Any, Any, Any]:
    """A NetworkComparison's two mean networks and their groups' names, and
    which connections `only` keeps (None: all)."""
    from norv._inference import NetworkComparison
    if not isinstance(first, NetworkComparison):
        if only is not None:
            raise TypeError("only: pass a NetworkComparison as first (its pvalue_maxt decides "
                            f"which connections are drawn), got {describe(first)}")
        return first, second, names, None
    if second is not None:
        raise TypeError("second must be omitted when first is a NetworkComparison")
    if len(first.groups) != 2:
        raise ValueError(f"first: the comparison has {len(first.groups)} groups; the "
                         "difference needs two")
    table = first.connections
    kept = None
    if only is not None:
        level = check_real(only, "only")
        if not 0 < level <= 1:
            raise ValueError(f"only must lie in (0, 1] (a level such as 0.05), got {level}")
        kept = (table["pvalue_maxt"] <= level).to_numpy()
    a, b = (table[f"mean_{g}"].rename(str(g)) for g in first.groups)
    return a, b, names or tuple(str(g) for g in first.groups), kept


def plot_network_difference(first: Any, second: Any = None, codes: Sequence[str] | None = None,
                            *, groups: Sequence[Any] | None = None,
                            names: Sequence[str] | None = None,
                            colors: Sequence[str] | None = None, positions: Any = None,
                            x: int | str = 0, y: int | str = 1, show_points: bool = False,
                            title: str | None = None, ax: Any = None,
                            only: float | None = None) -> Any:
    """The difference of two networks (e.g. two groups' mean networks).

    Each edge's width and opacity follow the size of the difference
    (first − second); its colour is that of the network that is stronger
    there.

    Parameters
    ----------
    first, second : Series named by connection, or 1-D arrays
        The two networks; Series are paired by connection name, arrays by
        position. Two directed networks are drawn with arrows (as in
        :func:`plot_network`); one directed and one not are a ValueError. Or `first` a table of networks (one row per group, as
        :func:`mean_networks` gives) with `second` omitted and `groups`
        naming the two rows. Or `first` a :class:`NetworkComparison` of two
        groups, `second` omitted: its two groups' mean networks.
    codes : the codes, in order; read from the connection names if omitted
    groups : two row names of `first` when it is a table (any two of k groups)
    names : the two networks' names, for the legend (default: the Series'
        names or the two groups)
    colors : their colours; by default the two groups' colours in the palette
        of :func:`plot_points` when `positions` is a projection with those
        groups, else its first two
    positions, x, y, show_points : as in :func:`plot_network`
    title : str or None
    ax : matplotlib Axes or None
        None draws on a new pyplot figure.
    only : float or None
        With a NetworkComparison: draw only the connections whose
        family-wise ``pvalue_maxt`` is at most this level (e.g. 0.05); the
        widths keep the scale of all the differences.

    Returns
    -------
    matplotlib Axes
    """
    _check_ax(ax)
    first, second, names, kept = _comparison_inputs(first, second, names, only)
    first, second, names = _difference_inputs(first, second, groups, names)
    if isinstance(names, str) or len(names) != 2:
        raise ValueError(f"names must be two names, got {describe(names)}")
    if colors is None:
        order = list(getattr(positions, "group_names", None) or [])
        colors = [GROUP_COLORS[order.index(n) % len(GROUP_COLORS)] for n in names] \
            if all(n in order for n in names) else list(GROUP_COLORS[:2])
    palette = _check_colors(colors, 2, "networks")
    labels = _codes_of(first, codes, "first")
    a = _network_vector(first, labels, "first")
    b = _network_vector(second, labels, "second")
    if len(a) != len(b):
        raise ValueError("second: " + ("first is a directed network ('i -> j') and second is "
                                       "not" if len(a) > len(b) else "second is a directed "
                                       "network ('i -> j') and first is not")
                         + "; compare two networks of one kind")
    difference = a - b
    scale = float(np.abs(difference).max()) or 1.0
    if kept is not None:
        difference = np.where(kept, difference, 0.0)
        if title is None:
            title = f"{names[0]} − {names[1]}: connections with max-T p ≤ {only:g}"
    layout = _Layout(labels, positions, x, y)
    edge_colors = [palette[0] if d > 0 else palette[1] for d in difference]
    ax, texts, handles = _draw_network(ax, labels, difference, edge_colors, layout, scale,
                                       show_points,
                                       (7.4, 5.6) if layout.in_space else (6.6, 5.0))
    from matplotlib.lines import Line2D
    handles += [Line2D([], [], color=c, linewidth=3, label=f"stronger in {n}")
                for n, c in zip(names, palette)]
    _legend(ax, handles + [_spacer()] + _edge_handles(scale, "0.35") + _meaning(labels, a),
            "colour: the stronger network\nwidth: the size of the difference")
    ax.set_title(title if title is not None else f"{names[0]} − {names[1]}")
    _place_labels(ax, texts)
    return ax


def plot_space(space: ProjectionResult, weights: Any = None, *, x: int | str = 0,
               y: int | str = 1, show_points: bool = True, color: str = "0.25",
               max_weight: float | None = None, title: str | None = None, ax: Any = None) -> Any:
    """The space of a projection: the unit points by group, the codes at
    their fitted node positions and, optionally, one network drawn there.

    Parameters
    ----------
    space : ProjectionResult
        A projection with fitted node positions (``nodes``).
    weights : Series named by connection, 1-D array or None
        A network to draw over the points (a unit's, a group's mean); None
        draws the nodes alone. A directed one is drawn with arrows (as in
        :func:`plot_network`).
    x, y : int or str
        The axes drawn across and up.
    show_points : bool
        Draw the unit points, coloured by group.
    color : edge colour
    max_weight : float > 0 or None
        The weight drawn at full width (default: the largest absolute weight).
    title : str or None
    ax : matplotlib Axes or None
        None draws on a new pyplot figure.

    Returns
    -------
    matplotlib Axes
    """
    _check_ax(ax)
    if not isinstance(space, ProjectionResult):
        raise TypeError(f"space must be a ProjectionResult, got {describe(space)}")
    nodes = getattr(space, "nodes", None)
    if nodes is None or not _is_frame(nodes):
        raise ValueError("space: this projection has no node positions named by code (a "
                         "projection of a DataFrame of networks has them)")
    codes = [str(c) for c in nodes.index]
    vector = None
    if weights is not None:
        vector = _network_vector(weights, codes, "weights")
        scale = _check_scale(max_weight, vector)
    else:
        vector = np.zeros(n_connections(len(codes)))
        scale = 1.0
    layout = _Layout(codes, space, x, y)
    ax, labels, handles = _draw_network(ax, codes, vector, [color] * len(vector), layout, scale,
                                        show_points, (8.0, 6.0))
    if weights is not None:
        _weight_legend(ax, handles, scale, color, _meaning(codes, vector))
    elif handles:
        _legend(ax, handles, "")
    if title is None:
        title = f"{len(space.points)} units and {len(codes)} codes in the space"
        if weights is not None and getattr(weights, "name", None) is not None:
            title = f"Network of {_name(weights.name)} in the space"
    ax.set_title(title)
    _place_labels(ax, labels)
    return ax


def _time_values(times: Any) -> tuple[np.ndarray, list[str]]:
    """Time steps as numbers for the fit, and their labels (dates stay dates)."""
    values = np.asarray(times)
    if np.issubdtype(values.dtype, np.datetime64):
        days = (values - values.min()) / np.timedelta64(1, "D")
        import pandas as pd
        stamps = pd.DatetimeIndex(values)
        daily = (stamps == stamps.normalize()).all()
        return days.astype(np.float64), [s.strftime("%Y-%m-%d" if daily else "%Y-%m-%d %H:%M")
                                         for s in stamps]
    try:
        numbers = values.astype(np.float64)
    except (TypeError, ValueError):
        raise ValueError("positions: the time level must hold numbers or dates, got "
                         f"{values.dtype}") from None
    return numbers, [f"{v:g}" for v in numbers]


def plot_trajectories(positions: Any, *, x: int | str = 0, y: int | str = 1, max_degree: int = 3,
                      colors: Sequence[str] = GROUP_COLORS, space: ProjectionResult | None = None,
                      title: str | None = None, ax: Any = None) -> Any:
    """Groups' positions over time with a fitted polynomial curve per group.

    Each group's curve x(t), y(t) is a polynomial in time whose degree
    (1 … `max_degree`) is chosen by leave-one-out cross-validation; the
    legend states the degree chosen. Both axes share one scale, so a small
    movement looks small.

    Parameters
    ----------
    positions : DataFrame indexed by (group, time), one column per axis, as
        :func:`group_trajectories` returns it; time steps numbers or dates
    x, y : the axes drawn across and up (position or name)
    max_degree : highest degree the curve fit may take
    colors : one colour per group (default: a colour-blind-safe palette of 8)
    space : ProjectionResult or None
        The projection the positions lie in, for the share of variance in
        the axis labels.
    title : str or None
    ax : matplotlib Axes or None
        None draws on a new pyplot figure.

    Returns
    -------
    matplotlib Axes
    """
    _check_ax(ax)
    if not _is_frame(positions) or getattr(positions.index, "nlevels", 1) != 2:
        raise ValueError("positions must be a DataFrame indexed by (group, time), "
                         "as group_trajectories returns it")
    matrix = _network_matrix(positions, "positions")
    columns = list(positions.columns)
    i, j = _pick_two(columns, x, y)
    max_degree = check_int(max_degree, "max_degree", minimum=1)
    if space is not None and not isinstance(space, ProjectionResult):
        raise TypeError(f"space must be a ProjectionResult or None, got {describe(space)}")
    group_level, time_level = positions.index.names
    groups = list(dict.fromkeys(positions.index.get_level_values(0)))
    palette = _check_colors(colors, len(groups), "groups")
    all_times, all_labels = _time_values(positions.index.get_level_values(1))
    tracks = []
    for group in groups:
        rows = np.asarray(positions.index.get_level_values(0) == group)
        times = all_times[rows]
        order = np.argsort(times, kind="stable")
        track = np.ascontiguousarray(matrix[rows][order][:, [i, j]])
        labels = [all_labels[k] for k in np.flatnonzero(rows)[order]]
        fit = None
        if len(track) >= 2 and len(np.unique(times)) >= 2:
            fit = fit_poly(track, t=times[order], max_degree=max_degree)
        tracks.append((group, times[order], track, labels, fit))

    ax = _new_axes(ax, (7.2, 5.6))
    texts = []
    for (group, times, track, labels, fit), color in zip(tracks, palette):
        ax.plot(track[:, 0], track[:, 1], linestyle="none", marker="o", color=color, alpha=0.6)
        # At most about eight labels per group: the first, the last, and evenly between.
        every = max(1, int(np.ceil(len(track) / 8)))
        shown = sorted(set(range(0, len(track), every)) | {len(track) - 1})
        for k in shown:
            texts.append(ax.annotate(labels[k], tuple(track[k]), textcoords="offset points",
                                     xytext=(5, 4), fontsize=7, color=color))
        label = str(group)
        if fit is not None:
            dense = np.linspace(times[0], times[-1], 200)
            curve = eval_curve(fit.coeffs_x, fit.coeffs_y, dense)
            ax.plot(curve[:, 0], curve[:, 1], color=color, linewidth=2)
            ax.annotate("", xy=tuple(curve[-1]), xytext=tuple(curve[-8]),
                        arrowprops=dict(arrowstyle="-|>", color=color, linewidth=2))
            label += f" (degree-{fit.degree} curve)"
        ax.plot([], [], color=color, marker="o", label=label)
    ax.axhline(0, color="0.85", linewidth=0.8, zorder=0)
    ax.axvline(0, color="0.85", linewidth=0.8, zorder=0)
    ax.set_aspect("equal", adjustable="datalim")
    ax.set_xlabel(_axis_label(space, columns[i]))
    ax.set_ylabel(_axis_label(space, columns[j]))
    ax.set_title(title if title is not None else
                 f"Group means by {time_level}, with fitted curves")
    ax.legend(title=f"{group_level} (degree by leave-one-out)", fontsize=8, title_fontsize=8,
              loc="upper left", bbox_to_anchor=(1.01, 1.0), frameon=False)
    _place_labels(ax, texts)
    return ax
