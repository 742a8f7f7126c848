"""A short analysis with norv on a small coded conversation.

Run it with ./scripts/walkthrough.sh (which builds norv first if needed).
"""
import tempfile
from pathlib import Path

import numpy as np
from numpy.typing import NDArray

from _norv import adjacency, door, modeling, nesting, normalization, trajectory

# The data: 40 coded lines of two conversations between students of two
# groups. Each line carries some of four codes (1 = coded on that line).
codes = ["Data", "Claim", "Warrant", "Question"]
rng = np.random.default_rng(7)
n_lines = 40
conversation = np.repeat([1, 2], n_lines // 2)          # segment id of each line
speaker_group = np.tile([0, 0, 1, 1], n_lines // 4)    # group of the line's speaker
coded = (rng.random((n_lines, len(codes))) < [0.5, 0.4, 0.25, 0.3]).astype(float)
coded[:, 2] *= coded[:, 1]  # a Warrant is only ever coded with a Claim
print(f"{n_lines} coded lines, {len(codes)} codes, conversations {sorted(set(conversation.tolist()))}\n")

# --- Connections of the codebook
print("Connections of the codebook (upper triangle, column by column)")
names = adjacency.connection_names(codes)
index = adjacency.connection_indices(len(codes))
print(f"  {len(codes)} codes give {adjacency.n_connections(len(codes))} connections")
for position, (name, (i, j)) in enumerate(zip(names, index.T)):
    print(f"  {position:>2}  ({i}, {j})  {name}")


# --- Nested codes: which codes are (nearly) only coded together with another?
# A nested code adds little on its own: it is usually merged into its parent
# (or its connections reviewed) before networks are accumulated.

found = nesting.nesting_candidates(coded, threshold=0.9, min_rows=3)
lines_with = np.diag(found.cooccurrence)
print("\nNested-code candidates (at least 90% of the sub's lines also carry the parent)")
print("  lines per code: " + ", ".join(f"{c} {n}" for c, n in zip(codes, lines_with)))
for (sub, parent), share in zip(found.pairs, found.containment):
    print(f"  {codes[sub]:<9} within {codes[parent]:<9} {found.cooccurrence[sub, parent]:>2} of "
          f"{lines_with[sub]:>2} lines ({share:.0%})")
for i, j in found.duplicates:
    print(f"  {codes[i]} and {codes[j]} are coded on exactly the same lines")
print(f"  {found!r}")


# --- Per-line code connections
# code_connections gives the products of a line's code values for every pair,
# in the connection order named above: 1 where both codes are on the line.
print("\nConnections of single lines (the first line of each combination of two codes or more)")
combinations: dict[tuple[float, ...], int] = {}
for row in np.flatnonzero(coded.sum(axis=1) >= 2):
    combinations.setdefault(tuple(coded[row]), int(row))
for line in sorted(combinations.values())[:5]:
    on = [c for c, v in zip(codes, coded[line]) if v > 0]
    linked = [n for n, v in zip(names, adjacency.code_connections(coded[line])) if v > 0]
    print(f"  line {line:>2}: {', '.join(on):<28} -> {', '.join(linked)}")


# --- Unit networks: connections summed per conversation and speaker group
# Each unit's network is the sum of its lines' connections; normalising puts
# every unit on the unit sphere so that long and short units compare by the
# shape of their networks, not their size.
units = [(conv, group) for conv in (1, 2) for group in (0, 1)]
networks = np.array([
    sum(adjacency.code_connections(coded[line])
        for line in np.flatnonzero((conversation == conv) & (speaker_group == group)))
    for conv, group in units])
unit_networks = normalization.normalize_networks(networks)
scaled = normalization.scale_networks(networks)
print("\nUnit networks (rows: conversation/group; normalised to length 1, raw counts in brackets)")
print("  unit" + "".join(f"{n:>20}" for n in names))
for (conv, group), counts, row in zip(units, networks, unit_networks):
    cells = "".join(f"{v:>15.3f} [{c:>2.0f}]" for v, c in zip(row, counts))
    print(f"  {conv}/{group} {cells}")
print("  (a unit with no connections stays all zeros)")
print("  largest unit after scale_networks has length "
      f"{np.linalg.norm(scaled, axis=1).max():.3f}; others keep their relative sizes: "
      + ", ".join(f"{n:.2f}" for n in np.linalg.norm(scaled, axis=1)))


# --- Connection counts over time: lookback windows and EMA, per conversation
# A line's connections are the upper triangle of the outer product of its
# code row (1 where both codes are coded on that line). Pooling sums them over
# the last few lines; the window and the EMA restart where the conversation
# changes, so line 20 does not inherit anything from conversation 1.

pair_index = adjacency.connection_indices(len(codes))
outer = coded[:, :, None] * coded[:, None, :]                  # lines × codes × codes
line_connections = outer[:, pair_index[0], pair_index[1]]     # lines × connections
segments = conversation.tolist()
window = door.lookback_block(line_connections, lookback_size=5, segment_ids=segments)
recent = door.lookback_block(line_connections, lookback_size=5, aggregate_mean=True,
                             weighting_linear=True, segment_ids=segments)
smooth = door.ema_block(line_connections, alpha=0.3, segment_ids=segments)

shown = np.argsort(-line_connections.sum(axis=0), kind="stable")[:2]  # the two most frequent
print("\nConnections over time (last 5 lines of the same conversation; EMA alpha 0.3)")
print("  line conv  " + "".join(f"| {names[c]:<26} " for c in shown))
print("             " + f"| {'line':>4} {'last 5':>6} {'weighted':>8} {'EMA':>5} " * len(shown))
for line in range(14, 26):
    cells = "".join(f"| {line_connections[line, c]:>4.0f} {window[line, c]:>6.0f} "
                    f"{recent[line, c]:>8.2f} {smooth[line, c]:>5.2f} " for c in shown)
    print(f"  {line:>4} {conversation[line]:>4}  {cells}")
print("  (weighted: mean with weights 1..5 from the oldest line of the window)")


# --- The two speaker groups as unit points
# A unit is a window of six consecutive lines of one group's speakers (a new
# window every second line); its point is the window's Data and Claim rates.
# The points of both groups are centred together, so 0 is the average unit;
# then each group gets a t interval for its mean and an IQR outlier fence,
# and the groups are compared per dimension.
dims = codes[:2]
unit_rows, unit_labels = [], []
for group in (0, 1):
    group_lines = coded[speaker_group == group]
    for start in range(0, len(group_lines) - 5, 2):
        unit_rows.append(group_lines[start:start + 6, :2].mean(axis=0))
        unit_labels.append(group)
unit_points, unit_group = modeling.center_points(np.array(unit_rows)), np.array(unit_labels)
groups = [unit_points[unit_group == g] for g in (0, 1)]

print(f"\nUnit points: {len(unit_points)} windows of six lines, centred Data and Claim rates")
print(f"  {'group':<6} {'dimension':<9} {'mean':>7} {'95% CI':>17}  {'outlier fence':>13}")
for g, points in enumerate(groups):
    ci, fence = modeling.mean_ci(points), modeling.outlier_ci(points)
    for d, dim in enumerate(dims):
        print(f"  {g:<6} {dim:<9} {ci[d, 0]:>+7.3f} [{ci[d, 1]:+6.3f}, {ci[d, 2]:+6.3f}]"
              f"  {'±':>7}{fence[d, 1]:.3f}")  # symmetric: [-1.5 IQR, +1.5 IQR]

stats = modeling.group_stats(groups[0], groups[1])
print(f"\nGroup 0 against group 1 ({stats.n1} and {stats.n2} units)")
print(f"  {'dimension':<9} {'median 0':>8} {'median 1':>8} {'t':>7} {'df':>6} {'p (t)':>6} "
      f"{'d':>6} {'U':>6} {'p (U)':>6} {'r':>6}")
for d, dim in enumerate(dims):
    print(f"  {dim:<9} {stats.medians[0, d]:>+8.3f} {stats.medians[1, d]:>+8.3f} "
          f"{stats.t[d]:>+7.2f} {stats.df[d]:>6.1f} {stats.pvalue_t[d]:>6.3f} "
          f"{stats.cohens_d[d]:>+6.2f} {stats.U[d]:>6.1f} {stats.pvalue_u[d]:>6.3f} "
          f"{stats.effect_r[d]:>+6.2f}")
print("  (d: Cohen's d with the pooled SD; r: rank-biserial effect, positive when group 0 lies lower)")


# --- Trajectories of the two speaker groups
# Each group's running rates of Data and Claim over its own lines make a 2-D
# track in conversation time t (line position scaled to [0, 1]). A fitted
# polynomial curve per group smooths the track; the lagged distance asks how
# closely group 1 follows where group 0 was a little earlier.



def polynomial_text(coeffs: NDArray[np.float64]) -> str:
    terms = [f"{c:+.3f}" + ("" if k == 0 else " t" if k == 1 else f" t^{k}")
             for k, c in enumerate(coeffs)]
    return " ".join(terms)


line_time = np.linspace(0.0, 1.0, n_lines)
print("\nTrajectories: running Data and Claim rates of each speaker group")
fits, tracks = {}, {}
for group in (0, 1):
    lines = speaker_group == group
    running = np.cumsum(coded[lines][:, :2], axis=0) / np.arange(1, lines.sum() + 1)[:, None]
    # Rates over the first two lines are mostly noise: the track starts at the third.
    tracks[group] = running[2:]
    fits[group] = fit = trajectory.fit_poly(running[2:], t=line_time[lines][2:], max_degree=3)
    speed = trajectory.eval_derivatives(fit["coeffs_x"], fit["coeffs_y"], line_time)["speed"]
    print(f"  group {group}: degree {fit['degree']}, LOOCV error {fit['cv_error']:.4f}, "
          f"AIC {fit['aic']:.1f}, mean speed {speed.mean():.3f}")
    print(f"    Data rate  x(t) = {polynomial_text(fit['coeffs_x'])}")
    print(f"    Claim rate y(t) = {polynomial_text(fit['coeffs_y'])}")

leader, follower = fits[0], fits[1]
print("  distance of group 1 from where group 0 was `lag` earlier (mean over t in [lag, 1])")
lagged = {}
for lag in (0.0, 0.05, 0.1, 0.25):
    lagged[lag] = trajectory.lagged_distance(follower["coeffs_x"], follower["coeffs_y"],
                                             leader["coeffs_x"], leader["coeffs_y"], lag)
    print(f"    lag {lag:4.2f}: {lagged[lag]:.4f}")


# --- Figure: unit points with group intervals, and the two trajectories
try:
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.patches import Rectangle
    can_plot = True
except ImportError:
    can_plot = False
    print('\n(no figure: matplotlib is missing; pip install ".[plot]" to draw one)')

if can_plot:
    # Left: the centred unit points of both groups with their mean intervals
    # and outlier fences; right: the two fitted trajectories.
    fig, axes = plt.subplots(1, 2, figsize=(11, 4.8))
    colours = {0: "tab:blue", 1: "tab:orange"}
    ax = axes[0]
    for g, points in enumerate(groups):
        mean = modeling.mean_ci(points)           # rows: dims; [mean, lower, upper]
        half = modeling.outlier_ci(points)[:, 1]  # fence half-width per dim, around 0
        ax.scatter(points[:, 0], points[:, 1], color=colours[g], alpha=0.5, label=f"group {g} units")
        ax.errorbar(mean[0, 0], mean[1, 0], xerr=[[mean[0, 0] - mean[0, 1]], [mean[0, 2] - mean[0, 0]]],
                    yerr=[[mean[1, 0] - mean[1, 1]], [mean[1, 2] - mean[1, 0]]],
                    color=colours[g], marker="s", capsize=4, label=f"group {g} mean, 95% CI")
        ax.add_patch(Rectangle((-half[0], -half[1]), 2 * half[0], 2 * half[1],
                               fill=False, linestyle="--", color=colours[g]))
    ax.set(title="Centred unit points, mean CI and outlier fence", xlabel="Data rate", ylabel="Claim rate")
    ax.legend(fontsize=8)
    ax = axes[-1]
    for g, fit in fits.items():
        dense_t = np.linspace(fit["t"][0], fit["t"][-1], 200)  # the fitted span only
        curve = trajectory.eval_curve(fit["coeffs_x"], fit["coeffs_y"], dense_t)
        ax.scatter(tracks[g][:, 0], tracks[g][:, 1], color=colours[g], alpha=0.3, s=12)
        ax.plot(curve[:, 0], curve[:, 1], color=colours[g], label=f"group {g}, degree {fit['degree']}")
        ax.annotate("", xy=curve[-1], xytext=curve[-6], arrowprops=dict(arrowstyle="->", color=colours[g]))
        ax.scatter(curve[0, 0], curve[0, 1], color=colours[g], marker="o")
    ax.text(0.02, 0.84, "group 1 to group 0, lagged distance\n" +
            "\n".join(f"lag {lag:.2f}: {d:.3f}" for lag, d in lagged.items()),
            transform=ax.transAxes, ha="left", va="top", fontsize=8, family="monospace")
    ax.set(title="Running rates and fitted trajectories (dot: start, arrow: end)", xlabel="Data rate", ylabel="Claim rate")
    ax.legend(fontsize=8)
    fig.tight_layout()
    build = Path(__file__).resolve().parents[1] / "build"
    out = (build if build.is_dir() else Path(tempfile.gettempdir())) / "walkthrough_trajectories.png"
    fig.savefig(out, dpi=110)
    print(f"\nFigure saved to {out}")


# --- Who follows whom: turn lags between the two speaker groups
# Each group's track is its running Data and Claim rates, stamped with the
# line number of each of its lines. At lag k every point of group 1 is
# compared with where group 0 stood k lines earlier (its latest line at or
# before that time); the lag with the smallest mean distance is the best
# description of how far group 1 trails.
timed = {}
for group in (0, 1):
    lines = np.flatnonzero(speaker_group == group)
    rates = np.cumsum(coded[lines][:, :2], axis=0) / np.arange(1, len(lines) + 1)[:, None]
    timed[group] = (rates, lines.astype(float))
sweep = trajectory.sweep_signed_turn_lags(timed[1][0], timed[0][0], timed[1][1], timed[0][1],
                                          max_lag=6)
print("\nFollowing: group 1 against group 0 (lag in lines; positive: group 0 leads)")
print(f"  {'lag':>4} {'pairs':>6} {'mean distance':>14}")
for lag, count, mean in zip(sweep["lags"], sweep["valid_counts"], sweep["mean_distances"]):
    mark = "  <- best" if lag == sweep["best_lag"] else ""
    print(f"  {lag:>+4.0f} {count:>6.0f} {mean:>14.4f}{mark}")

# A check with a known answer: an echo that repeats group 0's track two lines
# late is found at lag 2, with distance 0.
echo_times = timed[0][1] + 2.0
echo = trajectory.sweep_signed_turn_lags(timed[0][0], timed[0][0], echo_times, timed[0][1])
print(f"  an echo of group 0 two lines late: best lag {echo['best_lag']}, "
      f"mean distance {echo['min_mean_distance']:.4f}")


# --- Do the codes relate the same way in both conversations?
# Each code's profile in a conversation is how often it is coded together
# with each of the four codes there. The correlation of the pairwise
# distances between those profiles compares the two geometries of the codes.
profiles = {}
for conv in (1, 2):
    lines = coded[conversation == conv]
    profiles[conv] = lines.T @ lines / len(lines)   # codes × codes co-occurrence rates
agreement = trajectory.dist_dist_correlation(profiles[1], profiles[2])
print(f"\nCode geometry of conversation 1 against conversation 2: "
      f"distance correlation {agreement:+.3f} over {len(codes) * (len(codes) - 1) // 2} code pairs")
