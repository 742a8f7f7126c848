"""python -m norv analyse: the example end to end, a file of lines, and the
mistakes a user makes named on stderr with exit status 2."""
import importlib.util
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


def test_three_groups_give_the_omnibus_table_and_the_pairs(lines_csv, tmp_path, capsys):
    lines, _ = lines_csv
    teams = sorted(lines["team"].unique())
    path = write(tmp_path, lines.assign(arm=lines["team"].map(
        {team: f"arm{k % 3}" for k, team in enumerate(teams)})))
    status, out, err = run([path, "--units", "speaker", "--conversations", "team", "session",
                            "--codes", CODES, "--groups", "arm", "--permutations", "99",
                            "--seed", "1", "--out", tmp_path / "o"], capsys)
    assert status == 0, err
    assert "Do the 3 groups differ?" in out and "whole-network test" in out
    table = pd.read_csv(tmp_path / "o" / "comparison.csv", index_col="axis")
    assert list(table.index) == ["PC1", "PC2"]
    assert (table["test"] == "fixed axis").all() and table["pvalue_H"].between(0, 1).all()
    pairs = pd.read_csv(tmp_path / "o" / "pairwise.csv")
    assert len(pairs) == 2 * 3
    assert set(zip(pairs["group1"], pairs["group2"])) == {("arm0", "arm1"), ("arm0", "arm2"),
                                                          ("arm1", "arm2")}
    assert (pairs["pvalue_t_adj"] >= pairs["pvalue_t"]).all()
    if importlib.util.find_spec("matplotlib") is not None:
        import matplotlib.pyplot as plt
        assert plt.get_fignums() == []     # drawn on its own Figure, none left to pyplot


def write(tmp_path, frame):
    path = tmp_path / "bad.csv"
    frame.to_csv(path, index=False)
    return path


@pytest.mark.parametrize("change, extra, message", [
    (None, ["--codes", "Data,Claim,Nope"], "--codes: no column 'Nope'"),
    (None, ["--units", "pupil"], "--units: no column 'pupil'"),
    (lambda f: f.assign(Claim=f["Claim"].map({0: "no", 1: "yes"})), [],
     "--codes: column 'Claim' is not numeric"),
    (lambda f: f.iloc[:0], [], "the table is empty"),
    (lambda f: f.assign(arm="coached"), [],
     "--groups: column 'arm' must name at least two groups, got 1"),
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
