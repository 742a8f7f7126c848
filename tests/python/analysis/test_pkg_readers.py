"""norv.read_lines against pandas' own readers with the options spelled out,
and norv.from_long against a wide table built by hand."""
import logging

import numpy as np
import pytest

pd = pytest.importorskip("pandas")

import norv  # noqa: E402

TABLE = pd.DataFrame({"speaker": ["Ann", "Bö", "Ann", "Cé"], "talk": [1, 1, 2, 2],
                      "Data": [1, 0, 0, 1], "Claim": [0, 1, 1, 1],
                      "note": ["x; y", "ça va", "a|b", "tab\tin"]})


@pytest.mark.parametrize("suffix, sep, encoding, bom", [
    (".csv", ",", "utf-8", False),
    (".csv", ";", "utf-8", True),
    (".csv", ";", "cp1252", False),
    (".tsv", "\t", "utf-8", False),
    (".txt", "|", "utf-8", False),
    (".csv", "\t", "utf-16", True),
])
def test_text_files_are_read_with_sniffed_separator_and_encoding(tmp_path, suffix, sep, encoding,
                                                                 bom, caplog):
    path = tmp_path / f"lines{suffix}"
    text = TABLE.to_csv(sep=sep, index=False, lineterminator="\r\n")
    path.write_bytes((codecs_bom(encoding) if bom else b"") + text.encode(encoding))
    with caplog.at_level(logging.INFO, logger="norv"):
        ours = norv.read_lines(path)
    expected = pd.read_csv(path, sep=sep, encoding="utf-8-sig" if bom and encoding == "utf-8"
                           else encoding)
    expected.index = pd.RangeIndex(2, 2 + len(expected), name="line")
    pd.testing.assert_frame_equal(ours, expected)
    source = ours.attrs["source"]
    assert source["sep"] == sep and source["sniffed"] == ["encoding", "sep"]
    assert f"sep {sep!r} (sniffed)" in caplog.text
    # Given options are used as they are, and not reported as sniffed.
    given = norv.read_lines(path, sep=sep, encoding=source["encoding"])
    pd.testing.assert_frame_equal(given, ours)
    assert given.attrs["source"]["sniffed"] == []


def codecs_bom(encoding):
    import codecs
    return {"utf-8": codecs.BOM_UTF8, "utf-16": b""}[encoding]


def test_windows_bytes_after_the_sniffed_sample_and_blank_lines(tmp_path):
    rows = ["who,talk,Data"] + [f"u{k},1,{k % 2}" for k in range(20_000)] + ["", "Zoë,2,1", ""]
    path = tmp_path / "late.csv"
    path.write_bytes("\n".join(rows).encode("cp1252"))
    lines = norv.read_lines(path)
    assert lines.attrs["source"]["encoding"] == "cp1252"
    # The blank line is left out; the index stays the line in the file.
    assert lines.index[-1] == 20_003 and lines.loc[20_003, "who"] == "Zoë"
    assert len(lines) == 20_001
    bad = tmp_path / "bad.csv"
    bad.write_bytes(b"who,talk\nAnn,1\nB\x81,2\n")
    with pytest.raises(ValueError, match=r"'.*bad.csv' is not in the encoding utf-8 on line 3 "
                                         r"\(byte b'\\x81'\); pass encoding="):
        norv.read_lines(bad, encoding="utf-8")
    with pytest.raises(ValueError, match=r"is not in the encoding cp1252 on line 3"):
        norv.read_lines(bad)


def test_errors_in_read_lines_name_the_line_of_the_file(tmp_path):
    path = tmp_path / "coded.csv"
    path.write_text("who;talk;A;B\nAnn;1;x;\nBo;1;;X\n\nAnn;1;maybe;x\n", encoding="utf-8")
    lines = norv.read_lines(path)
    with pytest.raises(ValueError, match=r"codes column 'A' has the word 'maybe' on line 5"):
        norv.unit_networks(lines, units="who", conversations="talk", codes=["A", "B"])
    lines.loc[5, "A"] = "x"
    nets = norv.unit_networks(lines, units="who", conversations="talk", codes=["A", "B"])
    assert nets["A & B"].to_dict() == {"Ann": 1, "Bo": 1}


@pytest.mark.parametrize("kwargs, error, match", [
    ({"path": "missing.csv"}, FileNotFoundError, "path: no file '.*missing.csv'"),
    ({"path": "no-such-*.csv"}, ValueError, r"path: no files match 'no-such-\*.csv'"),
    ({"path": 3}, TypeError, "path must be a file name or path"),
    ({"sep": ";;"}, ValueError, "sep must be one character"),
    ({"encoding": "klingon"}, ValueError, "encoding: no encoding named 'klingon'"),
    ({"sheet": "Lines"}, ValueError, r"sheet is for workbooks \(.xlsx\)"),
    ({"path": "old.xls"}, ValueError, r"old-style Excel workbook \(.xls\)"),
    ({"path": "t.parquet", "sep": ";"}, ValueError, "sep is for text files; .* is a Parquet file"),
    ({"path": "empty.csv"}, ValueError, "'.*empty.csv' is empty"),
])
def test_read_lines_refuses_what_it_cannot_read(tmp_path, kwargs, error, match, monkeypatch):
    monkeypatch.chdir(tmp_path)
    for name in ("ok.csv", "old.xls", "t.parquet"):
        (tmp_path / name).write_text("a,b\n1,2\n")
    (tmp_path / "empty.csv").write_text("")
    with pytest.raises(error, match=match):
        norv.read_lines(**{"path": "ok.csv", **kwargs})


def test_a_folder_of_files_is_one_dask_frame_counted_file_by_file(tmp_path):
    pytest.importorskip("dask.dataframe")
    for k, part in enumerate((TABLE.iloc[:2], TABLE.iloc[2:])):
        (tmp_path / f"part{k}.csv").write_bytes(part.to_csv(sep=";", index=False).encode("cp1252"))
    frame = norv.read_lines(tmp_path)
    assert frame.npartitions == 2
    whole = pd.concat([norv.read_lines(tmp_path / f"part{k}.csv") for k in range(2)])
    # Dask keeps text in its own string type: the same values.
    pd.testing.assert_frame_equal(frame.compute(), whole, check_dtype=False)
    kw = dict(units="speaker", conversations="talk", codes=["Data", "Claim"])
    pd.testing.assert_frame_equal(norv.unit_networks(frame, **kw), norv.unit_networks(whole, **kw),
                                  check_index_type=False)


def test_workbooks_through_openpyxl(tmp_path):
    openpyxl = pytest.importorskip("openpyxl")
    path = tmp_path / "coded.xlsx"
    book = openpyxl.Workbook()
    book.active.title = "Notes"
    book.active.append(["nothing here"])
    sheet = book.create_sheet("Lines")
    for row in [["who", "talk", "Data", "Claim"], ["Ann", 1, True, False], ["Bo", 1, None, "x"],
                [None, None, None, None], ["Ann", 2, False, True]]:
        sheet.append(row)
    book.save(path)
    lines = norv.read_lines(path, sheet="Lines")
    assert lines.index.tolist() == [2, 3, 5] and lines.index.name == "line"
    assert lines.attrs["source"] == {"path": str(path), "format": "xlsx", "sheet": "Lines"}
    # The blank cell makes Data a column of numbers with NaN, read as absent on
    # request; Claim holds booleans and a word.
    nets = norv.unit_networks(lines, units="who", conversations="talk", codes=["Data", "Claim"],
                              nan_as_zero=True)
    assert nets["Data & Claim"].to_dict() == {"Ann": 0, "Bo": 1}
    assert norv.read_lines(path).columns.tolist() == ["nothing here"]
    with pytest.raises(ValueError, match=r"sheet: '.*coded.xlsx' has no sheet 'Data' "
                                         r"\(sheets: 'Notes', 'Lines'\)"):
        norv.read_lines(path, sheet="Data")
    with pytest.raises(ValueError, match="encoding is for text files; .* is a workbook"):
        norv.read_lines(path, encoding="utf-8")


def test_parquet_through_pyarrow(tmp_path):
    pytest.importorskip("pyarrow")
    path = tmp_path / "lines.parquet"
    TABLE.to_parquet(path)
    pd.testing.assert_frame_equal(norv.read_lines(path), pd.read_parquet(path))


def test_missing_readers_name_their_extra(tmp_path, monkeypatch):
    import sys
    for module, name, extra in (("openpyxl", "coded.xlsx", "excel"),
                                ("pyarrow", "lines.parquet", "parquet")):
        (tmp_path / name).write_bytes(b"PK")
        monkeypatch.setitem(sys.modules, module, None)
        with pytest.raises(ImportError, match=rf'pip install "norv\[{extra}\]"'):
            norv.read_lines(tmp_path / name)


# --- Long tables -------------------------------------------------------------------

def random_segments(seed, n_lines=60, n_codes=4):
    rng = np.random.default_rng(seed)
    lines = pd.DataFrame({"id": rng.permutation(n_lines) * 3 + 7,
                          "speaker": rng.choice(["a", "b", "c"], n_lines),
                          "talk": np.arange(n_lines) // 20})
    coded = rng.random(n_lines) < 0.6
    rows = [(i, f"k{rng.integers(n_codes)}", float(rng.integers(1, 4)))
            for i in lines["id"][coded] for _ in range(rng.integers(1, 4))]
    rows = [rows[k] for k in rng.permutation(len(rows))]
    segments = pd.DataFrame(rows, columns=["id", "code", "weight"])
    return lines, segments


@pytest.mark.parametrize("seed", [0, 1])
def test_from_long_against_a_wide_table_by_hand(seed):
    lines, segments = random_segments(seed)
    names = sorted(segments["code"].unique())
    presence = {name: [int(((segments["id"] == i) & (segments["code"] == name)).any())
                       for i in lines["id"]] for name in names}
    weights = {name: [segments.loc[(segments["id"] == i) & (segments["code"] == name), "weight"].sum()
                      for i in lines["id"]] for name in names}
    wide = norv.from_long(segments, line="id", code="code", lines=lines)
    pd.testing.assert_frame_equal(wide, lines.assign(**presence))
    weighted = norv.from_long(segments, line="id", code="code", lines=lines, value="weight")
    pd.testing.assert_frame_equal(weighted, lines.assign(**weights))
    # Without the table of lines, only coded lines come back, in order of appearance.
    joined = segments.drop(columns="weight").merge(lines, on="id")
    alone = norv.from_long(joined, line="id", code="code")
    order = pd.unique(joined["id"])
    expected = lines.set_index("id").loc[order].reset_index().assign(
        **{n: [presence[n][list(lines["id"]).index(i)] for i in order] for n in names})
    pd.testing.assert_frame_equal(alone, expected)


def test_from_long_keeps_uncoded_lines_for_the_windows():
    segments = pd.DataFrame({"line": [1, 4], "code": ["A", "B"]})
    lines = pd.DataFrame({"line": [1, 2, 3, 4], "who": ["u", "v", "u", "v"], "talk": 1})
    full = norv.from_long(segments, line="line", code="code", lines=lines)
    nets = norv.unit_networks(full, units="who", conversations="talk", codes=["A", "B"], window=3)
    assert nets["A & B"].tolist() == [0, 0]    # line 4's window (2-4) misses line 1
    coded_only = norv.from_long(segments.merge(lines), line="line", code="code")
    nets = norv.unit_networks(coded_only, units="who", conversations="talk", codes=["A", "B"],
                              window=3)
    assert nets["A & B"].tolist() == [0, 1]    # with the uncoded lines gone, it reaches


@pytest.mark.parametrize("change, kwargs, error, match", [
    (None, {"line": "row"}, ValueError, "line names the column 'row', which segments lacks"),
    (None, {"lines": "x"}, TypeError, "lines must be a pandas DataFrame"),
    (lambda s, l: (s.assign(code=["A", None]), l), {}, ValueError,
     "code: the column 'code' of segments has no value on row 1"),
    (lambda s, l: (s.assign(line=[1, 9]), l), {}, ValueError,
     "segments: the line id 9 on row 1 is not in lines"),
    (lambda s, l: (s, l.assign(line=[1, 1, 2])), {}, ValueError,
     "lines: the line id 1 is on more than one row"),
    (lambda s, l: (s.assign(code=[1, "1"]), l), {}, ValueError,
     "the codes 1 and '1' would both be named '1'"),
    (lambda s, l: (s.assign(code=["who", "A"]), l), {}, ValueError,
     "the code 'who' is also a column of lines"),
    (lambda s, l: (s.assign(w=[1.0, -1.0]), l), {"value": "w"}, ValueError,
     "value: the column 'w' has -1.0 on row 1; weights must be finite and >= 0"),
    (lambda s, l: (s.assign(who=["u", "v"], line=[1, 1]), None), {}, ValueError,
     "segments: the line 1 has 'v' in column 'who' on row 1 and 'u' on an earlier row"),
])
def test_from_long_refuses_what_it_cannot_join(change, kwargs, error, match):
    segments = pd.DataFrame({"line": [1, 2], "code": ["A", "B"]})
    lines = pd.DataFrame({"line": [1, 2, 3], "who": ["u", "v", "u"]})
    if change is not None:
        segments, lines = change(segments, lines)
    with pytest.raises(error, match=match):
        norv.from_long(segments, **{"line": "line", "code": "code", "lines": lines, **kwargs})


@pytest.mark.parametrize("module", ["norv._readers", "norv._networks"])
def test_docstring_examples_run(module):
    import doctest
    import importlib
    runner = doctest.DocTestRunner(optionflags=doctest.NORMALIZE_WHITESPACE)
    tests = [t for t in doctest.DocTestFinder().find(importlib.import_module(module)) if t.examples]
    assert tests
    for test in tests:
        runner.run(test)
    assert runner.summarize(verbose=False).failed == 0


def test_a_quoted_cell_over_two_lines_keeps_the_line_numbers(tmp_path):
    path = tmp_path / "notes.csv"
    path.write_text('who,talk,A,note\nu,1,x,"two\nlines"\n\nv,1,,\nw,1,maybe,\n', encoding="utf-8")
    lines = norv.read_lines(path)
    assert lines.index.tolist() == [2, 5, 6]
    with pytest.raises(ValueError, match=r"codes column 'A' has the word 'maybe' on line 6"):
        norv.unit_networks(lines, units="who", conversations="talk", codes=["A"])
