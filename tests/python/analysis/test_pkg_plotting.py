"""Every picture renders to a PNG, draws what its arguments say (every unit,
every connection, paired by name), refuses what it cannot draw before
drawing, and leaves matplotlib's global state alone but for the figure it
makes with ``ax=None``."""
import io

import numpy as np
import pandas as pd
import pytest

import norv
from _norv import adjacency

matplotlib = pytest.importorskip("matplotlib")
matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
from matplotlib.backends.backend_agg import FigureCanvasAgg  # noqa: E402
from matplotlib.collections import PathCollection  # noqa: E402
from matplotlib.figure import Figure  # noqa: E402

CODES = ["Data", "Claim", "Evidence", "Question", "Plan", "Tool", "Constraint", "Reflection",
         "Uncertainty", "Agreement"]


def png(drawn, dpi=60):
    figure = drawn if isinstance(drawn, Figure) else drawn.figure
    buffer = io.BytesIO()
    figure.savefig(buffer, format="png", dpi=dpi)
    assert buffer.getvalue()[:8] == b"\x89PNG\r\n\x1a\n"
    return figure


@pytest.fixture(scope="module")
def analysis():
    lines = norv.load_example()
    c = norv.EXAMPLE_COLUMNS
    networks = norv.unit_networks(lines, units=c["units"], conversations=c["conversations"],
                                  codes=c["codes"])
    by_session = norv.unit_networks(lines, units=[*c["units"], "session"],
                                    conversations=c["conversations"], codes=c["codes"])
    result = norv.project(networks, groups="condition")
    return networks, by_session, result


@pytest.fixture(autouse=True)
def no_global_state():
    figures, params = plt.get_fignums(), dict(matplotlib.rcParams)
    yield
    plt.close("all")
    assert figures == []
    assert dict(matplotlib.rcParams) == params


def scatters(ax):
    return [c for c in ax.collections if isinstance(c, PathCollection)]


def three_groups(result):
    labels = np.array(["a", "b", "c"] * 16, dtype=object)
    return result.points, labels


DRAWINGS = {
    "points": lambda r: norv.plot_points(r),
    "network": lambda r: norv.plot_network(pd.Series(np.arange(1.0, 46.0),
                                                     index=adjacency.connection_names(CODES))),
    "difference": lambda r: norv.plot_network_difference(np.array([3.0, 0, 1]),
                                                         np.array([1.0, 2, 1]), ["A", "B", "C"]),
    "space": lambda r: norv.plot_space(r),
}


@pytest.mark.parametrize("name", DRAWINGS)
def test_without_ax_the_drawing_is_pyplots_current_figure(analysis, name):
    _, _, result = analysis
    blank = io.BytesIO()
    plt.figure().savefig(blank, format="png", dpi=40)
    ax = DRAWINGS[name](result)
    assert plt.gcf() is ax.figure and plt.gca() is ax
    saved = io.BytesIO()
    plt.savefig(saved, format="png", dpi=40)
    assert saved.getvalue() != blank.getvalue() and len(ax.get_children()) > 10


def test_trajectories_without_ax_are_saved_by_pyplot(analysis):
    _, by_session, result = analysis
    ax = norv.plot_trajectories(norv.group_trajectories(result, by_session, time="session"))
    assert plt.gcf() is ax.figure and len(plt.get_fignums()) == 1


def test_points_show_each_group_mean_interval_and_fence(analysis):
    _, _, result = analysis
    ax = norv.plot_points(result)
    png(ax)
    labels = ax.get_legend_handles_labels()[1]
    assert "coached (24 units)" in labels and "control mean, 95% CI" in labels
    assert sum("outlier fence" in label for label in labels) == 2
    table = norv.compare_groups(result)
    means = [line.get_xydata()[0] for line in ax.lines if line.get_marker() == "s"]
    np.testing.assert_allclose(means, table[["mean1", "mean2"]].to_numpy().T, rtol=1e-12)
    share = result.explained.iloc[0]
    assert ax.get_xlabel() == f"group_axis ({100 * share:.1f} %)"
    # Every unit is drawn, once.
    assert sum(len(c.get_offsets()) for c in scatters(ax)) == len(result.points)


def test_k_groups_each_get_a_distinct_colour_and_every_unit(analysis):
    _, _, result = analysis
    points, labels = three_groups(result)
    ax = norv.plot_points(points, labels)
    png(ax)
    assert [len(s.get_offsets()) for s in scatters(ax)] == [16, 16, 16]
    colours = {tuple(s.get_facecolor()[0][:3]) for s in scatters(ax)}
    assert len(colours) == 3
    eight = np.repeat(np.arange(8), 6).astype(str)
    assert len(scatters(norv.plot_points(points, eight))) == 8
    with pytest.raises(ValueError, match="colors: 9 groups need 9 colours, got 8"):
        norv.plot_points(points, (np.arange(48) % 9).astype(str))


def test_a_group_of_one_unit_is_drawn_without_an_interval(analysis):
    _, _, result = analysis
    labels = np.array(["solo"] + ["rest"] * 47, dtype=object)
    ax = norv.plot_points(result.points, labels)
    png(ax)
    assert "solo mean (one unit: no CI)" in ax.get_legend_handles_labels()[1]
    assert all(np.isfinite(line.get_xydata()).all() for line in ax.lines)


def test_drawing_on_a_given_axes_returns_it(analysis):
    _, _, result = analysis
    figure = Figure()
    ax = figure.add_subplot()
    assert norv.plot_points(result.points, result.groups, x="PC1", y=0, ax=ax) is ax
    assert ax.get_xlabel() == "PC1"
    png(figure)


def edge_widths(ax):
    return [line.get_linewidth() for line in ax.lines]


def test_network_edges_follow_the_weights_with_a_visible_minimum():
    weights = pd.Series(np.arange(45, dtype=float), index=adjacency.connection_names(CODES))
    weights.iloc[1] = 1e-6                       # a rare connection stays visible
    ax = norv.plot_network(weights)
    png(ax)
    widths = edge_widths(ax)
    assert len(widths) == 44                      # the zero-weight edge is not drawn
    assert widths == sorted(widths)               # strongest drawn last, widest
    assert min(widths) == pytest.approx(0.8) and max(widths) == pytest.approx(8.0)
    assert [t.get_text() for t in ax.texts] == CODES
    legend = [t.get_text() for t in ax.get_legend().get_texts()]
    assert legend == ["44", "22", "4.4", "any weight > 0 (at least 0.8 pt)"]


def overlapping_labels(ax):
    renderer = FigureCanvasAgg(ax.figure).get_renderer()
    boxes = [text.get_window_extent(renderer) for text in ax.texts]
    return [(a, b) for k, a in enumerate(boxes) for b in boxes[k + 1:] if a.overlaps(b)]


LONG = ["Relationship / dating", "Family obligations and expectations", "Work", "School",
        "Money worries and debt", "Friends", "Health and illness", "Identity", "Religion",
        "Leisure", "Housing", "Transport and getting around", "Food", "Media", "Politics",
        "Sport", "Music", "Travel", "Law", "Technology"]


@pytest.mark.parametrize("directed", [False, True])
@pytest.mark.parametrize("count", [5, 10, 20])
def test_long_code_names_wrap_stay_in_the_figure_and_do_not_collide(count, directed):
    codes = LONG[:count]
    ax = norv.plot_network(np.ones(adjacency.n_connections(count) * (1 + directed)), codes)
    figure = png(ax)
    assert overlapping_labels(ax) == []
    renderer = FigureCanvasAgg(figure).get_renderer()
    frame = figure.bbox
    for text in ax.texts:
        assert max(len(line) for line in text.get_text().split("\n")) <= 18
        box = text.get_window_extent(renderer)
        assert frame.x0 <= box.x0 and box.x1 <= frame.x1 and frame.y0 <= box.y0 <= box.y1 <= frame.y1


def test_labels_of_nodes_close_together_are_spread_apart():
    positions = {code: (0.01 * k, 0.005 * k) for k, code in enumerate(CODES[:6])}
    ax = norv.plot_network(np.ones(15), CODES[:6], positions=positions)
    png(ax)
    assert overlapping_labels(ax) == []


def test_positions_place_the_nodes():
    positions = {code: (k, k % 2) for k, code in enumerate(CODES[:4])}
    ax = norv.plot_network(np.ones(6), CODES[:4], positions=positions)
    png(ax)
    np.testing.assert_allclose(ax.collections[0].get_offsets(), list(positions.values()))


def test_a_network_in_the_space_sits_at_the_fitted_nodes(analysis):
    networks, _, result = analysis
    unit = networks.iloc[3]
    ax = norv.plot_network(unit, positions=result, y="PC1", show_points=True)
    png(ax)
    nodes = result.nodes.loc[[c for c in norv.EXAMPLE_COLUMNS["codes"]], ["group_axis", "PC1"]]
    np.testing.assert_allclose(ax.collections[-1].get_offsets(), nodes.to_numpy())
    assert ax.get_xlabel().startswith("group_axis (") and ax.get_ylabel().startswith("PC1 (")
    assert sum(len(c.get_offsets()) for c in ax.collections[:-1]) == len(result.points)
    assert ax.get_title() == f"Network of {' / '.join(unit.name)}"


def test_space_draws_points_nodes_and_a_network(analysis):
    networks, _, result = analysis
    means = norv.mean_networks(networks, "condition")
    ax = norv.plot_space(result, means.loc["coached"], max_weight=float(means.max().max()))
    png(ax)
    # One line per connection of the network, and the two lines through 0.
    assert len(ax.lines) == 2 + np.count_nonzero(means.loc["coached"].to_numpy())
    assert [t.get_text() for t in ax.texts] == list(result.nodes.index)
    assert sum(len(c.get_offsets()) for c in ax.collections[:-1]) == len(result.points)
    bare = norv.plot_space(result, show_points=False)
    assert len(bare.collections) == 1 and len(bare.lines) == 2


def test_difference_colours_each_edge_by_the_stronger_network():
    first = np.array([3.0, 0.0, 1.0])
    second = np.array([1.0, 2.0, 1.0])
    ax = norv.plot_network_difference(first, second, ["A", "B", "C"], names=("x", "y"),
                                      colors=("red", "blue"))
    png(ax)
    # Equal weights (B & C) draw no edge; the rest take the stronger side's colour.
    assert sorted(line.get_color() for line in ax.lines) == ["blue", "red"]
    assert [t.get_text() for t in ax.get_legend().get_texts()][:2] == ["stronger in x",
                                                                       "stronger in y"]


def drawn_edges(ax):
    return sorted((tuple(np.round(line.get_xydata().ravel(), 12)), line.get_color(),
                   line.get_linewidth()) for line in ax.lines)


def test_difference_pairs_connections_by_name_not_position(analysis):
    networks, _, _ = analysis
    means = norv.mean_networks(networks, "condition")
    straight = norv.plot_network_difference(means.iloc[0], means.iloc[1])
    shuffled = norv.plot_network_difference(means.iloc[0], means.iloc[1].iloc[::-1])
    assert drawn_edges(shuffled) == drawn_edges(straight)
    assert straight.get_title() == "coached − control"
    other = means.iloc[1].rename(index={means.columns[0]: "Data & Nothing"})
    with pytest.raises(ValueError, match="second: its connections are not those"):
        norv.plot_network_difference(means.iloc[0], other)


def test_difference_of_any_two_of_k_groups_by_name(analysis):
    networks, _, _ = analysis
    labels = np.array(["a", "b", "c"] * 16, dtype=object)
    means = networks.groupby(labels).mean()
    by_name = norv.plot_network_difference(means, groups=("c", "a"))
    by_rows = norv.plot_network_difference(means.loc["c"], means.loc["a"])
    assert drawn_edges(by_name) == drawn_edges(by_rows)
    assert by_name.get_title() == "c − a"
    with pytest.raises(ValueError, match="groups: the table has 3 networks"):
        norv.plot_network_difference(means)
    with pytest.raises(ValueError, match="groups: 'z' is not a row"):
        norv.plot_network_difference(means, groups=("a", "z"))


def test_trajectories_draw_a_fitted_curve_per_group(analysis):
    _, by_session, result = analysis
    steps = norv.group_trajectories(result, by_session, time="session")
    ax = norv.plot_trajectories(steps, space=result)
    png(ax)
    labels = ax.get_legend_handles_labels()[1]
    assert [label.split(" (")[0] for label in labels] == ["coached", "control"]
    assert all("curve)" in label for label in labels)
    assert "leave-one-out" in ax.get_legend().get_title().get_text()
    assert ax.get_xlabel().startswith("group_axis (")
    curves = [line for line in ax.lines if len(line.get_xydata()) == 200]
    assert len(curves) == 2
    for curve, group in zip(curves, ["coached", "control"]):
        start = steps.xs(group).iloc[0].to_numpy()
        assert np.linalg.norm(curve.get_xydata()[0] - start) < 0.05
    assert overlapping_labels(ax) == []


def test_trajectories_of_k_groups_over_dates_label_dates_sparsely():
    days = pd.date_range("2024-01-01", periods=30, freq="D")
    rng = np.random.default_rng(1)
    index = pd.MultiIndex.from_product([["a", "b", "c"], days], names=["arm", "day"])
    steps = pd.DataFrame(rng.normal(size=(90, 2)).cumsum(axis=0) * 0.01, index=index,
                         columns=["group_axis1", "group_axis2"])
    ax = norv.plot_trajectories(steps)
    png(ax)
    texts = [t.get_text() for t in ax.texts if t.get_text()]
    assert "2024-01-01" in texts and "2024-01-30" in texts
    assert len(texts) <= 3 * 9
    assert [label.split(" (")[0] for label in ax.get_legend_handles_labels()[1]] == ["a", "b", "c"]


def nan_points(result):
    points = result.points.copy()
    points.iloc[2, 1] = np.nan
    return points


@pytest.mark.parametrize("call, error, message", [
    (lambda r: norv.plot_network(np.ones(5), ["A", "B", "C"]), ValueError,
     "weights must have 3 entries"),
    (lambda r: norv.plot_network(np.ones(3)), ValueError, "codes must be given"),
    (lambda r: norv.plot_network(pd.Series(1.0, index=["A -> B", "B -> A", "A & C"])), ValueError,
     r"weights: the connections mix directed ones \('A -> B'\) with others \('A & C'\)"),
    (lambda r: norv.plot_network(pd.Series(1.0, index=["A -> B", "B -> A", "A -> C"])),
     ValueError, "weights: directed connections need every ordered pair .* 'B -> C' is missing"),
    (lambda r: norv.plot_network(np.ones(5), ["A", "B", "C"]), ValueError,
     r"or 6 for a directed network \(one per ordered pair\), got 5"),
    (lambda r: norv.plot_network_difference(np.ones(6), np.ones(3), ["A", "B", "C"]), ValueError,
     "second: first is a directed network .* and second is not"),
    (lambda r: norv.plot_network_difference(
        pd.Series(1.0, index=adjacency.connection_names(["A", "B", "C"])),
        pd.Series(1.0, index=["A -> B", "A -> C", "B -> A", "B -> C", "C -> A", "C -> B"])),
     ValueError, "second: second is a directed network .* and first is not"),
    (lambda r: norv.plot_network(np.ones(0), ["A"]), ValueError, "codes: a network needs at least 2"),
    (lambda r: norv.plot_network(np.ones(3), ["A", "B", "C"], positions={"A": (0, 0)}), ValueError,
     "no position for code 'B'"),
    (lambda r: norv.plot_network(np.ones(3), ["A", "B", "C"],
                                 positions={"A": (0, 0), "B": (np.nan, 1), "C": (1, 1)}),
     ValueError, "positions must be finite.*'B'"),
    (lambda r: norv.plot_network(np.array([1.0, np.nan, 1.0]), ["A", "B", "C"]), ValueError,
     "weights must hold finite numbers"),
    (lambda r: norv.plot_network(np.ones(3), ["A", "B", "C"], max_weight=np.nan), ValueError,
     "max_weight must be a finite number > 0"),
    (lambda r: norv.plot_network(np.ones(3), ["A", "B", "C"], max_weight=0), ValueError,
     "max_weight must be a finite number > 0"),
    (lambda r: norv.plot_network(np.ones(3), ["A", "B", "C"], max_weight=-2.0), ValueError,
     "max_weight"),
    (lambda r: norv.plot_network(np.ones(3), ["A", "B", "C"], ax="x"), TypeError,
     "ax must be a matplotlib Axes or None, got str 'x'"),
    (lambda r: norv.plot_points(r, ax="x"), TypeError, "ax must be a matplotlib Axes"),
    (lambda r: norv.plot_points(np.zeros((4, 2))), ValueError, "groups must be given"),
    (lambda r: norv.plot_points(r, colors=["red"]), ValueError,
     "colors: 2 groups need 2 colours, got 1"),
    (lambda r: norv.plot_points(r, conf_level=2), ValueError, "conf_level must be in \\(0, 1\\)"),
    (lambda r: norv.plot_points(r, conf_level=95), ValueError, "conf_level must be in \\(0, 1\\)"),
    (lambda r: norv.plot_points(r, iqr_factor=-1), ValueError, "iqr_factor must be"),
    (lambda r: norv.plot_points(nan_points(r), r.groups), ValueError,
     "points must hold finite numbers"),
    (lambda r: norv.plot_points(r, x="PC1", y=1), ValueError, "x and y name the same axis"),
    (lambda r: norv.plot_points(r, x="PC7"), ValueError, "x: no axis 'PC7'"),
    (lambda r: norv.plot_network_difference(np.ones(3), np.ones(3), ["A", "B", "C"],
                                            colors=["red"]), ValueError, "colors: 2 networks"),
    (lambda r: norv.plot_network_difference(np.ones(3), None, ["A", "B", "C"]), TypeError,
     "second must be given"),
    (lambda r: norv.plot_space(r.points), TypeError, "space must be a ProjectionResult"),
    (lambda r: norv.plot_trajectories(pd.DataFrame(np.zeros((2, 2)))), ValueError,
     "indexed by \\(group, time\\)"),
    (lambda r: norv.plot_trajectories(
        pd.DataFrame([[0.0, np.nan]], index=pd.MultiIndex.from_tuples([("a", 1)]))), ValueError,
     "positions must hold finite numbers"),
])
def test_bad_input_is_refused_before_drawing(analysis, call, error, message):
    _, _, result = analysis
    with pytest.raises(error, match=message):
        call(result)
    assert plt.get_fignums() == []


def test_a_projection_of_an_array_is_refused_as_positions(analysis):
    networks, _, _ = analysis
    bare = norv.project(networks.to_numpy(), groups=np.asarray(networks.index.get_level_values(0)))
    with pytest.raises(ValueError, match="positions: this projection was made from an array"):
        norv.plot_network(networks.iloc[0], positions=bare)
    with pytest.raises(ValueError, match="space: this projection has no node positions named"):
        norv.plot_space(bare)


def test_a_k_group_projection_draws_every_group_in_its_colour(analysis):
    networks, _, _ = analysis
    labels = np.array(["a", "b", "c"] * 16, dtype=object)
    space = norv.project(networks, groups=labels)
    ax = norv.plot_points(space)
    assert [len(s.get_offsets()) for s in scatters(ax)] == [16, 16, 16]
    assert ax.get_title().startswith("48 units in 3 groups")
    means = norv.mean_networks(networks, labels)
    ax = norv.plot_network_difference(means, groups=("c", "a"), positions=space)
    png(ax)
    palette = norv.plotting.GROUP_COLORS
    edges = {line.get_color() for line in ax.lines if len(line.get_xydata()) == 2
             and line.get_linewidth() >= 0.8 and line.get_color() != "0.85"}
    assert edges == {palette[2], palette[0]}


def arrows(ax):
    from matplotlib.patches import FancyArrowPatch
    return [p for p in ax.patches if isinstance(p, FancyArrowPatch)]


def drawn_arrows(ax):
    """Each arrow's (start, end) -> (bend, width in points, colour)."""
    return {tuple(map(tuple, np.round(np.asarray(a._posA_posB, dtype=float), 12))):
            (a.get_connectionstyle().rad, a.get_arrowstyle().tail_width,
             matplotlib.colors.to_hex(a.get_facecolor())) for a in arrows(ax)}


def legend_texts(ax):
    return [t.get_text() for t in ax.get_legend().get_texts()]


def test_a_directed_network_is_drawn_as_arrows_from_source_to_target():
    weights = pd.Series({"A -> B": 2.0, "B -> A": 1.0, "A -> C": 4.0, "C -> A": 0.0,
                         "B -> C": 0.0, "C -> B": 0.0})
    positions = {"A": (0.0, 0.0), "B": (1.0, 0.0), "C": (0.0, 1.0)}
    ax = norv.plot_network(weights, positions=positions, color="red")
    png(ax)
    bend = norv.plotting.ARROW_BEND
    # Both directions between A and B bend apart; A -> C alone is straight.
    assert drawn_arrows(ax) == {((0, 0), (1, 0)): (bend, pytest.approx(4.4), "#ff0000"),
                                ((1, 0), (0, 0)): (bend, pytest.approx(2.6), "#ff0000"),
                                ((0, 0), (0, 1)): (0.0, pytest.approx(8.0), "#ff0000")}
    assert all(line.get_linewidth() < 0.8 + 1e-9 or len(line.get_xydata()) != 2
               or line.get_color() == "0.85" for line in ax.lines)   # only the zero lines
    assert norv.plotting.ARROW_MEANING in legend_texts(ax)
    # Paired by name whatever the order; an array by source, then target.
    in_order = ["A -> B", "A -> C", "B -> A", "B -> C", "C -> A", "C -> B"]
    for same in (weights.iloc[::-1], weights.reindex(in_order).to_numpy()):
        again = norv.plot_network(same, ["A", "B", "C"], positions=positions, color="red")
        assert drawn_arrows(again) == drawn_arrows(ax)


@pytest.fixture(scope="module")
def directed_analysis():
    lines = norv.load_example()
    c = norv.EXAMPLE_COLUMNS
    networks = norv.unit_networks(lines, units=c["units"], conversations=c["conversations"],
                                  codes=c["codes"], directed=True)
    return networks, norv.project(networks, groups="condition")


def test_directed_networks_go_through_project_into_the_figures(directed_analysis, analysis):
    networks, result = directed_analysis
    means = norv.mean_networks(networks, "condition")
    assert list(means.columns) == list(networks.columns)
    at = result.nodes[["group_axis", "PC1"]]
    ends = {name: (tuple(at.loc[a]), tuple(at.loc[b]))
            for name, (a, b) in ((n, n.split(" -> ")) for n in networks.columns)}

    def placed(drawn):
        return {tuple(map(tuple, np.round(k, 9))) for k in drawn}

    coached = means.loc["coached"]
    ax = norv.plot_space(result, coached, color="#333333")
    png(ax)
    assert placed(drawn_arrows(ax)) == placed(ends[n] for n in coached.index[coached != 0])
    assert norv.plotting.ARROW_MEANING in legend_texts(ax)
    ax = norv.plot_network_difference(means, groups=("coached", "control"), positions=result,
                                      show_points=True)
    png(ax)
    difference = means.loc["coached"] - means.loc["control"]
    drawn = drawn_arrows(ax)
    palette = norv.plotting.GROUP_COLORS
    expected = {tuple(map(tuple, np.round(ends[n], 12))): palette[0] if d > 0 else palette[1]
                for n, d in difference.items() if d != 0}
    assert {k: v[2] for k, v in drawn.items()} == {k: v.lower() for k, v in expected.items()}
    assert sum(len(c.get_offsets()) for c in ax.collections[:-1]) == len(result.points)
    # The undirected figures draw lines and say nothing of arrows.
    undirected, _, space = analysis
    ax = norv.plot_space(space, norv.mean_networks(undirected, "condition").loc["coached"])
    assert arrows(ax) == [] and norv.plotting.ARROW_MEANING not in legend_texts(ax)
