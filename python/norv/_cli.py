"""The command line: ``python -m norv analyse``.

Coded lines in, the groups compared on the projected unit networks out: a
table on the terminal and in comparison.csv, and four figures. The command
goes through the package's public functions; :func:`_calls` is the one place
where flags become their arguments.
"""
from __future__ import annotations

import argparse
import contextlib
import importlib.util
import os
import shutil
import sys
import tempfile
import time
import warnings
from collections.abc import Callable, Iterator, Sequence
from pathlib import Path
from typing import Any

FIGURES = ("points.png", "mean_networks.png", "network_difference.png", "trajectories.png")
TABLE = "comparison.csv"
PAIRS = "pairwise.csv"  # with more than two groups
REPORT = "report.html"  # with --report
# Written into every output folder, naming the files of the run: the next
# run may replace those (and removes those it does not write again).
MARKER = ".norv-output"
# Steps announced on a terminal: about a second or more of work.
LONG_LINES = 1_000_000
LONG_PERMUTATION_WORK = 20_000_000  # permutations × units × axes


def _parser() -> argparse.ArgumentParser:
    import norv

    parser = argparse.ArgumentParser(prog="python -m norv",
                                     description="norv: coded discourse data as networks.")
    parser.add_argument("--version", action="version", version=f"norv {norv.__version__}")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    analyse = commands.add_parser(
        "analyse", help="compare groups' unit networks and draw them",
        description="Builds each unit's network from coded lines (connections within a "
                    "moving window of lines of the same conversation), projects the networks "
                    "onto an axis between the groups and the principal axes of the rest, "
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
    analyse.add_argument("--order", nargs="+", metavar="COLUMN",
                         help="the column(s) ordering the lines within a conversation "
                              "(default: the file's row order)")
    analyse.add_argument("--sep", metavar="CHAR",
                         help="the separator of a text file (default: sniffed)")
    analyse.add_argument("--encoding", metavar="NAME",
                         help="the encoding of a text file (default: sniffed, UTF-8 or "
                              "Windows-1252)")
    analyse.add_argument("--sheet", metavar="NAME",
                         help="the sheet of an .xlsx workbook (default: the first)")
    analyse.add_argument("--long", metavar="CODE_COLUMN",
                         help="the file has one row per coded segment, with its code in this "
                              "column (with --line-id)")
    analyse.add_argument("--line-id", metavar="COLUMN",
                         help="with --long: the column naming each segment's line")
    analyse.add_argument("--compare", nargs=2, metavar=("GROUP_A", "GROUP_B"),
                         help="compare only the units of these two groups; every line still "
                              "counts as context")
    analyse.add_argument("--min-lines", type=int, default=1, metavar="N",
                         help="leave out units with fewer lines (their lines stay context) "
                              "and print the units kept and dropped")
    analyse.add_argument("--nan-as-zero", action="store_true",
                         help="read an empty code cell as an absent code (default: refuse it)")
    analyse.add_argument("--groups", metavar="COLUMN",
                         help="the column naming each unit's group")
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
                         help="folder for comparison.csv and the figures (default norv-output); "
                              "earlier results there are replaced only if norv wrote them")
    analyse.add_argument("--report", action="store_true",
                         help="also write report.html, an interactive page of the points and "
                              "networks that opens offline (needs plotly: norv[report])")
    analyse.add_argument("--force", action="store_true",
                         help="replace a comparison.csv or figure in --out that norv did not "
                              "write (never the input)")
    analyse.add_argument("-q", "--quiet", action="store_true",
                         help="print nothing but errors")
    return parser


class _Report:
    """The command's output: the report on stdout (unless --quiet), and
    progress on stderr for long steps when stderr is a terminal. A reader
    that stops early (``| head``) ends the report, not the work."""

    def __init__(self, quiet: bool) -> None:
        self.quiet = quiet
        self.closed = False
        self.live = not quiet and sys.stderr.isatty()

    def __call__(self, text: str = "") -> None:
        if self.quiet or self.closed:
            return
        try:
            print(text, flush=True)
        except BrokenPipeError:
            self.closed = True
            # Python flushes stdout again at exit; point it at nothing.
            os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())

    def step(self, text: str, long: bool, work: Callable[[], Any]) -> Any:
        if not (self.live and long):
            return work()
        print(f"norv: {text} ...", end="", file=sys.stderr, flush=True)
        started = time.perf_counter()
        result = work()
        print(f" {time.perf_counter() - started:.1f} s", file=sys.stderr, flush=True)
        return result


def _split(columns: Sequence[str] | None) -> list[str]:
    # "--codes A,B C" and "--codes A B C" both work.
    return [c.strip() for item in columns or [] for c in item.split(",") if c.strip()]


def _source(args: argparse.Namespace) -> tuple[Any, dict[str, Any], str, Path | None]:
    """The lines, the column roles, a description and the input file (if any)."""
    import pandas as pd

    from norv import EXAMPLE_COLUMNS, load_example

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
        return load_example(), columns, "the example dataset (12 teams, two conditions)", None
    if args.lines is None:
        raise ValueError("LINES.csv: give a file of coded lines, or --example")
    columns = {"units": _split(args.units), "conversations": _split(args.conversations),
               "codes": _split(args.codes), "groups": args.groups, "time": args.time}
    for key in ("units", "conversations", "codes", "groups"):
        if not columns[key] and not (key == "codes" and args.long):
            raise ValueError(f"--{key} is needed with a file of lines")
    path = Path(args.lines)
    if not path.is_file():
        raise ValueError(f"LINES.csv: no file {str(path)!r}")
    return None, columns, str(path), path


def _window(text: str) -> int | str:
    if text.lower() in ("all", "none"):
        return "all"
    try:
        window = int(text)
    except ValueError:
        raise ValueError(f"--window must be a positive integer or 'all', got {text!r}") from None
    if window < 1:
        raise ValueError(f"--window must be a positive integer or 'all', got {window}")
    return window


def _output_plan(folder: Path, force: bool, source: Path | None) -> tuple[bool, set[str]]:
    """Checks --out before any work: whether it exists, and the names an
    earlier run of norv wrote there (its marker)."""
    if folder.exists() and not folder.is_dir():
        raise ValueError(f"--out: {folder} is a file, not a folder")
    existing = folder
    while not existing.exists():
        existing = existing.parent
    if not existing.is_dir():
        raise ValueError(f"--out: {folder} would be inside {existing}, which is a file")
    # The results are made in a folder beside --out, then moved into it.
    beside = existing if existing != folder else folder.parent
    for place in {existing, beside}:
        if not os.access(place, os.W_OK | os.X_OK):
            raise ValueError(f"--out: cannot write in {place}")
    if not folder.is_dir():
        return False, set()
    marker = folder / MARKER
    # Only names the command writes: a marker is no licence to delete others.
    ours = set(marker.read_text().split()) & {TABLE, PAIRS, *FIGURES, REPORT} \
        if marker.is_file() else set()
    for name in (TABLE, PAIRS, *FIGURES, REPORT):
        target = folder / name
        if source is not None and target.exists() and target.samefile(source):
            raise ValueError(f"--out: {target} is the input; norv never overwrites its input, "
                             "choose another --out")
        if target.exists() and name not in ours and not force:
            raise ValueError(f"--out: {target} was not written by norv; choose another --out "
                             "or pass --force to replace it")
    return True, ours


def _read_lines(path: Path, args: argparse.Namespace, columns: dict[str, Any]) -> Any:
    """The table through norv.read_lines (--sep, --encoding, --sheet; rows
    indexed by their line in the file, so that every message of the package
    naming a line names the file's own), widened by norv.from_long with
    --long (whose new code columns serve when --codes is not given)."""
    import norv

    lines = norv.read_lines(path, sep=args.sep, encoding=args.encoding, sheet=args.sheet)
    if args.long is None:
        if args.line_id is not None:
            raise ValueError("--line-id goes with --long CODE_COLUMN")
        return lines
    if args.line_id is None:
        raise ValueError("--long needs --line-id COLUMN, the column naming each segment's line")
    wide = norv.from_long(lines, line=args.line_id, code=args.long)
    if not columns["codes"]:
        columns["codes"] = [c for c in wide.columns if c not in lines.columns]
    return wide


def _check_table(lines: Any, columns: dict[str, Any], nan_as_zero: bool) -> None:
    import numpy as np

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
    if nan_as_zero:
        return
    # The package checks every cell (and reads words such as yes/no); an
    # empty cell of a numeric column is named here with the command's flag.
    for column in columns["codes"]:
        cells = lines[column]
        if cells.dtype.kind == "f" and cells.isna().any():
            line = lines.index[int(np.argmax(cells.isna().to_numpy()))]
            raise ValueError(f"--codes: column {column!r} has no value on line {line}; "
                             "pass --nan-as-zero to read an empty cell as an absent code")


def _groups_per_unit(lines: Any, units: list[str], group: str) -> Any:
    """One group per unit, refusing a unit that appears in more than one."""
    pairs = lines[units].assign(__group__=lines[group]).drop_duplicates()
    repeated = pairs.duplicated(subset=units, keep=False)
    if repeated.any():
        unit = tuple(pairs.loc[repeated, units].iloc[0])
        raise ValueError(f"--groups: unit {unit if len(unit) > 1 else unit[0]!r} has lines in "
                         f"more than one group of column {group!r}")
    return pairs.set_index(units)["__group__"]


def _calls(args: argparse.Namespace, columns: dict[str, Any]) -> dict[str, dict[str, Any]]:
    """The one place where flags become the package's arguments, per call."""
    return {
        "unit_networks": {"units": list(columns["units"]),
                          "conversations": list(columns["conversations"]),
                          "codes": list(columns["codes"]), "window": _window(args.window),
                          "nan_as_zero": args.nan_as_zero, "order": _split(args.order) or None},
        "project": {"dims": args.dims},
        "compare_groups": {"permutations": args.permutations, "rng": args.seed},
    }


# The package names the argument first in its errors: the flag it came from.
FLAGS = {"window": "--window", "nan_as_zero": "--nan-as-zero", "dims": "--dims",
         "order": "--order", "min_lines": "--min-lines",
         "permutations": "--permutations", "rng": "--seed"}


@contextlib.contextmanager
def _flag_named(group: str) -> Iterator[None]:
    try:
        yield
    except ValueError as error:
        name = str(error).split(" ", 1)[0]
        flag = f"--groups (column {group!r})" if name == "groups" else FLAGS.get(name)
        if flag is None:
            raise
        raise ValueError(f"{flag}: {error}") from None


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


def analyse(args: argparse.Namespace, out: Callable[[str], None] | None = None) -> int:
    import norv

    report = _Report(args.quiet)
    say = out if out is not None else report
    lines, columns, source, path = _source(args)
    calls = _calls(args, columns)
    if args.dims < 2:
        raise ValueError(f"--dims must be at least 2 (the pictures show two axes), got {args.dims}")
    folder = Path(os.path.abspath(args.out))  # ".." resolved: the staging folder goes beside it
    existed, earlier = _output_plan(folder, args.force, path)
    if args.report and importlib.util.find_spec("plotly") is None:
        raise ImportError('--report needs plotly: pip install "norv[report]"')

    if lines is None:
        lines = _read_lines(path, args, columns)
        calls = _calls(args, columns)
    _check_table(lines, columns, args.nan_as_zero)
    units, group = calls["unit_networks"]["units"], columns["groups"]
    unit_groups = _groups_per_unit(lines, units, group)
    time_column, by_time = columns["time"], None
    long_read = len(lines) >= LONG_LINES
    with _flag_named(group):
        if (time_column is not None and time_column not in units
                and time_column in calls["unit_networks"]["conversations"]):
            # Every time step is then a conversation of its own, so no window
            # crosses steps: a unit's network is the sum of its networks per
            # step (counts, exactly), and the lines are read once for both.
            by_time, step_counts = report.step(
                f"unit networks from {len(lines):,} lines", long_read,
                lambda: norv.unit_networks(lines, **{**calls["unit_networks"],
                                                     "units": [*units, time_column]},
                                           return_line_counts=True))
            networks = by_time.groupby(level=units, sort=True).sum()
            counts = step_counts.groupby(level=units, sort=True).sum()
        else:
            networks, counts = report.step(
                f"unit networks from {len(lines):,} lines", long_read,
                lambda: norv.unit_networks(lines, **calls["unit_networks"],
                                           return_line_counts=True))
    networks, dropped = _focus(networks, counts, unit_groups, group, args)
    labels = unit_groups.reindex(networks.index).to_numpy()
    if by_time is not None:
        by_time = by_time.loc[by_time.index.droplevel(time_column).isin(networks.index)]
    with _flag_named(group), warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", norv.SmallUnitsWarning)
        projection = norv.project(networks, groups=labels, line_counts=counts,
                                  **calls["project"])
        permutation_work = args.permutations * len(networks) * args.dims
        table = report.step(f"{args.permutations:,} permutations",
                            permutation_work >= LONG_PERMUTATION_WORK,
                            lambda: norv.compare_groups(projection, **calls["compare_groups"]))

    names = list(projection.group_names or ("", ""))
    window = calls["unit_networks"]["window"]
    say(f"norv analyse: {source}")
    if dropped is not None:
        say(f"  --min-lines {args.min_lines}: {len(networks)} units kept, {len(dropped)} dropped"
            + (": " + ", ".join(map(str, dropped[:20])) + (", ..." if len(dropped) > 20 else "")
               if len(dropped) else ""))
    for warning in caught:
        if issubclass(warning.category, norv.SmallUnitsWarning):
            # The command's words for it: the flag, not the keyword.
            from norv._projection import SMALL_UNIT_LINES
            note = str(warning.message).split(". To drop them")[0].removeprefix("project: ")
            say(f"  note: {note}" + (f"; --min-lines {SMALL_UNIT_LINES} leaves out the "
                                     "small ones" if "lines" in note else ""))
        else:
            warnings.warn_explicit(warning.message, warning.category, warning.filename,
                                   warning.lineno)
    say(f"  {len(lines):,} lines, {len(networks)} units ("
        + ", ".join(f"{int((labels == name).sum())} {name}" for name in names)
        + f"), {len(columns['codes'])} codes, window {window}")
    say("  axes: " + ", ".join(f"{name} ({share:.1%} of the variance)"
                               for name, share in projection.explained.items()))
    first, second = names[0], names[-1]
    pairs = None
    if len(names) > 2:
        say(f"\nDo the {len(names)} groups differ? Per axis (Welch's ANOVA, Kruskal-Wallis):")
        say(_table_text(table.drop(columns=["k", "n"])))
        for note in table.attrs.get("notes", []):
            say(f"  note: {note}")
        # The pairs on principal axes fitted without the groups, where each
        # axis can carry a test (on the group axes above it cannot).
        with warnings.catch_warnings():
            # The same units: project has warned of the small ones above.
            warnings.simplefilter("ignore", norv.SmallUnitsWarning)
            blind = norv.project(networks, **calls["project"])
        pairs = norv.pairwise_groups(blind.points, groups=labels)
        say(f"\nEvery pair of groups on principal axes fitted without them, Holm-adjusted "
            f"within each axis: {PAIRS}")
    else:
        say(f"\nGroup comparison per axis ({first} against {second}):")
        say(_table_text(table))
        for note in table.attrs.get("notes", []):
            say(f"  note: {note}")
        say(f"\n(group_axis runs from the {first} mean network to the {second} one; "
            "effect_r > 0: group1 lies lower)")

    # Everything is made in a folder beside --out and moved into it at the
    # end: a failed run leaves --out as it was.
    parent = folder.parent
    parent.mkdir(parents=True, exist_ok=True)
    staging = Path(tempfile.mkdtemp(prefix=f".{folder.name}.", suffix=".partial", dir=parent))
    try:
        table.to_csv(staging / TABLE)
        written = [TABLE]
        if pairs is not None:
            pairs.to_csv(staging / PAIRS, index=False)
            written.append(PAIRS)
        if importlib.util.find_spec("matplotlib") is None:
            say('\nno figures: matplotlib is missing (pip install "norv[plot]")')
        else:
            written += _figures(staging, projection, networks, labels, lines, columns, calls,
                                by_time)
        if args.report:
            norv.report(projection, staging / REPORT, networks=networks, comparison=table,
                        title=f"norv analyse: {source}")
            written.append(REPORT)
        (staging / MARKER).write_text("\n".join(written) + "\n")
        stale = sorted(name for name in {*FIGURES, PAIRS, REPORT}
                       if name not in written and (folder / name).exists()
                       and (name in earlier or args.force))
        _publish(staging, folder, existed, [*written, MARKER], stale)
    finally:
        shutil.rmtree(staging, ignore_errors=True)
    say(f"\nWrote to {folder}/:")
    for name in written:
        say(f"  {name}")
    for name in stale:
        say(f"  (removed {name} of an earlier run)")
    return 0


def _focus(networks: Any, counts: Any, unit_groups: Any, group: str,
           args: argparse.Namespace) -> tuple[Any, Any]:
    """The units compared: those with at least --min-lines lines (`counts`
    per unit; and the units left out), of the two --compare groups; every
    line stayed context."""
    import numpy as np

    dropped = None
    if args.min_lines != 1:
        if args.min_lines < 1:
            raise ValueError(f"--min-lines must be at least 1, got {args.min_lines}")
        counts = counts.reindex(networks.index)
        keep = (counts >= args.min_lines).to_numpy()
        if not keep.any():
            raise ValueError(f"--min-lines {args.min_lines} leaves no unit: the largest has "
                             f"{int(counts.max())} lines")
        dropped, networks = list(networks.index[~keep]), networks.loc[keep]
    if args.compare is not None:
        names = np.array([str(g) for g in unit_groups.reindex(networks.index)], dtype=object)
        for wanted in args.compare:
            if wanted not in set(names):
                raise ValueError(f"--compare: no group {wanted!r} in column {group!r} (groups: "
                                 + ", ".join(map(repr, sorted(set(names)))) + ")")
        if args.compare[0] == args.compare[1]:
            raise ValueError(f"--compare: name two different groups, got {args.compare[0]!r} "
                             "twice")
        networks = networks.loc[np.isin(names, list(args.compare))]
    return networks, dropped


def _publish(staging: Path, folder: Path, existed: bool, names: list[str],
             stale: list[str]) -> None:
    if not existed:
        os.rename(staging, folder)  # one step: the folder appears complete
        return
    for name in names:
        os.replace(staging / name, folder / name)
    for name in stale:
        (folder / name).unlink(missing_ok=True)


def _figures(folder: Path, projection: Any, networks: Any, labels: Any, lines: Any,
             columns: dict[str, Any], calls: dict[str, dict[str, Any]],
             by_time: Any = None) -> list[str]:
    import numpy as np
    import pandas as pd
    from matplotlib.figure import Figure

    import norv

    names = list(projection.group_names)
    first, second = names[0], names[-1]
    written = []
    # The figures are drawn on Axes of detached Figures: the command keeps no pyplot state.
    ax = norv.plot_points(projection,
                          ax=Figure(figsize=(8.6, 5.4), layout="constrained").add_subplot())
    ax.figure.savefig(folder / "points.png", dpi=120)
    written.append("points.png")

    means = norv.mean_networks(networks, labels)
    largest = float(means.abs().to_numpy().max())
    figure = Figure(figsize=(10.5, 4.8), layout="constrained")
    for ax, name, color in zip(figure.subplots(1, 2), (first, second), ("tab:blue", "tab:orange")):
        norv.plot_network(means.loc[name], color=color, max_weight=largest, ax=ax,
                          title=f"{name}: mean network")
    figure.savefig(folder / "mean_networks.png", dpi=120)
    written.append("mean_networks.png")

    ax = norv.plot_network_difference(
        means.loc[first], means.loc[second], names=(first, second),
        title=f"Mean networks: {first} − {second}",
        ax=Figure(figsize=(6.6, 5.0), layout="constrained").add_subplot())
    ax.figure.savefig(folder / "network_difference.png", dpi=120)
    written.append("network_difference.png")

    time_column = columns["time"]
    if time_column is not None:
        units = calls["unit_networks"]["units"]
        if time_column in units:
            # Each unit lies at one time step already.
            by_time, step_groups = networks, list(labels)
        else:
            if by_time is None:
                by_time = norv.unit_networks(lines, **{**calls["unit_networks"],
                                                       "units": [*units, time_column]})
                by_time = by_time.loc[by_time.index.droplevel(time_column).isin(networks.index)]
            # Each row's group is its unit's (looked up by index, not tuple by tuple).
            group_of = pd.Series(np.asarray(labels, dtype=object), index=networks.index)
            step_groups = group_of.reindex(by_time.index.droplevel(time_column)).to_numpy()
        steps = norv.group_trajectories(projection, by_time, time=time_column,
                                        groups=step_groups)
        steps.index = steps.index.set_names([columns["groups"], time_column])
        ax = norv.plot_trajectories(
            steps, space=projection,
            ax=Figure(figsize=(7.2, 5.6), layout="constrained").add_subplot())
        ax.set_title(f"Running group means over {time_column}")
        ax.figure.savefig(folder / "trajectories.png", dpi=120)
        written.append("trajectories.png")
    return written


def main(argv: Sequence[str] | None = None) -> int:
    parser = _parser()
    args = parser.parse_args(argv)
    try:
        return analyse(args)
    except (ValueError, ImportError, OSError) as error:
        unchanged = f"\n(--out {args.out}: nothing was changed)" if args.out else ""
        parser.exit(2, f"python -m norv {args.command}: error: {error}{unchanged}\n")
    return 2
