"""Every picture renders to a PNG, draws what its arguments say, and leaves
matplotlib's global state alone."""
import io

import numpy as np
import pandas as pd
import pytest

import norv
from _norv import adjacency

matplotlib = pytest.importorskip("matplotlib")
matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
from matplotlib.figure import Figure  # noqa: E402

CODES = ["Data", "Claim", "Evidence", "Question", "Plan", "Tool", "Constraint", "Reflection",
         "Uncertainty", "Agreement"]


def png(drawn):
    figure = drawn if isinstance(drawn, Figure) else drawn.figure
    buffer = io.BytesIO()
    figure.savefig(buffer, format="png", dpi=60)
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
    assert plt.get_fignums() == figures
    assert dict(matplotlib.rcParams) == params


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
    assert ax.get_xlabel() == "group_axis"


def test_drawing_on_a_given_axes_returns_it(analysis):
    networks, _, result = analysis
    figure = Figure()
    ax = figure.add_subplot()
    assert norv.plot_points(result.points, result.groups, x="PC1", y=0, ax=ax) is ax
    assert ax.get_xlabel() == "PC1"
    png(figure)


def edge_widths(ax):
    return [line.get_linewidth() for line in ax.lines]


def test_network_edges_follow_the_weights():
    weights = pd.Series(np.arange(45, dtype=float), index=adjacency.connection_names(CODES))
    ax = norv.plot_network(weights)
    png(ax)
    widths = edge_widths(ax)
    assert len(widths) == 44                      # the zero-weight edge is not drawn
    assert widths == sorted(widths)               # strongest drawn last, widest
    assert [t.get_text() for t in ax.texts] == CODES


def test_ten_code_labels_do_not_overlap():
    ax = norv.plot_network(np.ones(45), CODES)
    figure = png(ax)
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    renderer = FigureCanvasAgg(figure).get_renderer()
    boxes = [text.get_window_extent(renderer) for text in ax.texts]
    for k, box in enumerate(boxes):
        for other in boxes[k + 1:]:
            assert not box.overlaps(other)


def test_positions_place_the_nodes():
    positions = {code: (k, k % 2) for k, code in enumerate(CODES[:4])}
    ax = norv.plot_network(np.ones(6), CODES[:4], positions=positions)
    png(ax)
    np.testing.assert_allclose(ax.collections[0].get_offsets(), list(positions.values()))


def test_difference_colours_each_edge_by_the_stronger_network():
    first = np.array([3.0, 0.0, 1.0])
    second = np.array([1.0, 2.0, 1.0])
    ax = norv.plot_network_difference(first, second, ["A", "B", "C"], names=("x", "y"),
                                      colors=("red", "blue"))
    png(ax)
    # Equal weights (B & C) draw no edge; the rest take the stronger side's colour.
    assert sorted(line.get_color() for line in ax.lines) == ["blue", "red"]
    assert [t.get_text() for t in ax.get_legend().get_texts()] == ["stronger in x",
                                                                   "stronger in y"]


def test_mean_networks_and_their_difference_render(analysis):
    networks, _, _ = analysis
    means = norv.mean_networks(networks, "condition")
    figure = Figure(figsize=(8, 4))
    left, right = figure.subplots(1, 2)
    norv.plot_network(means.loc["coached"], ax=left, max_weight=1.0)
    norv.plot_network(means.loc["control"], ax=right, max_weight=1.0, color="tab:orange")
    png(figure)
    png(norv.plot_network_difference(means.loc["coached"], means.loc["control"]))


def test_trajectories_draw_a_fitted_curve_per_group(analysis):
    _, by_session, result = analysis
    steps = norv.group_trajectories(result, by_session, time="session")
    ax = norv.plot_trajectories(steps)
    png(ax)
    labels = ax.get_legend_handles_labels()[1]
    assert [label.split(" (")[0] for label in labels] == ["coached", "control"]
    curves = [line for line in ax.lines if len(line.get_xydata()) == 200]
    assert len(curves) == 2
    # Each curve starts near its group's first position.
    for curve, group in zip(curves, ["coached", "control"]):
        start = steps.xs(group).iloc[0].to_numpy()
        assert np.linalg.norm(curve.get_xydata()[0] - start) < 0.05


@pytest.mark.parametrize("call, error, message", [
    (lambda: norv.plot_network(np.ones(5), ["A", "B", "C"]), ValueError,
     "weights must have 3 entries"),
    (lambda: norv.plot_network(np.ones(3)), ValueError, "codes must be given"),
    (lambda: norv.plot_network(np.ones(3), ["A", "B", "C"], positions={"A": (0, 0)}), ValueError,
     "no position for code 'B'"),
    (lambda: norv.plot_network(np.array([1.0, np.nan, 1.0]), ["A", "B", "C"]), ValueError,
     "finite"),
    (lambda: norv.plot_points(np.zeros((4, 2))), ValueError, "groups must be given"),
    (lambda: norv.plot_points(np.zeros((4, 2)), ["a", "b", "c", "d"]), ValueError,
     "exactly two groups"),
    (lambda: norv.plot_trajectories(pd.DataFrame(np.zeros((2, 2)))), ValueError,
     "indexed by \\(group, time\\)"),
])
def test_bad_input_is_refused_before_drawing(call, error, message):
    with pytest.raises(error, match=message):
        call()
