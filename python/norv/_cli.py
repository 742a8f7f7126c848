"""The command line: ``python -m norv analyse``.

Coded lines in, the groups compared on the projected unit networks out: a
table on the terminal and in comparison.csv, and four figures; with more
than two groups the omnibus table per axis, every pair in pairwise.csv and
the points.
"""
from __future__ import annotations

import argparse
import importlib.util
from collections.abc import Sequence
from pathlib import Path
from typing import Any

FIGURES = ("points.png", "mean_networks.png", "network_difference.png", "trajectories.png")
TABLE = "comparison.csv"


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog="python -m norv",
                                     description="norv: coded discourse data as networks.")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    analyse = commands.add_parser(
        "analyse", help="compare two groups' unit networks and draw them",
        description="Builds each unit's network from coded lines (connections within a "
                    "moving window of lines of the same conversation), projects the networks "
                    "onto an axis between the two groups and the principal axes of the rest, "
                    "prints the group comparison per axis and writes it with four figures.",
        epilog="Example: python -m norv analyse --example")
    analyse.add_argument("lines", nargs="?", metavar="LINES.csv",
                         help="the coded lines: one row per line, in conversation order")
    analyse.add_argument("--example", action="store_true",
                         help="run on the example dataset shipped with norv")
    analyse.add_argument("--units", nargs="+", metavar="COLUMN",
                         help="the column(s) naming a line's unit")
    analyse.add_argument("--conversations", nargs="+", metavar="COLUMN",
                         help="the column(s) naming a line's conversation")
    analyse.add_argument("--codes", nargs="+", metavar="COLUMN",
                         help="the code columns (numbers; > 0 means coded)")
    analyse.add_argument("--groups", metavar="COLUMN",
                         help="the column naming each unit's group (two groups or more)")
    analyse.add_argument("--time", metavar="COLUMN",
                         help="a column ordering the lines in time (e.g. session), for the "
                              "trajectories")
    analyse.add_argument("--window", default="4", metavar="N",
                         help="lines per window, the line and N-1 before it (default 4; "
                              "'all' for every earlier line)")
    analyse.add_argument("--dims", type=int, default=2, metavar="K",
                         help="number of axes (default 2)")
    analyse.add_argument("--permutations", type=int, default=9999, metavar="N",
                         help="relabellings for the permutation p-values, the group axis refitted "
                              "for each (default 9999; 0: none)")
    analyse.add_argument("--seed", type=int, default=None, help="seed for the relabellings")
    analyse.add_argument("--out", default="norv-output", metavar="DIR",
                         help="folder for comparison.csv and the figures (default norv-output)")
    return parser


def _split(columns: Sequence[str] | None) -> list[str]:
    # "--codes A,B C" and "--codes A B C" both work.
    return [c.strip() for item in columns or [] for c in item.split(",") if c.strip()]


def _settings(args: argparse.Namespace) -> tuple[Any, dict[str, Any], str]:
    import pandas as pd

    from norv.datasets import EXAMPLE_COLUMNS, load_example

    if args.example:
        if args.lines is not None:
            raise ValueError("LINES.csv: give a file or --example, not both")
        columns = dict(EXAMPLE_COLUMNS)
        for key in ("units", "conversations", "codes"):
            if getattr(args, key):
                columns[key] = _split(getattr(args, key))
        for key in ("groups", "time"):
            if getattr(args, key):
                columns[key] = getattr(args, key)
        return load_example(), columns, "the example dataset (12 teams, two conditions)"
    if args.lines is None:
        raise ValueError("LINES.csv: give a file of coded lines, or --example")
    columns = {"units": _split(args.units), "conversations": _split(args.conversations),
               "codes": _split(args.codes), "groups": args.groups, "time": args.time}
    for key in ("units", "conversations", "codes", "groups"):
        if not columns[key]:
            raise ValueError(f"--{key} is needed with a file of lines")
    path = Path(args.lines)
    if not path.is_file():
        raise ValueError(f"LINES.csv: no file {str(path)!r}")
    return pd.read_csv(path), columns, str(path)


def _window(text: str) -> int | None:
    if text.lower() in ("all", "none"):
        return None
    try:
        window = int(text)
    except ValueError:
        raise ValueError(f"--window must be a positive integer or 'all', got {text!r}") from None
    if window < 1:
        raise ValueError(f"--window must be a positive integer or 'all', got {window}")
    return window


def _check_table(lines: Any, columns: dict[str, Any]) -> None:
    if len(lines) == 0:
        raise ValueError("LINES.csv: the table is empty")
    for key in ("units", "conversations", "codes"):
        for column in columns[key]:
            if column not in lines.columns:
                raise ValueError(f"--{key}: no column {column!r} in the lines "
                                 f"(columns: {', '.join(map(str, lines.columns))})")
    for key in ("groups", "time"):
        if columns[key] is not None and columns[key] not in lines.columns:
            raise ValueError(f"--{key}: no column {columns[key]!r} in the lines")
    for column in columns["codes"]:
        if lines[column].dtype.kind not in "biuf":
            raise ValueError(f"--codes: column {column!r} is not numeric "
                             f"(e.g. {lines[column].iloc[0]!r})")


def _groups_per_unit(lines: Any, units: list[str], group: str) -> Any:
    """One group per unit, refusing a unit that appears in both groups."""
    pairs = lines[units].assign(__group__=lines[group]).drop_duplicates()
    repeated = pairs.duplicated(subset=units, keep=False)
    if repeated.any():
        unit = tuple(pairs.loc[repeated, units].iloc[0])
        raise ValueError(f"--groups: unit {unit if len(unit) > 1 else unit[0]!r} has lines in "
                         f"more than one group of column {group!r}")
    found = list(dict.fromkeys(pairs["__group__"]))
    if len(found) < 2:
        raise ValueError(f"--groups: column {group!r} must name at least two groups, got "
                         f"{len(found)}: " + ", ".join(repr(g) for g in found[:6]))
    return pairs.set_index(units)["__group__"]


def _cell(statistic: str, value: Any) -> str:
    if isinstance(value, str) or not hasattr(value, "__float__"):
        return str(value)
    if statistic in ("n1", "n2"):
        return f"{int(value)}"
    if "pvalue" in statistic:
        return f"{float(value):.3g}"
    return f"{round(float(value), 4) + 0.0:.4f}"  # + 0.0: no "-0.0000" for rounding noise


def _table_text(table: Any) -> str:
    """The comparison with one row per statistic and one column per axis."""
    rows = [["", *map(str, table.index)]]
    rows += [[column, *(_cell(column, v) for v in table[column])] for column in table.columns]
    widths = [max(len(row[k]) for row in rows) for k in range(len(rows[0]))]
    return "\n".join("  " + row[0].ljust(widths[0]) + "".join(
        cell.rjust(width + 3) for cell, width in zip(row[1:], widths[1:])) for row in rows)


def analyse(args: argparse.Namespace, out: Any = print) -> int:
    from norv._networks import unit_networks
    from norv.analysis import compare_groups, project

    lines, columns, source = _settings(args)
    window = _window(args.window)
    if args.dims < 2:
        raise ValueError(f"--dims must be at least 2 (the pictures show two axes), got {args.dims}")
    _check_table(lines, columns)
    units, group = list(columns["units"]), columns["groups"]
    unit_groups = _groups_per_unit(lines, units, group)
    time, by_time = columns["time"], None
    if time is not None and time not in units and time in columns["conversations"]:
        # Every time step is then a conversation of its own, so no window
        # crosses steps: a unit's network is the sum of its networks per
        # step (counts, exactly), and the lines are read once for both.
        by_time = unit_networks(lines, units=[*units, time],
                                conversations=columns["conversations"], codes=columns["codes"],
                                window=window)
        networks = by_time.groupby(level=units, sort=True).sum()
    else:
        networks = unit_networks(lines, units=units, conversations=columns["conversations"],
                                 codes=columns["codes"], window=window)
    labels = unit_groups.reindex(networks.index).to_numpy()
    if len(set(labels.tolist())) > 2:
        return _analyse_groups(args, lines, columns, source, window, networks, labels, out)
    projection = project(networks, groups=labels, dims=args.dims)
    table = compare_groups(projection, permutations=args.permutations, rng=args.seed)

    folder = Path(args.out)
    folder.mkdir(parents=True, exist_ok=True)
    table.to_csv(folder / TABLE)
    first, second = projection.group_names or ("", "")
    out(f"norv analyse: {source}")
    out(f"  {len(lines):,} lines, {len(networks)} units ({int((labels == first).sum())} {first}, "
        f"{int((labels == second).sum())} {second}), {len(columns['codes'])} codes, "
        f"window {'all' if window is None else window}")
    out("  axes: " + ", ".join(f"{name} ({share:.1%} of the variance)"
                               for name, share in projection.explained.items()))
    out(f"\nGroup comparison per axis ({first} against {second}):")
    out(_table_text(table))
    for note in table.attrs.get("notes", []):
        out(f"  note: {note}")
    out(f"\n(group_axis runs from the {first} mean network to the {second} one; "
        "effect_r > 0: group1 lies lower)")

    written = [folder / TABLE]
    if importlib.util.find_spec("matplotlib") is None:
        out('\nno figures: matplotlib is missing (pip install "norv[plot]")')
    else:
        written += _figures(folder, projection, networks, labels, lines, columns, window,
                            by_time)
    out(f"\nWrote to {folder.resolve()}/:")
    for path in written:
        out(f"  {path.name}")
    return 0


PAIRS = "pairwise.csv"


def _analyse_groups(args: argparse.Namespace, lines: Any, columns: dict[str, Any], source: str,
                    window: int | None, networks: Any, labels: Any, out: Any) -> int:
    """More than two groups: the omnibus table per axis and the pairs, on principal axes."""
    import numpy as np

    from norv._pairwise import pairwise_groups
    from norv.analysis import compare_groups, project

    # Principal axes, fitted without the labels, so every axis can carry a test.
    projection = project(networks, dims=args.dims)
    table = compare_groups(projection, labels, permutations=args.permutations, rng=args.seed)
    pairs = pairwise_groups(projection.points, groups=labels)
    folder = Path(args.out)
    folder.mkdir(parents=True, exist_ok=True)
    table.to_csv(folder / TABLE)
    pairs.to_csv(folder / PAIRS, index=False)
    names, counts = np.unique(labels.astype(str), return_counts=True)
    out(f"norv analyse: {source}")
    out(f"  {len(lines):,} lines, {len(networks)} units ("
        + ", ".join(f"{count} {name}" for name, count in zip(names, counts))
        + f"), {len(columns['codes'])} codes, window {'all' if window is None else window}")
    out("  axes (principal, fitted without the groups): " + ", ".join(
        f"{name} ({share:.1%} of the variance)" for name, share in projection.explained.items()))
    out(f"\nDo the {len(names)} groups differ? Per axis (Welch's ANOVA, Kruskal-Wallis):")
    out(_table_text(table.drop(columns=["k", "n"])))
    for note in table.attrs.get("notes", []):
        out(f"  note: {note}")
    written = [folder / TABLE, folder / PAIRS]
    if importlib.util.find_spec("matplotlib") is None:
        out('\nno figures: matplotlib is missing (pip install "norv[plot]")')
    else:
        from matplotlib.figure import Figure

        from norv.plotting import plot_points
        ax = plot_points(projection.points, labels,
                         ax=Figure(figsize=(8.6, 5.4), layout="constrained").add_subplot())
        ax.figure.savefig(folder / "points.png", dpi=120)
        written.append(folder / "points.png")
    out(f"\nEvery pair of groups, Holm-adjusted within each axis: {PAIRS}")
    out(f"Wrote to {folder.resolve()}/:")
    for path in written:
        out(f"  {path.name}")
    return 0


def _figures(folder: Path, projection: Any, networks: Any, labels: Any, lines: Any,
             columns: dict[str, Any], window: int | None, by_time: Any = None) -> list[Path]:
    import numpy as np
    import pandas as pd
    from matplotlib.figure import Figure

    from norv._networks import unit_networks
    from norv.analysis import group_trajectories, mean_networks
    from norv.plotting import plot_network, plot_network_difference, plot_points, plot_trajectories

    first, second = projection.group_names
    written = []
    # The figures are drawn on Axes of detached Figures: the command keeps no pyplot state.
    ax = plot_points(projection, ax=Figure(figsize=(8.6, 5.4), layout="constrained").add_subplot())
    ax.figure.savefig(folder / "points.png", dpi=120)
    written.append(folder / "points.png")

    means = mean_networks(networks, labels)
    largest = float(means.abs().to_numpy().max())
    figure = Figure(figsize=(10.5, 4.8), layout="constrained")
    for ax, name, color in zip(figure.subplots(1, 2), (first, second), ("tab:blue", "tab:orange")):
        plot_network(means.loc[name], color=color, max_weight=largest, ax=ax,
                     title=f"{name}: mean network")
    figure.savefig(folder / "mean_networks.png", dpi=120)
    written.append(folder / "mean_networks.png")

    ax = plot_network_difference(means.loc[first], means.loc[second], names=(first, second),
                                 title=f"Mean networks: {first} − {second}",
                                 ax=Figure(figsize=(6.6, 5.0), layout="constrained").add_subplot())
    ax.figure.savefig(folder / "network_difference.png", dpi=120)
    written.append(folder / "network_difference.png")

    time = columns["time"]
    if time is not None:
        units = list(columns["units"])
        if by_time is None:
            by_time = unit_networks(lines, units=[*units, time] if time not in units else units,
                                    conversations=columns["conversations"],
                                    codes=columns["codes"], window=window)
        # Each row's group is its unit's (looked up by index, not tuple by tuple).
        group_of = pd.Series(np.asarray(labels, dtype=object), index=networks.index)
        steps = group_trajectories(projection, by_time, time=time,
                                   groups=group_of.reindex(by_time.index.droplevel(time))
                                   .to_numpy())
        steps.index = steps.index.set_names([columns["groups"], time])
        ax = plot_trajectories(steps, space=projection,
                               ax=Figure(figsize=(7.2, 5.6), layout="constrained").add_subplot())
        ax.set_title(f"Running group means over {time}")
        ax.figure.savefig(folder / "trajectories.png", dpi=120)
        written.append(folder / "trajectories.png")
    return written


def main(argv: Sequence[str] | None = None) -> int:
    parser = _parser()
    args = parser.parse_args(argv)
    try:
        return analyse(args)
    except (ValueError, ImportError) as error:
        parser.exit(2, f"python -m norv {args.command}: error: {error}\n")
    return 2
