"""read_lines against pandas.read_csv given the separator and encoding that
read_lines sniffs, and from_long against pandas' crosstab joined to the
table of lines."""
import atexit
import shutil
import tempfile
from pathlib import Path

import numpy as np
import pandas as pd

import norv
from harness import Case


def coded_table(n_lines, n_codes=10, seed=0):
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame(np.where(rng.random((n_lines, n_codes)) < 0.15, "x", ""),
                         columns=[f"Code {k}" for k in range(n_codes)])
    frame.insert(0, "speaker", np.char.add("Schüler ", rng.integers(0, 500, n_lines).astype(str)))
    frame.insert(1, "meeting", np.arange(n_lines) // 1000)
    frame.insert(2, "turn", np.arange(n_lines) % 1000)
    return frame


def segments_of(n_lines, n_codes=10, seed=0):
    rng = np.random.default_rng(seed)
    lines = pd.DataFrame({"line": np.arange(n_lines), "speaker": rng.integers(0, 500, n_lines),
                          "meeting": np.arange(n_lines) // 1000})
    n_segments = int(n_lines * 0.8)
    segments = pd.DataFrame({"line": rng.integers(0, n_lines, n_segments),
                             "code": np.char.add("Code ", rng.integers(0, n_codes, n_segments).astype(str))})
    return lines, segments


def crosstab_peer(segments, lines):
    table = pd.crosstab(segments["line"], segments["code"]).clip(upper=1)
    wide = lines.merge(table, left_on="line", right_index=True, how="left")
    return wide.fillna({c: 0 for c in table.columns}).astype({c: np.int64 for c in table.columns})


def cases():
    folder = Path(tempfile.mkdtemp(prefix="norv-bench-"))
    atexit.register(shutil.rmtree, folder, True)
    for n_lines in (10_000, 200_000):
        path = folder / f"lines-{n_lines}.csv"
        path.write_bytes(coded_table(n_lines).to_csv(sep=";", index=False).encode("cp1252"))
        yield Case("read_lines", f"{n_lines:,} lines, ';' cp1252",
                   lambda p=path: norv.read_lines(p),
                   lambda p=path: pd.read_csv(p, sep=";", encoding="cp1252"),
                   "pandas.read_csv with sep and encoding",
                   lambda ours, peer: pd.testing.assert_frame_equal(ours.reset_index(drop=True), peer))
    for n_lines in (10_000, 1_000_000):
        lines, segments = segments_of(n_lines)
        yield Case("from_long", f"{n_lines:,} lines, {len(segments):,} segments",
                   lambda s=segments, l=lines: norv.from_long(s, line="line", code="code", lines=l),
                   lambda s=segments, l=lines: crosstab_peer(s, l),
                   "pandas crosstab + merge",
                   lambda ours, peer: pd.testing.assert_frame_equal(ours, peer))
