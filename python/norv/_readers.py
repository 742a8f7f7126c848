"""Coded lines as they arrive: text, workbook and Parquet files, and long tables
of coded segments."""
from __future__ import annotations

import codecs
import csv
import logging
import os
from collections.abc import Hashable
from pathlib import Path
from typing import Any

import numpy as np

from ._validation import describe
from ._validation import pandas as _pandas

LOG = logging.getLogger("norv")

WORKBOOK_SUFFIXES = (".xlsx", ".xlsm")
PARQUET_SUFFIXES = (".parquet", ".pq")
SEPARATORS = ",;\t|"
_SAMPLE_BYTES = 1 << 16


def read_lines(path: str | os.PathLike[str], *, sep: str | None = None,
               encoding: str | None = None, sheet: str | int | None = None) -> Any:
    """Read a table of coded lines from a text, workbook or Parquet file.

    Parameters
    ----------
    path : str or path-like
        A text file of delimited values (``.csv``, ``.tsv`` or any other
        name), an Excel workbook (``.xlsx``, ``.xlsm``: needs
        ``pip install "norv[excel]"``) or a Parquet file (``.parquet``,
        ``.pq``: needs ``pip install "norv[parquet]"``). A folder or a glob
        pattern (``"exports/*.csv"``) gives a Dask DataFrame with one
        partition per file, in sorted order, each read as here (needs
        ``pip install "norv[dask]"``); :func:`norv.unit_networks` counts it
        partition by partition and names the file of a bad row.
    sep : str, optional
        The separator of a text file. By default it is sniffed from the
        first lines among ``,`` ``;`` tab and ``|`` (tab for ``.tsv``).
    encoding : str, optional
        The encoding of a text file. By default UTF-8 with or without a byte
        order mark, UTF-16 with one, or else Windows-1252 (the encoding of
        Excel's "CSV" on Western Windows systems).
    sheet : str or int, optional
        The sheet of a workbook, by name or position (default the first).

    Returns
    -------
    pandas.DataFrame
        One row per line of data. For text files and workbooks the index,
        named ``"line"``, is each row's line in the file (the header is line
        1), so that errors about a row name the line to look at; blank lines
        are skipped, and a quoted cell over several lines counts them all.
        A Parquet file keeps its stored index. ``attrs["source"]`` records the
        file, its format, and for text the separator and encoding used and
        which of them were sniffed; a log line on the ``"norv"`` logger says
        the same.

    Raises
    ------
    FileNotFoundError
        No such file.
    ValueError
        A file that cannot be read as given: bytes that are not in the
        encoding (naming the line), a sheet it lacks, options for another
        format.
    ImportError
        The reader for workbooks or Parquet is not installed (naming the extra).

    Examples
    --------
    >>> import norv, pathlib, tempfile
    >>> folder = pathlib.Path(tempfile.mkdtemp())
    >>> _ = (folder / "lines.csv").write_bytes("who;talk;Data\\nAnn;1;x\\nBo;1;\\n".encode("cp1252"))
    >>> lines = norv.read_lines(folder / "lines.csv")
    >>> lines
         who  talk Data
    line
    2    Ann     1    x
    3     Bo     1  NaN
    >>> lines.attrs["source"]["sep"], lines.attrs["source"]["sniffed"]
    (';', ['encoding', 'sep'])
    """
    pd = _pandas()
    if not isinstance(path, (str, os.PathLike)):
        raise TypeError(f"path must be a file name or path, got {describe(path)}")
    from . import _dask
    files = _dask.files_of(path)
    if files is not None:
        return _dask.read_files(files, lambda one: read_lines(one, sep=sep, encoding=encoding,
                                                              sheet=sheet))
    file = Path(path)
    if not file.is_file():
        raise FileNotFoundError(f"path: no file {str(file)!r}")
    suffix = file.suffix.lower()
    if sep is not None and (not isinstance(sep, str) or len(sep) != 1 or sep in "\r\n\"'"):
        raise ValueError(f"sep must be one character such as ',' ';' or '\\t', got {sep!r}")
    if encoding is not None:
        if not isinstance(encoding, str):
            raise TypeError(f"encoding must be the name of an encoding, got {describe(encoding)}")
        try:
            encoding = codecs.lookup(encoding).name
        except LookupError:
            raise ValueError(f"encoding: no encoding named {encoding!r}") from None
    if sheet is not None and (isinstance(sheet, bool) or not isinstance(sheet, (str, int))):
        raise TypeError(f"sheet must be a sheet's name or position, got {describe(sheet)}")
    if suffix == ".xls":
        raise ValueError(f"path: {str(file)!r} is an old-style Excel workbook (.xls), which "
                         "norv does not read; save it as .xlsx or .csv")
    if suffix in WORKBOOK_SUFFIXES + PARQUET_SUFFIXES:
        for name, value in (("sep", sep), ("encoding", encoding)):
            if value is not None:
                raise ValueError(f"{name} is for text files; {str(file)!r} is a "
                                 f"{'workbook' if suffix in WORKBOOK_SUFFIXES else 'Parquet file'}")
    if sheet is not None and suffix not in WORKBOOK_SUFFIXES:
        raise ValueError(f"sheet is for workbooks (.xlsx); {str(file)!r} is not one")
    if suffix in WORKBOOK_SUFFIXES:
        frame, source = _read_workbook(pd, file, sheet), {"format": "xlsx", "sheet": sheet}
    elif suffix in PARQUET_SUFFIXES:
        frame, source = _read_parquet(pd, file), {"format": "parquet"}
    else:
        frame, source = _read_text(pd, file, suffix, sep, encoding)
    frame.attrs["source"] = {"path": str(file), **source}
    LOG.info("read_lines: %s: %d rows, %s", file, len(frame),
             ", ".join(f"{k} {v!r}" + (" (sniffed)" if k in source.get("sniffed", ()) else "")
                       for k, v in source.items() if k != "sniffed"))
    return frame


def _numbered(pd: Any, frame: Any, first_line: int) -> Any:
    """Rows indexed by their line in the file, blank rows left out (all
    columns looked at only where the first one is empty)."""
    frame.index = pd.RangeIndex(first_line, first_line + len(frame), name="line")
    if frame.shape[1] == 0:
        return frame
    maybe = frame.iloc[:, 0].isna().to_numpy()
    if not maybe.any():
        return frame
    blank = maybe.copy()
    blank[maybe] = frame.loc[maybe].isna().all(axis=1).to_numpy()
    return frame.loc[~blank] if blank.any() else frame


def _line_count(file: Path, encoding: str) -> int | None:
    """Lines in a text file (numpy's count over 1 MiB blocks, five times
    bytes.count's speed here); None for an encoding whose line breaks are
    not single bytes."""
    if not encoding.startswith(("utf-8", "cp1252", "ascii", "latin", "iso8859")):
        return None
    count, last = 0, b""
    with open(file, "rb") as handle:
        while block := handle.read(1 << 20):
            count += int(np.count_nonzero(np.frombuffer(block, dtype=np.uint8) == 10))
            last = block
    # Lines up to the last one with content: line breaks at the end are not lines.
    return count - last[len(last.rstrip(b"\r\n")):].count(b"\n") + 1


# --- Text -------------------------------------------------------------------------

def _sniff_encoding(sample: bytes, complete: bool) -> str:
    if sample.startswith(codecs.BOM_UTF8):
        return "utf-8-sig"
    if sample.startswith((codecs.BOM_UTF16_LE, codecs.BOM_UTF16_BE)):
        return "utf-16"
    try:
        codecs.getincrementaldecoder("utf-8")().decode(sample, final=complete)
        return "utf-8"
    except UnicodeDecodeError:
        return "cp1252"


def _sniff_separator(text: str, suffix: str) -> str:
    """The candidate that splits the first lines into the same number (> 1)
    of fields, the most such; else the header's most frequent candidate."""
    if suffix in (".tsv", ".tab"):
        return "\t"
    lines = [line for line in text.splitlines()[:21] if line.strip()]
    if len(lines) > 1 and not text.endswith(("\n", "\r")):
        lines = lines[:-1]   # a line cut by the sample's end
    if not lines:
        return ","
    best, most = None, 1
    for candidate in SEPARATORS:
        widths = {len(row) for row in csv.reader(lines, delimiter=candidate)}
        if len(widths) == 1 and (width := widths.pop()) > most:
            best, most = candidate, width
    if best is None:
        counts = {s: lines[0].count(s) for s in SEPARATORS}
        best = max(counts, key=lambda s: counts[s])
        return best if counts[best] else ","
    return best


def _line_of(raw: bytes, position: int) -> int:
    return raw.count(b"\n", 0, position) + 1


def _read_text(pd: Any, file: Path, suffix: str, sep: str | None,
               encoding: str | None) -> tuple[Any, dict[str, Any]]:
    with open(file, "rb") as handle:
        sample = handle.read(_SAMPLE_BYTES)
        complete = len(sample) < _SAMPLE_BYTES
    sniffed = []
    if encoding is None:
        encoding = _sniff_encoding(sample, complete)
        sniffed.append("encoding")
    if sep is None:
        decoder = codecs.getincrementaldecoder(encoding)(errors="replace")
        head = sample[:8192]
        sep = _sniff_separator(decoder.decode(head, final=complete and len(head) == len(sample)),
                               suffix)
        sniffed.append("sep")


    def parse(chosen: str) -> Any:
        return pd.read_csv(file, sep=sep, encoding=chosen)

    try:
        frame = parse(encoding)
    except UnicodeDecodeError as error:
        if "encoding" in sniffed and encoding == "utf-8":
            # Valid UTF-8 in the sample only: the rest is in Windows-1252.
            encoding = "cp1252"
            try:
                frame = parse(encoding)
            except UnicodeDecodeError as second:
                raise _undecodable(file, encoding, second) from None
        else:
            raise _undecodable(file, encoding, error) from None
    except pd.errors.ParserError as error:
        raise ValueError(f"path: {str(file)!r} cannot be read with the separator {sep!r}"
                         f"{' (sniffed; pass sep= to choose another)' if 'sep' in sniffed else ''}: "
                         f"{error}") from None
    except pd.errors.EmptyDataError:
        raise ValueError(f"path: {str(file)!r} is empty") from None
    # When the file holds the header and one line per row (blank lines at
    # its end aside), each row's line is its position + 2; otherwise blank
    # lines or quoted cells over several lines sit between rows, and the
    # rows' lines are counted record by record.
    lines_in_file = _line_count(file, encoding)
    frame.index = pd.RangeIndex(2, 2 + len(frame), name="line")
    if lines_in_file is None or lines_in_file != len(frame) + 1:
        starts = _record_lines(file, encoding, sep)
        if starts is not None and len(starts) == len(frame):
            frame.index = pd.Index(starts, name="line")
    return frame, {"format": "text", "sep": sep, "encoding": encoding,
                                     "sniffed": sniffed}


def _record_lines(file: Path, encoding: str, sep: str) -> list[int] | None:
    """The line in the file on which each data row starts, for files with
    line breaks inside quoted cells (read record by record: slower, and only
    for such files); blank lines are skipped as the table skips them."""
    starts = []
    with open(file, newline="", encoding=encoding) as handle:
        reader = csv.reader(handle, delimiter=sep)
        if next(reader, None) is None:
            return None
        while True:
            start = reader.line_num + 1
            row = next(reader, None)
            if row is None:
                return starts
            if row:   # an empty line, which the table skips too
                starts.append(start)


def _undecodable(file: Path, encoding: str, error: UnicodeDecodeError) -> ValueError:
    # pandas decodes in chunks, so the error's position is not the file's:
    # find the first undecodable byte ourselves.
    raw = file.read_bytes()
    try:
        raw.decode(encoding)
        where = ""
    except UnicodeDecodeError as found:
        where = (f" on line {_line_of(raw, found.start)} (byte "
                 f"{raw[found.start:found.start + 1]!r})")
    return ValueError(f"path: {str(file)!r} is not in the encoding {encoding}{where}; pass "
                      "encoding= (e.g. 'utf-8', 'cp1252', 'latin-1')")


# --- Workbooks and Parquet ------------------------------------------------------------

def _read_workbook(pd: Any, file: Path, sheet: str | int | None) -> Any:
    try:
        import openpyxl
    except ImportError as error:
        raise ImportError(f"reading the workbook {str(file)!r} needs openpyxl: "
                          'pip install "norv[excel]"') from error
    try:
        book = openpyxl.load_workbook(file, read_only=True)
    except Exception as error:  # openpyxl raises several kinds for a damaged file
        raise ValueError(f"path: {str(file)!r} cannot be read as a workbook: {error}") from None
    names = list(book.sheetnames)
    book.close()
    if sheet is None:
        sheet = 0
    if isinstance(sheet, int) and not 0 <= sheet < len(names) or isinstance(
            sheet, str) and sheet not in names:
        raise ValueError(f"sheet: {str(file)!r} has no sheet {sheet!r} (sheets: "
                         f"{', '.join(map(repr, names))})")
    frame = pd.read_excel(file, sheet_name=sheet, engine="openpyxl")
    return _numbered(pd, frame, 2)


def _read_parquet(pd: Any, file: Path) -> Any:
    try:
        import pyarrow  # noqa: F401
    except ImportError as error:
        raise ImportError(f"reading the Parquet file {str(file)!r} needs pyarrow: "
                          'pip install "norv[parquet]"') from error
    return pd.read_parquet(file, engine="pyarrow")


# --- Long tables -------------------------------------------------------------------------

def from_long(segments: Any, *, line: Hashable, code: Hashable, lines: Any = None,
              value: Hashable | None = None) -> Any:
    """Coded lines from a long table of coded segments.

    Coding tools often export one row per coded segment: the line it is in
    and the code it carries. This gives one row per line with one column per
    code, as :func:`norv.unit_networks` reads them.

    Parameters
    ----------
    segments : pandas.DataFrame
        One row per coded segment.
    line : column name
        The id of the line each segment belongs to.
    code : column name
        The code of each segment. Each distinct code becomes a column, in
        sorted order (in order of appearance when the codes do not sort).
    lines : pandas.DataFrame, optional
        The table of all lines, one row per line with its id in the column
        `line` (and its unit, conversation, …). Lines that carry no code are
        kept, with 0 in every code column, so that windows of lines count
        them. Without it, only lines with at least one segment come back:
        a window of 4 lines then reaches further back in the conversation
        than it would in the full table, units whose lines carry no code are
        missing, and ``min_lines`` counts only coded lines.
    value : column name, optional
        A weight per segment (numbers ≥ 0): each code column holds the sum
        of its segments' weights. By default 1 where the line has the code
        at least once, else 0.

    Returns
    -------
    pandas.DataFrame
        With `lines`: that table (its rows, order and index) with the code
        columns added. Without: one row per line id in order of first
        appearance, with the id, the other columns of `segments` (which
        must be the same on every segment of a line) and the code columns.

    Examples
    --------
    >>> import pandas as pd, norv
    >>> segments = pd.DataFrame({"line": [1, 1, 3], "code": ["Data", "Claim", "Data"]})
    >>> everything = pd.DataFrame({"line": [1, 2, 3], "speaker": ["A", "B", "A"]})
    >>> norv.from_long(segments, line="line", code="code", lines=everything)
       line speaker  Claim  Data
    0     1       A      1     1
    1     2       B      0     0
    2     3       A      0     1
    """
    pd = _pandas()
    if not isinstance(segments, pd.DataFrame):
        raise TypeError(f"segments must be a pandas DataFrame of coded segments, got "
                        f"{describe(segments)}")
    for name, column in (("line", line), ("code", code), ("value", value)):
        if column is None and name == "value":
            continue
        _one_column(segments, column, name, "segments")
    if lines is not None:
        if not isinstance(lines, pd.DataFrame):
            raise TypeError(f"lines must be a pandas DataFrame of every line, got {describe(lines)}")
        _one_column(lines, line, "line", "lines")
    _refuse_missing(segments, line, "line", "segments")
    _refuse_missing(segments, code, "code", "segments")

    code_ids, names = _factorize_sorted(pd, segments[code])
    if len(set(map(str, names))) != len(names):
        twins = [n for n in names if list(map(str, names)).count(str(n)) > 1]
        raise ValueError(f"code: the codes {twins[0]!r} and {twins[1]!r} would both be named "
                         f"{str(twins[0])!r}; make the code names distinct")
    if lines is not None:
        _refuse_missing(lines, line, "line", "lines")
        ids = lines[line]
        repeated = ids.duplicated().to_numpy()
        if repeated.any():
            raise ValueError(f"lines: the line id {_plain(ids.iloc[int(np.argmax(repeated))])!r} "
                             f"is on more than one row (row {lines.index[int(np.argmax(repeated))]!r}); "
                             "each line must have one row")
        clash = [n for n in names if n in lines.columns]
        if clash:
            raise ValueError(f"code: the code {clash[0]!r} is also a column of lines; rename one")
        line_ids = pd.Index(ids).get_indexer(segments[line])
        unknown = line_ids < 0
        if unknown.any():
            row = int(np.argmax(unknown))
            raise ValueError(f"segments: the line id {_plain(segments[line].iloc[row])!r} on row "
                             f"{segments.index[row]!r} is not in lines")
        n_lines, base = len(lines), lines
    else:
        line_ids, distinct = pd.factorize(segments[line])
        n_lines = len(distinct)
        others = [c for c in segments.columns if c not in (code, value)]
        base = _one_row_per_line(pd, segments, line, others, line_ids, n_lines)
        clash = [n for n in names if n in base.columns]
        if clash:
            raise ValueError(f"code: the code {clash[0]!r} is also a column of segments; rename one")

    cells = line_ids.astype(np.int64) * len(names) + code_ids
    if value is None:
        table = np.zeros(n_lines * len(names), dtype=np.int64)
        table[cells] = 1
    else:
        weights = _weights(segments, value)
        table = np.bincount(cells, weights=weights, minlength=n_lines * len(names))
        if weights.dtype.kind in "iub":
            table = table.astype(np.int64)
    table = table.reshape(n_lines, len(names))
    coded = pd.DataFrame(table, index=base.index, columns=pd.Index(names, name=None), copy=False)
    return pd.concat([base, coded], axis=1)


def _plain(value: Any) -> Any:
    return value.item() if isinstance(value, np.generic) else value


def _one_column(frame: Any, column: Any, name: str, table: str) -> None:
    try:
        found = column in frame.columns
    except TypeError:
        found = False
    if not found:
        raise ValueError(f"{name} names the column {column!r}, which {table} lacks "
                         f"(columns: {', '.join(map(repr, frame.columns[:20]))})")
    if (frame.columns == column).sum() > 1:
        raise ValueError(f"{name}: {table} has more than one column named {column!r}")


def _refuse_missing(frame: Any, column: Hashable, name: str, table: str) -> None:
    missing = frame[column].isna().to_numpy()
    if missing.any():
        raise ValueError(f"{name}: the column {column!r} of {table} has no value on row "
                         f"{frame.index[int(np.argmax(missing))]!r}")


def _factorize_sorted(pd: Any, values: Any) -> tuple[np.ndarray, list[Any]]:
    try:
        ids, distinct = pd.factorize(values, sort=True)
    except TypeError:
        ids, distinct = pd.factorize(values)
    return ids.astype(np.int64), [_plain(v) for v in distinct]


def _one_row_per_line(pd: Any, segments: Any, line: Hashable, columns: list[Hashable],
                      line_ids: np.ndarray, n_lines: int) -> Any:
    first = np.full(n_lines, len(segments), dtype=np.int64)
    np.minimum.at(first, line_ids, np.arange(len(segments)))
    base = segments[columns].iloc[first].reset_index(drop=True)
    for column in columns:
        if column == line:
            continue
        values = segments[column]
        # A line's segments must agree: compare each with its line's first.
        expected = values.iloc[first[line_ids]].to_numpy()
        actual = values.to_numpy()
        differ = ~((expected == actual) | (pd.isna(expected) & pd.isna(actual)))
        if differ.any():
            row = int(np.argmax(differ))
            raise ValueError(f"segments: the line {_plain(segments[line].iloc[row])!r} has "
                             f"{_plain(actual[row])!r} in column {column!r} on row "
                             f"{segments.index[row]!r} and {_plain(expected[row])!r} on an "
                             "earlier row; pass lines= with one row per line, or drop the column")
    return base


def _weights(segments: Any, value: Hashable) -> np.ndarray:
    series = segments[value]
    if series.dtype.kind not in "biuf":
        raise ValueError(f"value: the column {value!r} must hold numbers, got dtype {series.dtype}")
    weights = series.to_numpy(dtype=np.float64, na_value=np.nan) if not isinstance(
        series.dtype, np.dtype) else series.to_numpy()
    bad = ~(np.isfinite(weights.astype(np.float64)) & (weights >= 0))
    if bad.any():
        row = int(np.argmax(bad))
        raise ValueError(f"value: the column {value!r} has {_plain(weights[row])!r} on row "
                         f"{segments.index[row]!r}; weights must be finite and >= 0")
    return weights
