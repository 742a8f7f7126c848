"""python -m norv analyse: the example end to end, a file of lines, and the
mistakes a user makes named on stderr with exit status 2."""
import importlib.util
import os
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest

import norv
from norv._cli import FIGURES, main

PNG = b"\x89PNG\r\n\x1a\n"
needs_matplotlib = pytest.mark.skipif(importlib.util.find_spec("matplotlib") is None,
                                      reason="matplotlib is not installed")


@needs_matplotlib
def test_example_prints_the_table_and_writes_the_figures(tmp_path):
    out = subprocess.run([sys.executable, "-m", "norv", "analyse", "--example"],
                         capture_output=True, text=True, cwd=tmp_path, timeout=300)
    assert out.returncode == 0, out.stderr
    assert out.stderr == ""
    folder = tmp_path / "norv-output"
    for needle in ("Group comparison per axis (coached against control)", "pvalue_t",
                   "group_axis", f"Wrote to {folder}"):
        assert needle in out.stdout
    table = pd.read_csv(folder / "comparison.csv", index_col="axis")
    assert list(table.index) == ["group_axis", "PC1"]
    # The group axis was fitted to the labels: its p-value is the refit one.
    assert np.isnan(table.loc["group_axis", "pvalue_t"])
    assert table.loc["group_axis", "perm_pvalue_t"] < 0.05
    assert "note: group_axis was fitted to these group labels" in out.stdout
    assert "note: the principal axes of a space rotated" in out.stdout
    for name in FIGURES:
        assert (folder / name).read_bytes()[:8] == PNG, name


@pytest.fixture
def lines_csv(tmp_path):
    lines = norv.load_example().rename(columns={"student": "speaker", "condition": "arm"})
    path = tmp_path / "lines.csv"
    lines.to_csv(path, index=False)
    return lines, path


CODES = "Data,Claim,Evidence,Question,Plan,Tool,Constraint,Reflection"


def run(args, capsys):
    try:
        status = main(["analyse", *map(str, args)])
    except SystemExit as stop:
        status = stop.code
    captured = capsys.readouterr()
    return status, captured.out, captured.err


def test_a_file_of_lines(lines_csv, tmp_path, capsys):
    _, path = lines_csv
    status, out, err = run([path, "--units", "speaker", "--conversations", "team", "session",
                            "--codes", CODES, "--groups", "arm", "--window", "3",
                            "--permutations", "99", "--seed", "1", "--out", tmp_path / "o"],
                           capsys)
    assert status == 0, err
    assert "48 units (24 coached, 24 control), 8 codes, window 3" in out
    table = pd.read_csv(tmp_path / "o" / "comparison.csv", index_col="axis")
    assert {"perm_pvalue_t", "perm_pvalue_u"} <= set(table.columns)
    assert 0.01 <= table.loc["group_axis", "perm_pvalue_t"] <= 1
    assert table.loc["PC1", ["t", "pvalue_t", "perm_pvalue_t"]].isna().all()
    assert table.loc["PC1", "test"] == "none (rotated)"
    # Without --time there is no trajectory picture.
    assert not (tmp_path / "o" / "trajectories.png").exists()


@needs_matplotlib
def test_time_steps_that_are_conversations_read_the_lines_once(lines_csv, tmp_path, capsys):
    # session is a conversation column: the networks are summed from the
    # per-session ones, and must be those read directly.
    _, path = lines_csv
    common = [path, "--units", "speaker", "--conversations", "team", "session", "--codes", CODES,
              "--groups", "arm", "--permutations", "99", "--seed", "1"]
    assert run([*common, "--out", tmp_path / "plain"], capsys)[0] == 0
    assert run([*common, "--time", "session", "--out", tmp_path / "timed"], capsys)[0] == 0
    plain = pd.read_csv(tmp_path / "plain" / "comparison.csv", index_col="axis")
    timed = pd.read_csv(tmp_path / "timed" / "comparison.csv", index_col="axis")
    pd.testing.assert_frame_equal(plain, timed)
    assert (tmp_path / "timed" / "trajectories.png").read_bytes()[:8] == PNG


def test_more_than_two_groups_are_the_package_s_to_judge(lines_csv, tmp_path, capsys):
    lines, _ = lines_csv
    path = write(tmp_path, lines.assign(arm="arm" + (lines["team"] % 3).astype(str)))
    status, out, err = run([path, "--units", "speaker", "--conversations", "team", "session",
                            "--codes", CODES, "--groups", "arm", "--permutations", "0",
                            "--out", tmp_path / "o"], capsys)
    assert status == 0, err
    assert "arm0" in out and "arm1" in out and "arm2" in out


def test_three_groups_give_the_omnibus_table_and_the_pairs(lines_csv, tmp_path, capsys):
    lines, _ = lines_csv
    path = write(tmp_path, lines.assign(arm="arm" + (lines["team"] % 3).astype(str)))
    status, out, err = run([path, "--units", "speaker", "--conversations", "team", "session",
                            "--codes", CODES, "--groups", "arm", "--permutations", "99",
                            "--seed", "1", "--out", tmp_path / "o"], capsys)
    assert status == 0, err
    assert "Do the 3 groups differ?" in out and "whole-network test" in out
    table = pd.read_csv(tmp_path / "o" / "comparison.csv", index_col="axis")
    assert list(table.index) == ["group_axis1", "group_axis2"]
    assert table["pvalue_F_welch"].isna().all()      # fitted to these groups: no p-values
    pairs = pd.read_csv(tmp_path / "o" / "pairwise.csv")
    assert list(pairs["axis"].unique()) == ["PC1", "PC2"] and len(pairs) == 2 * 3
    assert set(zip(pairs["group1"], pairs["group2"])) == {("arm0", "arm1"), ("arm0", "arm2"),
                                                          ("arm1", "arm2")}
    assert (pairs["test"] == "fixed axis").all()
    assert (pairs["pvalue_t_adj"] >= pairs["pvalue_t"]).all()
    # A later two-group run into the same folder removes the pairs it did not write.
    _, two = lines_csv
    assert run([two, "--units", "speaker", "--conversations", "team", "session", "--codes",
                CODES, "--groups", "arm", "--out", tmp_path / "o"], capsys)[0] == 0
    assert not (tmp_path / "o" / "pairwise.csv").exists()


def write(tmp_path, frame):
    path = tmp_path / "bad.csv"
    frame.to_csv(path, index=False)
    return path


@pytest.mark.parametrize("change, extra, message", [
    (None, ["--codes", "Data,Claim,Nope"], "--codes: no column 'Nope'"),
    (None, ["--units", "pupil"], "--units: no column 'pupil'"),
    (lambda f: f.assign(Claim=f["Claim"].map({0: "none", 1: "some"})), [],
     "codes column 'Claim' has the word"),
    (lambda f: f.iloc[:0], [], "the table is empty"),
    (lambda f: f.assign(arm="coached"), [], "--groups (column 'arm'): groups must name"),
    (lambda f: f.assign(arm=f["line"] % 2), [], "unit 'T01S2' has lines in more than one group"),
    (None, ["--window", "0"], "--window must be a positive integer"),
    (None, ["--dims", "1"], "--dims must be at least 2"),
])
def test_mistakes_are_named(lines_csv, tmp_path, capsys, change, extra, message):
    lines, path = lines_csv
    if change is not None:
        path = write(tmp_path, change(lines))
    args = [path, "--units", "speaker", "--conversations", "team", "session", "--codes", CODES,
            "--groups", "arm", "--out", tmp_path / "o", *extra]
    status, _, err = run(args, capsys)
    assert status == 2
    assert message in err
    assert "Traceback" not in err


def test_a_file_or_the_example_is_needed(capsys):
    status, _, err = run([], capsys)
    assert status == 2 and "give a file of coded lines, or --example" in err


# --- the reproducers of the command's rough edges

WEEKS = """who,week,talk,arm,A,B,C
u,1,1,x,1,0,0
v,1,1,x,0,1,0
u,1,1,x,1,1,0
v,1,1,x,0,1,1
u,2,2,y,1,0,1
v,2,2,y,0,1,1
u,2,2,y,1,1,0
v,2,2,y,1,0,1
"""
WEEKS_ARGS = ["--units", "who", "week", "--conversations", "talk", "--codes", "A", "B", "C",
              "--groups", "arm"]


@needs_matplotlib
def test_time_may_be_one_of_the_unit_columns(tmp_path, capsys):
    path = tmp_path / "weeks.csv"
    path.write_text(WEEKS)
    status, out, err = run([path, *WEEKS_ARGS, "--time", "week", "--out", tmp_path / "o"], capsys)
    assert status == 0, err
    assert "4 units (2 x, 2 y)" in out
    assert (tmp_path / "o" / "trajectories.png").read_bytes()[:8] == PNG


def test_window_all_in_python_as_on_the_command_line():
    lines = norv.load_example()
    kw = dict(units=["condition", "student"], conversations=["team", "session"],
              codes=norv.EXAMPLE_COLUMNS["codes"])
    pd.testing.assert_frame_equal(norv.unit_networks(lines, window="all", **kw),
                                  norv.unit_networks(lines, window=None, **kw))


# A blank line and a quoted cell over two lines before the bad cell: the
# line named is the file's own (1-based, the header line 1).
CELLS = ('who,talk,arm,A,B,C,note\nu,1,x,1,0,1,"two\nlines"\n\nv,1,x,0,1,1,\n'
         'w,1,y,{cell},1,1,\nz,1,y,1,1,0,\nu,1,x,1,1,0,\nv,1,x,1,0,1,\n')


@pytest.mark.parametrize("cell, message", [
    ("maybe", "codes column 'A' has the word 'maybe' on line 6"),
    ("", "--codes: column 'A' has no value on line 6; pass --nan-as-zero"),
    ("-2", "codes column 'A' has the negative value -2 on line 6"),
])
def test_a_bad_code_cell_is_quoted_with_its_line(tmp_path, capsys, cell, message):
    path = tmp_path / "cells.csv"
    path.write_text(CELLS.format(cell=cell))
    args = [path, "--units", "who", "--conversations", "talk", "--codes", "A", "B", "C",
            "--groups", "arm", "--out", tmp_path / "o"]
    status, _, err = run(args, capsys)
    assert status == 2 and message in err, err
    assert not (tmp_path / "o").exists()
    if cell == "":
        status, out, err = run([*args, "--nan-as-zero"], capsys)
        assert status == 0, err


def test_version_and_quiet(tmp_path, capsys):
    status, out, _ = run_top(["--version"], capsys)
    assert status == 0 and out.strip() == f"norv {norv.__version__}"
    status, out, err = run(example(tmp_path / "o", "--quiet"), capsys)
    assert status == 0 and out == "" and err == ""
    assert (tmp_path / "o" / "comparison.csv").is_file()


def run_top(args, capsys):
    try:
        status = main(list(args))
    except SystemExit as stop:
        status = stop.code
    captured = capsys.readouterr()
    return status, captured.out, captured.err


def test_progress_on_a_terminal_only(tmp_path, capsys, monkeypatch):
    import norv._cli as cli
    monkeypatch.setattr(cli, "LONG_LINES", 1)
    monkeypatch.setattr(cli, "LONG_PERMUTATION_WORK", 1)
    args = ["--example", "--permutations", "9", "--seed", "0"]
    status, _, err = run([*args, "--out", tmp_path / "a"], capsys)
    assert status == 0 and err == ""  # stderr is not a terminal here
    monkeypatch.setattr(sys.stderr, "isatty", lambda: True)
    status, out, err = run([*args, "--out", tmp_path / "b"], capsys)
    assert status == 0
    assert "norv: unit networks from 2,855 lines ..." in err and "norv: 9 permutations" in err
    assert "norv:" not in out
    status, _, err = run([*args, "--quiet", "--out", tmp_path / "c"], capsys)
    assert status == 0 and err == ""


def test_a_closed_pipe_ends_quietly(tmp_path):
    command = f"{sys.executable} -m norv analyse --example --permutations 0 --out o | head -3"
    out = subprocess.run(["bash", "-o", "pipefail", "-c", command], capture_output=True,
                         text=True, cwd=tmp_path, timeout=300)
    assert out.stdout.count("\n") == 3
    assert out.stderr == "" and out.returncode == 0
    assert (tmp_path / "o" / "comparison.csv").is_file()


# --- the output folder: never the input, never half written, earlier
# results replaced only where norv wrote them

def example(out, *extra):
    return ["--example", "--permutations", "0", "--out", out, *extra]


def test_the_input_is_never_overwritten(tmp_path, lines_csv, capsys, monkeypatch):
    lines, _ = lines_csv
    path = tmp_path / "comparison.csv"
    lines.to_csv(path, index=False)
    before = path.read_bytes()
    monkeypatch.chdir(tmp_path)
    for force in ([], ["--force"]):
        status, _, err = run([path, "--units", "speaker", "--conversations", "team", "session",
                              "--codes", CODES, "--groups", "arm", "--out", ".", *force], capsys)
        assert status == 2 and "is the input; norv never overwrites its input" in err
        assert path.read_bytes() == before


def test_earlier_results_are_replaced_only_in_norv_s_folder(tmp_path, capsys):
    foreign = tmp_path / "mine"
    foreign.mkdir()
    (foreign / "comparison.csv").write_text("my own table\n")
    status, _, err = run(example(foreign), capsys)
    assert status == 2 and "was not written by norv" in err and "--force" in err
    assert (foreign / "comparison.csv").read_text() == "my own table\n"
    status, _, err = run(example(foreign, "--force"), capsys)
    assert status == 0, err
    assert (foreign / "comparison.csv").read_text().startswith("axis,")
    # A folder norv wrote is replaced without --force; a file beside is kept.
    (foreign / "notes.txt").write_text("keep")
    status, _, err = run(example(foreign), capsys)
    assert status == 0, err
    assert (foreign / "notes.txt").read_text() == "keep"


@needs_matplotlib
def test_a_stale_figure_is_removed_and_reported(tmp_path, capsys):
    status, _, err = run(example(tmp_path / "o", "--time", "session"), capsys)
    assert status == 0 and (tmp_path / "o" / "trajectories.png").exists(), err
    status, out, err = run(example(tmp_path / "o", "--time", "team"), capsys)
    assert status == 0 and "(removed" not in out
    # The example's columns give --time by default: run on a file without it.
    lines = norv.load_example()
    path = tmp_path / "lines.csv"
    lines.to_csv(path, index=False)
    status, out, err = run([path, "--units", "condition", "student", "--conversations", "team",
                            "session", "--codes", *norv.EXAMPLE_COLUMNS["codes"], "--groups",
                            "condition", "--permutations", "0", "--out", tmp_path / "o"], capsys)
    assert status == 0, err
    assert "(removed trajectories.png of an earlier run)" in out
    assert not (tmp_path / "o" / "trajectories.png").exists()


@pytest.mark.parametrize("make, message", [
    (lambda p: p.write_text("x") and p, "is a file, not a folder"),
    (lambda p: p.write_text("x") and p / "below", "which is a file"),
])
def test_out_is_checked_before_any_work(tmp_path, capsys, make, message):
    out = make(tmp_path / "taken")
    bad = tmp_path / "bad.csv"
    bad.write_text("who,talk,arm,A\nu,1,x,no\n")  # would fail later, on the codes
    status, _, err = run([bad, "--units", "who", "--conversations", "talk", "--codes", "A",
                          "--groups", "arm", "--out", out], capsys)
    assert status == 2 and f"--out: " in err and message in err, err


@pytest.mark.skipif(os.geteuid() == 0, reason="root writes anywhere")
def test_out_that_cannot_be_written(tmp_path, capsys):
    locked = tmp_path / "locked"
    locked.mkdir(mode=0o500)
    status, _, err = run(example(locked / "o"), capsys)
    assert status == 2 and "--out: cannot write in" in err


@needs_matplotlib
def test_a_failed_run_leaves_the_folder_as_it_was(tmp_path, capsys, monkeypatch):
    status, _, _ = run(example(tmp_path / "o"), capsys)
    assert status == 0
    before = {p.name: p.read_bytes() for p in (tmp_path / "o").iterdir()}

    def broken(*args, **kwargs):
        raise ValueError("the figure failed")

    monkeypatch.setattr(norv, "plot_network_difference", broken)
    for out in (tmp_path / "o", tmp_path / "new"):
        status, _, err = run(example(out, "--seed", "3"), capsys)
        assert status == 2 and "the figure failed" in err and "nothing was changed" in err
    assert {p.name: p.read_bytes() for p in (tmp_path / "o").iterdir()} == before
    assert sorted(p.name for p in tmp_path.iterdir()) == ["o"]


# --- data as it arrives: read through norv.read_lines

def spreadsheet_export(lines, path, seed=0):
    """The example as a spreadsheet writes it: codes as x or blank, ';' and
    Windows-1252, rows shuffled with a turn column to put them back."""
    codes = CODES.split(",")
    export = lines.assign(**{c: np.where(lines[c] > 0, "x", "") for c in codes}, note="café",
                          turn=lines.groupby(["team", "session"]).cumcount())
    export = export.sample(frac=1.0, random_state=seed)
    path.write_bytes(export.to_csv(sep=";", index=False).encode("cp1252"))
    return path


ANALYSIS = ["--units", "speaker", "--conversations", "team", "session", "--groups", "arm",
            "--permutations", "0"]


def test_a_shuffled_spreadsheet_export_gives_the_sorted_file_s_comparison(lines_csv, tmp_path,
                                                                          capsys):
    lines, path = lines_csv
    status, _, err = run([path, *ANALYSIS, "--codes", CODES, "--out", tmp_path / "a"], capsys)
    assert status == 0, err
    export = spreadsheet_export(lines, tmp_path / "export.csv")
    for reading in ([], ["--sep", ";", "--encoding", "cp1252"]):
        status, out, err = run([export, *ANALYSIS, "--codes", CODES, "--order", "turn",
                                *reading, "--out", tmp_path / "b", "--force"], capsys)
        assert status == 0, err
        pd.testing.assert_frame_equal(pd.read_csv(tmp_path / "b" / "comparison.csv"),
                                      pd.read_csv(tmp_path / "a" / "comparison.csv"))
    with pytest.warns(UserWarning, match="comes back"):   # unsorted without --order
        status, _, err = run([export, *ANALYSIS, "--codes", CODES, "--out", tmp_path / "c"],
                             capsys)
    assert status == 0, err


def test_a_long_export_of_coded_segments(lines_csv, tmp_path, capsys):
    lines, _ = lines_csv
    codes = CODES.split(",")
    lines = lines.assign(line=np.arange(len(lines)))
    segments = lines.melt(id_vars=["line", "speaker", "team", "session", "arm"],
                          value_vars=codes, var_name="code")
    segments = segments[segments["value"] > 0].drop(columns="value").sort_values(
        "line", kind="stable")
    path = tmp_path / "segments.csv"
    segments.to_csv(path, index=False)
    status, out, err = run([path, *ANALYSIS, "--long", "code", "--line-id", "line",
                            "--out", tmp_path / "o"], capsys)
    assert status == 0, err
    assert "8 codes" in out
    status, _, err = run([path, *ANALYSIS, "--long", "code", "--out", tmp_path / "p"], capsys)
    assert status == 2 and "--long needs --line-id COLUMN" in err


def test_compare_two_of_three_groups_and_min_lines(lines_csv, tmp_path, capsys):
    lines, _ = lines_csv
    path = tmp_path / "three.csv"
    lines.assign(arm=np.array(["a", "b", "c"])[lines["team"].factorize()[0] % 3]).to_csv(
        path, index=False)
    status, out, err = run([path, *ANALYSIS, "--codes", CODES, "--compare", "a", "c",
                            "--out", tmp_path / "o"], capsys)
    assert status == 0, err
    assert "32 units (16 a, 16 c)" in out
    counts = lines.groupby("speaker").size()
    cut = int(counts.median()) + 1
    status, out, err = run([path, *ANALYSIS, "--codes", CODES, "--compare", "a", "c",
                            "--min-lines", cut, "--out", tmp_path / "p"], capsys)
    assert status == 0, err
    assert f"--min-lines {cut}: " in out and " dropped: " in out
    status, _, err = run([path, *ANALYSIS, "--codes", CODES, "--compare", "a", "z",
                          "--out", tmp_path / "q"], capsys)
    assert status == 2 and "--compare: no group 'z' in column 'arm'" in err


@pytest.mark.skipif(importlib.util.find_spec("plotly") is None, reason="plotly is not installed")
def test_report_is_written_with_the_results_and_removed_when_not_asked_again(tmp_path, capsys):
    status, out, err = run(example(tmp_path / "o", "--report"), capsys)
    assert status == 0, err
    page = (tmp_path / "o" / "report.html").read_text(encoding="utf-8")
    assert "<title>norv analyse: the example data" in page and '"pvalue_t"' not in page
    assert "report.html" in out and "pvalue_t</th>" in page
    status, out, err = run(example(tmp_path / "o"), capsys)
    assert status == 0 and "(removed report.html of an earlier run)" in out
    assert not (tmp_path / "o" / "report.html").exists()


def test_report_without_plotly_is_refused_before_any_work(tmp_path, capsys, monkeypatch):
    real = importlib.util.find_spec
    monkeypatch.setattr(importlib.util, "find_spec",
                        lambda name, *a: None if name == "plotly" else real(name, *a))
    status, _, err = run(example(tmp_path / "o", "--report"), capsys)
    assert status == 2 and 'pip install "norv[report]"' in err
    assert not (tmp_path / "o").exists()


@pytest.mark.parametrize("extra", [[], ["--time", "session"]])
def test_small_units_are_noted_and_min_lines_leaves_them_out(lines_csv, tmp_path, capsys, extra):
    lines, _ = lines_csv
    cut = lines["speaker"].isin(["T01S1", "T02S3"])
    lines = pd.concat([lines[~cut], lines[cut].groupby("speaker").head(3)]).sort_index()
    path = tmp_path / "small.csv"
    lines.to_csv(path, index=False)
    status, out, err = run([path, *ANALYSIS, "--codes", CODES, *extra, "--out", tmp_path / "o"],
                           capsys)
    assert status == 0 and err == "", err
    assert ("  note: 2 of the 48 units have fewer than 5 lines; normalised, each unit weighs as "
            "much as any other and can shape the axes; --min-lines 5 leaves out the small "
            "ones\n") in out
    status, out, err = run([path, *ANALYSIS, "--codes", CODES, *extra, "--min-lines", "5",
                            "--out", tmp_path / "p"], capsys)
    assert status == 0 and err == "", err
    assert "--min-lines 5: 46 units kept, 2 dropped" in out and "note: " not in out.split(
        "Group comparison")[0]
