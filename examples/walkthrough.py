"""An analysis with norv of the example study, first in a few calls, then with
the core functions underneath for readers who want to see each step.

Run it with ./scripts/walkthrough.sh (which builds norv first if needed).
The study (norv.load_example): 12 teams of 4 students talk in 6 sessions,
6 teams as usual ("control") and 6 with a coach ("coached"); every line is
coded with 8 codes.
"""
import tempfile
from pathlib import Path

import numpy as np
from numpy.typing import NDArray

import norv
from _norv import adjacency, door, modeling, nesting, normalization, trajectory

lines = norv.load_example()
columns = norv.EXAMPLE_COLUMNS
codes: list[str] = columns["codes"]
print(f"{len(lines):,} coded lines, {lines['team'].nunique()} teams, "
      f"{lines['session'].nunique()} sessions, codes: {', '.join(codes)}\n")


# ============================================================================
# The pipeline in a few calls
# ============================================================================

# Each student's network: for every line, the codes on it are connected with
# the codes on it and on the 3 lines before it in the same conversation.
networks = norv.unit_networks(lines, units=columns["units"],
                              conversations=columns["conversations"], codes=codes, window=4)
print(f"Unit networks: {networks.shape[0]} students x {networks.shape[1]} connections")
print(networks.iloc[:4, :4].to_string())

# Points: one axis through the two conditions' mean networks, then the main
# axis of what is left; then the two conditions compared on each axis.
projection = norv.project(networks, groups="condition")
print(f"\n{projection!r}")
table = norv.compare_groups(projection, permutations=999, rng=1)
print("\nGroup comparison: coached against control, per axis")
print(table[["n1", "n2", "mean1", "mean2", "t", "df", "cohens_d", "U", "effect_r",
             "perm_pvalue_t", "perm_pvalue_u", "test"]].round(4).T.to_string())
for note in table.attrs["notes"]:
    print(f"  note: {note}")

# The networks as wholes, and connection by connection, with error control.
whole = norv.compare_networks(networks, "condition", permutations=999, rng=1)
print(f"\n{whole!r}")
print(whole.connections.sort_values("pvalue_maxt")[
    ["difference", "effect", "ci_lower", "ci_upper", "pvalue", "pvalue_maxt", "qvalue"]]
    .head(5).round(4).to_string())

# Where each condition stands after each session: the students' running
# networks projected into the same space, averaged per condition.
by_session = norv.unit_networks(lines, units=[*columns["units"], "session"],
                                conversations=columns["conversations"], codes=codes)
steps = norv.group_trajectories(projection, by_session, time="session")
print("\nTrajectories: mean position of each condition after each session")
print(steps.round(4).unstack("condition").to_string())


# ============================================================================
# Underneath: the core functions of _norv
# ============================================================================

coded = lines[codes].to_numpy(dtype=float)

# --- Nested codes: which codes are (nearly) only coded together with another?
found = nesting.nesting_candidates(coded, threshold=0.8, min_rows=5)
lines_with = np.diag(found.cooccurrence)
print("\nNested-code candidates (at least 80% of the sub's lines also carry the parent)")
print("  lines per code: " + ", ".join(f"{c} {n}" for c, n in zip(codes, lines_with)))
for (sub, parent), share in zip(found.pairs, found.containment):
    print(f"  {codes[sub]} within {codes[parent]}: {share:.0%}")
print(f"  {found!r}" + ("  (none: every code also stands on its own)" if not len(found.pairs)
                         else ""))

# --- The connection layout: pairs of codes, column by column of the upper triangle
names = adjacency.connection_names(codes)
index = adjacency.connection_indices(len(codes))
print(f"\nConnections: {len(codes)} codes give {adjacency.n_connections(len(codes))}; "
      f"the first four are {names[:4]} at (row, column) {index[:, :4].T.tolist()}")
first_line = coded[np.flatnonzero(coded.sum(axis=1) >= 3)[0]]
linked = [n for n, v in zip(names, adjacency.code_connections(first_line)) if v > 0]
print(f"  a line coded {[c for c, v in zip(codes, first_line) if v]} connects {linked}")

# --- What project does: normalise, centre, find axes
rows = normalization.normalize_networks(networks.to_numpy())
centred = modeling.center_points(rows)
condition = networks.index.get_level_values("condition").to_numpy()
difference = rows[condition == "control"].mean(axis=0) - rows[condition == "coached"].mean(axis=0)
group_axis = difference / np.linalg.norm(difference)
by_hand = centred @ group_axis
print("\nProjection by hand: normalize_networks, center_points, the unit mean difference")
print(f"  largest gap to norv.project on the group axis: "
      f"{np.abs(by_hand - projection.points['group_axis'].to_numpy()).max():.1e}")
print(f"  every unit has length 1 after normalising: "
      f"{np.allclose(np.linalg.norm(rows, axis=1), 1.0)}")

# --- What compare_groups does: group intervals and the two-group statistics
points = projection.points.to_numpy()
groups = [np.ascontiguousarray(points[condition == g]) for g in ("coached", "control")]
print(f"\n  {'group':<8} {'axis':<11} {'mean':>8} {'95% CI':>19} {'outlier fence':>15}")
for name, group in zip(("coached", "control"), groups):
    ci, fence = modeling.mean_ci(group), modeling.outlier_ci(group)
    for d, axis in enumerate(projection.axis_names):
        print(f"  {name:<8} {axis:<11} {ci[d, 0]:>+8.4f} [{ci[d, 1]:+.4f}, {ci[d, 2]:+.4f}]"
              f"   ±{fence[d, 1]:.4f}")
stats = modeling.group_stats(groups[0], groups[1])
print(f"  group_stats: {stats!r}, t {stats.t.round(3)}, U {stats.U}, r {stats.effect_r.round(3)}")

# --- Connections over time within one conversation: lookback windows and EMA
one = lines[(lines["team"] == 2) & (lines["session"] <= 2)]
line_connections = np.array([adjacency.code_connections(row) for row in
                             one[codes].to_numpy(dtype=float)])
segments = one["session"].tolist()          # the window restarts with each session
window = door.lookback_block(line_connections, lookback_size=5, segment_ids=segments)
smooth = door.ema_block(line_connections, alpha=0.3, segment_ids=segments)
shown = int(np.argmax(line_connections.sum(axis=0)))
print(f"\nPooling over time, team 2, connection {names[shown]} (sessions 1 and 2)")
start = len(one[one["session"] == 1]) - 3
for k in range(start, start + 6):
    print(f"  session {segments[k]} line {k:>3}: this line {line_connections[k, shown]:.0f}, "
          f"last 5 lines {window[k, shown]:.0f}, EMA {smooth[k, shown]:.2f}")


# --- Trajectories by hand: fit_poly, derivatives and distances between the curves
def polynomial_text(coeffs: NDArray[np.float64]) -> str:
    return " ".join(f"{c:+.4f}" + ("" if k == 0 else " t" if k == 1 else f" t^{k}")
                    for k, c in enumerate(coeffs))


print("\nTrajectories by hand: a polynomial curve through each condition's positions")
fits = {}
sessions = np.arange(1.0, 7.0)
for name in ("coached", "control"):
    track = np.ascontiguousarray(steps.xs(name).to_numpy())
    fits[name] = fit = trajectory.fit_poly(track, t=sessions, max_degree=3)
    speed = trajectory.eval_derivatives(fit["coeffs_x"], fit["coeffs_y"], sessions)["speed"]
    print(f"  {name}: degree {fit['degree']}, group axis x(t) = {polynomial_text(fit['coeffs_x'])}, "
          f"mean speed {speed.mean():.4f} per session")
a, b = fits["coached"], fits["control"]
apart = trajectory.integrated_distance(a["coeffs_x"], a["coeffs_y"], b["coeffs_x"],
                                       b["coeffs_y"], 1.0, 6.0)
print(f"  distance between the curves, integrated over sessions 1 to 6: {apart:.4f}")


# Each code's profile in a condition: its mean connection weight to every
# code. The correlation of the pairwise distances between the profiles asks
# whether the codes are arranged alike in both conditions.
means = norv.mean_networks(networks, "condition")
profiles = {}
for name in ("coached", "control"):
    square = np.zeros((len(codes), len(codes)))
    square[index[0], index[1]] = means.loc[name].to_numpy()
    profiles[name] = square + square.T
alike = trajectory.dist_dist_correlation(profiles["coached"], profiles["control"])
print(f"  code geometry, coached against control: distance correlation {alike:+.3f} "
      f"over {adjacency.choose_two(len(codes))} code pairs")


# --- Figure: the unit points and the trajectories, drawn by norv.plotting
try:
    from matplotlib.figure import Figure
    can_plot = True
except ImportError:
    can_plot = False
    print('\n(no figure: matplotlib is missing; pip install ".[plot]" to draw one)')

if can_plot:
    figure = Figure(figsize=(14, 5.2), layout="constrained")
    left, right = figure.subplots(1, 2, width_ratios=[1.35, 1])
    norv.plot_points(projection, ax=left)
    norv.plot_trajectories(steps, ax=right)
    build = Path(__file__).resolve().parents[1] / "build"
    out = (build if build.is_dir() else Path(tempfile.gettempdir())) / "walkthrough.png"
    figure.savefig(out, dpi=100)
    print(f"\nFigure saved to {out}")
