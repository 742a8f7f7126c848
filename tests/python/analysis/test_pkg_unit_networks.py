"""norv.unit_networks against the rule written out line by line, and its
refusals of bad tables."""
import warnings

import numpy as np
import pytest

pd = pytest.importorskip("pandas")

import norv  # noqa: E402
from _norv import adjacency  # noqa: E402

from helpers.unit_network_reference import reference_unit_networks  # noqa: E402


def random_lines(seed, n_lines=300, n_codes=5, n_units=7, n_conversations=12, units="str"):
    rng = np.random.default_rng(seed)
    codes = rng.integers(0, 3, size=(n_lines, n_codes)) * (rng.random((n_lines, n_codes)) < 0.35)
    codes[rng.random(n_lines) < 0.2] = 0  # empty lines
    # Conversations in runs, keys coming back later (a new conversation),
    # units interleaving within and across them.
    conversation = np.repeat(rng.integers(0, n_conversations, size=n_lines // 10 + 1), 10)[:n_lines]
    frame = pd.DataFrame(codes.astype(float), columns=[f"c{k}" for k in range(n_codes)])
    names = {"str": [f"u{k}" for k in range(n_units)],
             "int": list(range(-3, 4 * n_units - 3, 4)),   # gaps and negative keys
             "uint": np.arange(n_units, dtype=np.uint64) * 3}[units]
    frame.insert(0, "unit", rng.choice(names, size=n_lines))
    frame.insert(1, "conversation", conversation)
    return frame


@pytest.mark.filterwarnings("ignore:conversations. the key")
@pytest.mark.parametrize("window", [1, 2, 4, 7, None])
@pytest.mark.parametrize("seed, units", [(0, "str"), (1, "int"), (2, "uint")])
def test_matches_the_rule_line_by_line(seed, units, window):
    frame = random_lines(seed, units=units)
    codes = [c for c in frame.columns if c.startswith("c")]
    ours = norv.unit_networks(frame, units="unit", conversations="conversation", codes=codes,
                              window=window)
    ids, uniques = pd.factorize(frame["unit"], sort=True)
    expected = reference_unit_networks(frame[codes].to_numpy(), frame["conversation"].tolist(),
                                       ids, len(uniques), window)
    assert list(ours.index) == sorted(frame["unit"].unique()) and ours.index.name == "unit"
    assert list(ours.columns) == adjacency.connection_names(codes)
    assert ours.dtypes.unique().tolist() == [np.dtype(np.int64)]
    np.testing.assert_array_equal(ours.to_numpy(), expected)
    binary = norv.unit_networks(frame, units="unit", conversations="conversation", codes=codes,
                                window=window, binary=True)
    np.testing.assert_array_equal(binary.to_numpy(), (expected > 0).astype(np.int64))


@pytest.mark.filterwarnings("ignore:conversations. the key")
def test_several_key_columns():
    frame = random_lines(3)
    frame["group"] = np.where(frame.index % 3 == 0, "a", "b")
    frame["session"] = frame.index // 50
    codes = ["c0", "c1", "c2"]
    ours = norv.unit_networks(frame, units=["group", "unit"], conversations=["session", "conversation"],
                              codes=codes, window=3)
    keys = pd.MultiIndex.from_frame(frame[["group", "unit"]])
    ids, uniques = pd.factorize(keys, sort=True)
    conversation = list(zip(frame["session"], frame["conversation"]))
    expected = reference_unit_networks(frame[codes].to_numpy(), conversation, ids, len(uniques), 3)
    assert ours.index.names == ["group", "unit"]
    assert list(ours.index) == sorted(set(zip(frame["group"], frame["unit"])))
    np.testing.assert_array_equal(ours.to_numpy(), expected)


def test_docstring_example():
    lines = pd.DataFrame({"unit": ["u", "v", "u", "v"], "talk": 1,
                          "A": [1, 0, 0, 1], "B": [0, 1, 0, 1], "C": [0, 0, 1, 0]})
    out = norv.unit_networks(lines, units="unit", conversations="talk", codes=["A", "B", "C"],
                             window=2)
    assert out.to_dict("index") == {"u": {"A & B": 0, "A & C": 0, "B & C": 1},
                                    "v": {"A & B": 2, "A & C": 1, "B & C": 1}}


def test_nan_as_zero_and_integer_codes():
    lines = pd.DataFrame({"unit": [1, 1, 2], "talk": ["x", "x", "x"],
                          "A": [1.0, np.nan, 1.0], "B": pd.array([0, 1, 1], dtype="Int64")})
    with pytest.raises(ValueError, match=r"codes column 'A' has NaN on line 1; pass nan_as_zero=True"):
        norv.unit_networks(lines, units="unit", conversations="talk", codes=["A", "B"])
    out = norv.unit_networks(lines, units="unit", conversations="talk", codes=["A", "B"],
                             nan_as_zero=True)
    assert out["A & B"].tolist() == [1, 1]


def good():
    return pd.DataFrame({"unit": ["u", "v"], "talk": [1, 1], "A": [1, 0], "B": [0, 1]})


@pytest.mark.parametrize("change, kwargs, error, match", [
    (None, {"codes": ["A", "Z"]}, ValueError, "codes names the column 'Z', which data lacks"),
    (None, {"units": "who"}, ValueError, "units names the column 'who'"),
    (lambda f: f.assign(A=["x", "maybe"]), {}, ValueError,
     "codes column 'A' has the word 'maybe' on line 1, which reads as neither present nor absent"),
    (lambda f: f.assign(B=[0, -2]), {}, ValueError, "codes column 'B' has the negative value -2 on line 1"),
    (lambda f: f.iloc[:0], {}, ValueError, "data must have at least one line"),
    (lambda f: f.assign(talk=[1, np.nan]), {}, ValueError,
     "conversations column 'talk' has no value on line 1: every line must belong to a conversation"),
    (lambda f: f.assign(unit=["u", None]), {}, ValueError, "units column 'unit' has no value on line 1"),
    (None, {"window": 0}, ValueError, "window must be at least 1, got 0"),
    (None, {"window": 2.0}, TypeError, "window must be an integer"),
    (None, {"codes": []}, ValueError, "codes must name at least one column"),
    (lambda f: f.to_numpy(), {}, TypeError, "data must be a pandas DataFrame"),
])
def test_bad_tables_are_named(change, kwargs, error, match):
    frame = good() if change is None else change(good())
    arguments = {"units": "unit", "conversations": "talk", "codes": ["A", "B"], **kwargs}
    with pytest.raises(error, match=match):
        norv.unit_networks(frame, **arguments)


# --- Code cells in every form a table may hold them ----------------------------

def as_words(present, yes, no):
    return np.where(present, yes, no).astype(object)


CELL_FORMS = {
    "int64": lambda v: v.astype(np.int64),
    "int8": lambda v: v.astype(np.int8),
    "uint16": lambda v: v.astype(np.uint16),
    "float32": lambda v: v.astype(np.float32),
    "bool": lambda v: v > 0,
    "nullable Int64": lambda v: pd.array(v.astype(np.int64), dtype="Int64"),
    "nullable boolean": lambda v: pd.array(v > 0, dtype="boolean"),
    "x or blank": lambda v: as_words(v > 0, "x", ""),
    "TRUE/FALSE": lambda v: as_words(v > 0, "TRUE", "FALSE"),
    "Yes/no with NaN": lambda v: np.where(v > 0, " Yes", np.where(np.arange(len(v)) % 2, "no", None)),
    "numbers as text": lambda v: v.astype(np.int64).astype(str),
    "category": lambda v: pd.Categorical(as_words(v > 0, "x", "-")),
}


@pytest.mark.filterwarnings("ignore:conversations. the key")
@pytest.mark.parametrize("form", CELL_FORMS)
def test_code_cells_in_any_form_count_as_their_presence(form):
    frame = random_lines(4)
    codes = [f"c{k}" for k in range(5)]
    expected = norv.unit_networks(frame, units="unit", conversations="conversation", codes=codes)
    converted = frame.assign(**{c: CELL_FORMS[form](frame[c].to_numpy()) for c in codes})
    words = {"true_values": ["-"]} if form == "category" else {}
    if form == "category":  # "-" read as present: every cell is present
        expected = norv.unit_networks(frame.assign(**{c: 1 for c in codes}), units="unit",
                                      conversations="conversation", codes=codes)
    ours = norv.unit_networks(converted, units="unit", conversations="conversation",
                              codes=codes, **words)
    pd.testing.assert_frame_equal(ours, expected)


def test_strided_and_byte_swapped_code_columns():
    rng = np.random.default_rng(5)
    values = (rng.random((400, 6)) < 0.3).astype(np.float64)
    frame = pd.DataFrame(values, columns=[f"c{k}" for k in range(6)])  # one 2-D block
    frame.insert(0, "unit", rng.integers(0, 5, 400))
    frame["talk"] = np.arange(400) // 40
    codes = [f"c{k}" for k in range(6)]
    expected = reference_unit_networks(values, frame["talk"].tolist(),
                                       pd.factorize(frame["unit"], sort=True)[0], 5, 3)
    ours = norv.unit_networks(frame, units="unit", conversations="talk", codes=codes, window=3)
    np.testing.assert_array_equal(ours.to_numpy(), expected)
    swapped = frame.assign(c0=frame["c0"].to_numpy().astype(">f8"))
    np.testing.assert_array_equal(norv.unit_networks(swapped, units="unit", conversations="talk",
                                                     codes=codes, window=3).to_numpy(), expected)


def test_more_than_64_codes_match_the_rule():
    frame = random_lines(6, n_lines=120, n_codes=70, n_units=4)
    codes = [c for c in frame.columns if c[0] == "c" and c[1:].isdigit()]
    ids, uniques = pd.factorize(frame["unit"], sort=True)
    for window, directed in ((3, False), (None, False), (2, True)):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            ours = norv.unit_networks(frame, units="unit", conversations="conversation",
                                      codes=codes, window=window, directed=directed)
        expected = reference_unit_networks(frame[codes].to_numpy(), frame["conversation"].tolist(),
                                           ids, len(uniques), window, directed=directed)
        np.testing.assert_array_equal(ours.to_numpy(), expected)


# --- Ways of counting against the rule line by line ----------------------------

def sorted_lines(seed, n_lines=240, n_codes=5):
    """Conversations in contiguous runs (no key comes back), with times."""
    rng = np.random.default_rng(seed)
    frame = random_lines(seed, n_lines=n_lines, n_codes=n_codes)
    frame["conversation"] = np.sort(rng.integers(0, 15, n_lines))
    frame["seconds"] = np.concatenate([np.cumsum(rng.integers(0, 20, n)) for n in
                                       np.bincount(frame["conversation"], minlength=15)]).astype(float)
    return frame


@pytest.mark.parametrize("seed", [0, 1, 2])
@pytest.mark.parametrize("binary, directed, window", [
    ("conversation", False, 3), ("conversation", False, None), (False, True, 1),
    (False, True, 4), (True, True, None), ("conversation", True, 2),
])
def test_ways_of_counting_match_the_rule(seed, binary, directed, window):
    frame = sorted_lines(seed)
    codes = [f"c{k}" for k in range(5)]
    ours = norv.unit_networks(frame, units="unit", conversations="conversation", codes=codes,
                              window=window, binary=binary, directed=directed)
    ids, uniques = pd.factorize(frame["unit"], sort=True)
    once = {False: None, True: "unit", "conversation": "conversation"}[binary]
    expected = reference_unit_networks(frame[codes].to_numpy(), frame["conversation"].tolist(),
                                       ids, len(uniques), window, directed=directed, once=once)
    np.testing.assert_array_equal(ours.to_numpy(), expected)
    if directed:
        assert list(ours.columns[:5]) == ["c0 -> c1", "c0 -> c2", "c0 -> c3", "c0 -> c4", "c1 -> c0"]


@pytest.mark.parametrize("seed", [0, 3])
@pytest.mark.parametrize("span, as_datetime", [("30s", False), ("7.5s", False), ("45s", True),
                                               (pd.Timedelta(seconds=1), True)])
def test_windows_of_time_match_the_rule(seed, span, as_datetime):
    frame = sorted_lines(seed)
    if as_datetime:
        frame["seconds"] = pd.Timestamp("2024-03-01 09:00") + pd.to_timedelta(frame["seconds"], "s")
    codes = [f"c{k}" for k in range(5)]
    ours = norv.unit_networks(frame, units="unit", conversations="conversation", codes=codes,
                              window=span, time="seconds")
    seconds = sorted_lines(seed)["seconds"].to_numpy()
    ids, uniques = pd.factorize(frame["unit"], sort=True)
    expected = reference_unit_networks(frame[codes].to_numpy(), frame["conversation"].tolist(),
                                       ids, len(uniques), None, times=seconds,
                                       span=pd.Timedelta(span).total_seconds())
    np.testing.assert_array_equal(ours.to_numpy(), expected)


def test_docstring_examples_of_the_other_counts():
    lines = pd.DataFrame({"unit": ["u", "v", "u", "v"], "talk": [1, 1, 2, 2],
                          "A": [1, 0, 0, 1], "B": [0, 1, 0, 1], "C": [0, 0, 1, 0]})
    codes = ["A", "B", "C"]
    one_talk = lines.assign(talk=1)
    for table, v in ((one_talk, [1, 1, 1]), (lines, [2, 1, 1])):
        once = norv.unit_networks(table, units="unit", conversations="talk", codes=codes,
                                  window=2, binary="conversation")
        assert once.loc["v"].tolist() == v
    directed = norv.unit_networks(one_talk, units="unit", conversations="talk", codes=codes,
                                  window=2, directed=True)
    assert directed.loc["v"].to_dict() == {"A -> B": 2, "A -> C": 0, "B -> A": 1, "B -> C": 0,
                                           "C -> A": 1, "C -> B": 1}
    assert directed.loc["u"].to_dict()["B -> C"] == 1
    row, n = directed.loc["v"].to_numpy(float), 3
    square = np.zeros((n, n))
    square[~np.eye(n, dtype=bool)] = row
    assert norv.fold_directed_network(square.ravel()).tolist() == [3.0, 1.0, 1.0]
    timed = one_talk.assign(t=[0.0, 10.0, 30.0, 40.0])
    by_time = norv.unit_networks(timed, units="unit", conversations="talk", codes=codes,
                                 window="30s", time="t")
    # Line 2 (30 s) reaches line 1 (10 s), not line 0; line 3 (40 s) reaches line 2.
    assert by_time.to_numpy().tolist() == [[0, 0, 1], [2, 1, 1]]


# --- Line order ------------------------------------------------------------------

@pytest.mark.parametrize("window", [2, None, "20s"])
def test_order_reads_any_row_order_as_the_sorted_table(window):
    frame = sorted_lines(7)
    frame["position"] = np.arange(len(frame))
    codes = [f"c{k}" for k in range(5)]
    timing = {"time": "seconds"} if isinstance(window, str) else {}
    expected = norv.unit_networks(frame, units="unit", conversations="conversation", codes=codes,
                                  window=window, **timing)
    shuffled = frame.sample(frac=1.0, random_state=1)
    by_speaker = frame.sort_values("unit", kind="stable")
    for table in (shuffled, by_speaker):
        ours = norv.unit_networks(table, units="unit", conversations="conversation", codes=codes,
                                  window=window, order="position", **timing)
        pd.testing.assert_frame_equal(ours, expected)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            unordered = norv.unit_networks(table, units="unit", conversations="conversation",
                                           codes=codes, window=2)
        assert not unordered.equals(expected)
    # Several order columns, and text order keys, sort as their tuples.
    parts = frame.assign(minute=frame["position"] // 7, rest=(frame["position"] % 7).astype(str))
    ours = norv.unit_networks(parts.sample(frac=1.0, random_state=2), units="unit",
                              conversations="conversation", codes=codes, window=window,
                              order=["minute", "rest"], **timing)
    pd.testing.assert_frame_equal(ours, expected)


def test_order_refuses_ties_and_the_time_refuses_going_back():
    lines = pd.DataFrame({"unit": ["u", "v", "u", "v"], "talk": ["a", "a", "b", "a"],
                          "turn": [1, 2, 1, 1], "A": [1, 0, 0, 1], "B": [0, 1, 0, 1]})
    with pytest.raises(ValueError, match=r"order: lines 0 and 3 of the conversation 'a' have the "
                                         r"same order 1; the order columns must tell"):
        norv.unit_networks(lines, units="unit", conversations="talk", codes=["A", "B"],
                           order="turn")
    timed = lines.assign(talk="a", t=[0.0, 5.0, 3.0, 9.0])
    with pytest.raises(ValueError, match=r"time column 't' goes back on line 2 within its "
                                         r"conversation .*pass order='t'"):
        norv.unit_networks(timed, units="unit", conversations="talk", codes=["A", "B"],
                           window="10s", time="t")
    sorted_by_time = norv.unit_networks(timed, units="unit", conversations="talk",
                                        codes=["A", "B"], window="10s", time="t", order="t")
    assert sorted_by_time["A & B"].tolist() == [0, 2]


def test_a_returning_conversation_key_warns_once_naming_it():
    lines = pd.DataFrame({"unit": ["u", "v", "u", "v", "u"], "talk": ["a", "b", "b", "a", "c"],
                          "A": [1, 0, 0, 1, 1], "B": [0, 1, 0, 1, 0]})
    with pytest.warns(UserWarning, match=r"the key 'a' comes back on line 3 after other "
                                         r"conversations.*pass order=") as caught:
        norv.unit_networks(lines, units="unit", conversations="talk", codes=["A", "B"])
    assert len(caught) == 1
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        norv.unit_networks(lines.sort_values("talk", kind="stable"), units="unit",
                           conversations="talk", codes=["A", "B"])
        norv.unit_networks(lines.assign(turn=range(5)), units="unit", conversations="talk",
                           codes=["A", "B"], order="turn")


# --- Small units -----------------------------------------------------------------

@pytest.mark.filterwarnings("ignore:conversations. the key")
def test_min_lines_drops_small_units_and_line_counts_name_every_unit():
    frame = random_lines(8, n_units=12)
    frame.loc[frame.index[:3], "unit"] = "rare"
    codes = [c for c in frame.columns if c[0] == "c" and c[1:].isdigit()]
    everyone, lines = norv.unit_networks(frame, units="unit", conversations="conversation",
                                         codes=codes, return_line_counts=True)
    pd.testing.assert_series_equal(lines, frame.groupby("unit").size().rename("lines"),
                                   check_index_type=False)
    big = norv.unit_networks(frame, units="unit", conversations="conversation", codes=codes,
                             min_lines=lines.min() + 1)
    # Dropped units' lines still count as context: the kept rows are unchanged.
    pd.testing.assert_frame_equal(big, everyone.loc[lines >= lines.min() + 1])
    assert "rare" in everyone.index and "rare" not in big.index
    with pytest.raises(ValueError, match=r"min_lines=1000 leaves no unit: the largest has \d+ lines"):
        norv.unit_networks(frame, units="unit", conversations="conversation", codes=codes,
                           min_lines=1000)


# --- Keys and columns that cannot be read as named -------------------------------

@pytest.mark.parametrize("change, kwargs, error, match", [
    (lambda f: pd.concat([f, f[["A"]]], axis=1), {}, ValueError,
     "codes: data has more than one column named 'A'"),
    (lambda f: pd.concat([f, f[["unit"]]], axis=1), {}, ValueError,
     "units: data has more than one column named 'unit'"),
    (lambda f: f.rename(columns={"A": 1}).assign(**{"1": [0, 1]}), {"codes": [1, "1"]},
     ValueError, "codes 1 and '1' would both be named '1'"),
    (None, {"window": 10**30}, ValueError, r"window must be at most 9223372036854775807 lines"),
    (None, {"window": "30s"}, ValueError, "window '30s' is a span of time: name the column"),
    (lambda f: f.assign(t=[0.0, 1.0]), {"window": 3, "time": "t"}, ValueError,
     "window must be a span of time such as '30s' with time="),
    (lambda f: f.assign(t=[0.0, 1.0]), {"window": "-3s", "time": "t"}, ValueError,
     "window must be a positive span of time"),
    (lambda f: f.assign(t=["a", "b"]), {"window": "3s", "time": "t"}, ValueError,
     "time column 't' must hold seconds"),
    (lambda f: f.assign(unit=pd.array(["u", pd.NA], dtype="string")), {}, ValueError,
     "units column 'unit' has no value on line 1"),
    (lambda f: f.assign(talk=[pd.Timestamp("2024-01-01"), pd.NaT]), {}, ValueError,
     "conversations column 'talk' has no value on line 1"),
    (lambda f: f.assign(A=pd.to_datetime(["2024-01-01", "2024-01-02"])), {}, ValueError,
     "codes column 'A' must hold numbers, booleans or words"),
    (lambda f: f.assign(A=["x", -1]), {}, ValueError, "codes column 'A' has the negative value -1 on line 1"),
    (None, {"binary": "unit"}, ValueError, "binary must be True, False or 'conversation'"),
    (None, {"order": "when"}, ValueError, "order names the column 'when'"),
    (lambda f: f.assign(turn=[1, None]), {"order": "turn"}, ValueError,
     "order column 'turn' has no value on line 1"),
    (None, {"true_values": "x"}, TypeError, "true_values must be a list of words"),
    (None, {"true_values": ["ok"], "false_values": ["OK"]}, ValueError, "'OK' is in true_values too"),
    (None, {"min_lines": 0}, ValueError, "min_lines must be at least 1"),
])
def test_bad_keys_and_options_are_named(change, kwargs, error, match):
    frame = good() if change is None else change(good())
    arguments = {"units": "unit", "conversations": "talk", "codes": ["A", "B"], **kwargs}
    with pytest.raises(error, match=match):
        norv.unit_networks(frame, **arguments)


def test_words_may_be_added():
    lines = pd.DataFrame({"unit": ["u", "u"], "talk": 1, "A": ["coded", "x"], "B": ["X", "-"]})
    with pytest.raises(ValueError, match=r"codes column 'A' has the word 'coded' on line 0"):
        norv.unit_networks(lines, units="unit", conversations="talk", codes=["A", "B"])
    out = norv.unit_networks(lines, units="unit", conversations="talk", codes=["A", "B"],
                             true_values=["Coded"], false_values=["-"], window=1)
    assert out["A & B"].tolist() == [1]


@pytest.mark.filterwarnings("ignore:conversations. the key")
@pytest.mark.parametrize("seed", range(12))
def test_random_tables_with_nan_and_several_keys_match_the_rule(seed):
    """Random tables as the fuzzing found them: NaN cells read as absent,
    unit keys of mixed order over two columns, conversation keys coming
    back, windows from 1 to the whole conversation."""
    rng = np.random.default_rng(100 + seed)
    n_codes = int(rng.integers(2, 9))
    frame = random_lines(seed, n_lines=int(rng.integers(1, 200)), n_codes=n_codes,
                         units=["str", "int", "uint"][seed % 3])
    codes = [f"c{k}" for k in range(n_codes)]
    values = frame[codes].to_numpy(copy=True)
    values[rng.random(values.shape) < 0.1] = np.nan
    frame[codes] = values
    frame["side"] = rng.choice(["b", "a"], len(frame))
    window = [1, 2, 3, 5, None][seed % 5]
    ours = norv.unit_networks(frame, units=["side", "unit"], conversations="conversation",
                              codes=codes, window=window, nan_as_zero=True)
    ids, uniques = pd.factorize(pd.MultiIndex.from_frame(frame[["side", "unit"]]), sort=True)
    expected = reference_unit_networks(np.nan_to_num(values), frame["conversation"].tolist(),
                                       ids, len(uniques), window)
    assert list(ours.index) == list(uniques)
    np.testing.assert_array_equal(ours.to_numpy(), expected)


# --- Key columns of every kind, and orders read by the fast routes ---------------

def factorized_index(frame, columns):
    """The units' ids and index as pandas gives them: each column factorised
    with sort=True, the keys ordered by their tuples of codes."""
    codes, levels = zip(*(pd.factorize(frame[c], sort=True) for c in columns))
    if len(columns) == 1:
        return codes[0], pd.Index(levels[0], name=columns[0])
    tuples = np.stack(codes, axis=1)
    distinct, ids = np.unique(tuples, axis=0, return_inverse=True)
    index = pd.MultiIndex(levels=list(levels), codes=list(distinct.T), names=columns)
    return ids.reshape(-1), index


def arrow_text(values, large=False):
    pa = pytest.importorskip("pyarrow")
    return pd.array(values, dtype=pd.ArrowDtype(pa.large_string() if large else pa.string()))


KEY_FORMS = {
    "str": lambda names: pd.array(names, dtype="str"),
    "object": lambda names: np.array(names, dtype=object),
    "python string": lambda names: pd.array(names, dtype=pd.StringDtype("python")),
    "arrow string": lambda names: arrow_text(names),
    "arrow large string": lambda names: arrow_text(names, large=True),
    "categorical": lambda names: pd.Categorical(names, categories=sorted(set(names))[::-1]),
    "int8": lambda names: np.array([len(n) * 7 % 200 - 100 for n in names], dtype=np.int8),
    "uint64": lambda names: np.array([2**63 + 977 * len(n) for n in names], dtype=np.uint64),
    "wide int64": lambda names: np.array([(-1) ** len(n) * 10**15 * len(n) for n in names]),
    "bool": lambda names: np.array([len(n) % 2 == 0 for n in names]),
    "float": lambda names: np.array([len(n) / 4 for n in names]),
    "nullable Int64": lambda names: pd.array([len(n) for n in names], dtype="Int64"),
    "datetime": lambda names: pd.to_datetime([len(n) for n in names], unit="D"),
}
# Short and long words, non-ASCII, a prefix of another, with a NUL byte, empty,
# long ones of one length differing in their last byte.
NAMES = ["ana", "Ana", "ánade", "an", "a\x00", "a", "", "a fairly long speaker name",
         "a fairly long speaker namf", "a fairly long speaker name, continued", "zoë", "bob"]


@pytest.mark.filterwarnings("ignore:conversations. the key")
@pytest.mark.parametrize("form", list(KEY_FORMS))
def test_key_columns_of_every_kind_index_as_pandas_sorts_them(form):
    rng = np.random.default_rng(len(form))
    n = 400
    names = list(rng.choice(NAMES, n))
    frame = pd.DataFrame({"who": KEY_FORMS[form](names), "side": rng.choice(["b", "a"], n),
                          "talk": np.repeat(np.arange(n // 20), 20),
                          "A": rng.integers(0, 2, n), "B": rng.integers(0, 2, n),
                          "C": rng.integers(0, 2, n)})
    # A slice of the table: Arrow arrays then start at an offset.
    frame = frame.iloc[7:]
    codes = ["A", "B", "C"]
    for units in (["who"], ["side", "who"], ["who", "side"]):
        ours = norv.unit_networks(frame, units=units if len(units) > 1 else units[0],
                                  conversations=["talk", "who"], codes=codes, window=3)
        ids, index = factorized_index(frame, units)
        conversation = list(zip(frame["talk"], pd.factorize(frame["who"])[0]))
        expected = reference_unit_networks(frame[codes].to_numpy(), conversation, ids,
                                           len(index), 3)
        pd.testing.assert_index_equal(ours.index, index, exact=True)
        np.testing.assert_array_equal(ours.to_numpy(), expected)


@pytest.mark.parametrize("column, values, line", [
    ("unit", lambda n: arrow_text(["u"] * (n - 2) + [None, "v"]), 4),
    ("unit", lambda n: pd.array(["u"] * (n - 1) + [pd.NA], dtype="str"), 5),
    ("unit", lambda n: pd.Categorical(["u"] * (n - 3) + [None, "u", "u"]), 3),
    ("talk", lambda n: np.array([1.0] * (n - 1) + [np.nan]), 5),
    ("talk", lambda n: np.array(["a"] * (n - 2) + [None, "a"], dtype=object), 4),
])
def test_missing_keys_of_every_kind_are_named(column, values, line):
    frame = pd.DataFrame({"unit": ["u", "v"] * 3, "talk": ["a"] * 6, "A": [1, 0] * 3,
                          "B": [0, 1] * 3})
    frame[column] = values(len(frame))
    role = {"unit": "units", "talk": "conversations"}[column]
    with pytest.raises(ValueError, match=rf"{role} column '{column}' has no value on line {line}"):
        norv.unit_networks(frame, units="unit", conversations="talk", codes=["A", "B"])


def shuffled_turns(seed, n_codes=5):
    """Lines of contiguous conversations with each line's turn, in a shuffled
    row order."""
    frame = sorted_lines(seed, n_codes=n_codes)
    frame["turn"] = frame.groupby("conversation").cumcount()
    return frame, frame.sample(frac=1.0, random_state=seed)


ORDER_FORMS = {
    "turns from 0": lambda turn: turn,
    "turns from 1, int32": lambda turn: (turn + 1).astype(np.int32),
    "turns with gaps": lambda turn: 3 * turn - 50,
    "sparse integers": lambda turn: turn * 10**12,
    "float": lambda turn: turn * 0.5 - 3.0,
    "datetime": lambda turn: pd.Timestamp("2024-05-01") + pd.to_timedelta(turn, unit="s"),
    "unsigned": lambda turn: turn.astype(np.uint16),
}


@pytest.mark.parametrize("form", list(ORDER_FORMS))
@pytest.mark.parametrize("n_codes, binary, directed, window", [
    (5, False, False, 3), (5, "conversation", False, None), (5, True, True, 2),
    (70, False, False, 2),
])
def test_order_of_every_kind_counts_as_the_sorted_table(form, n_codes, binary, directed, window):
    frame, shuffled = shuffled_turns(len(form) + n_codes, n_codes)
    codes = [f"c{k}" for k in range(n_codes)]
    shuffled = shuffled.assign(when=ORDER_FORMS[form](shuffled["turn"]))
    kwargs = dict(units="unit", conversations="conversation", codes=codes, window=window,
                  binary=binary, directed=directed)
    expected = norv.unit_networks(frame, **kwargs)
    pd.testing.assert_frame_equal(norv.unit_networks(shuffled, order="when", **kwargs), expected)


@pytest.mark.parametrize("change", [
    lambda turn: np.where(turn == 5, 4, turn),            # a turn twice, one missing
    lambda turn: np.where(turn == turn.max(), 0, turn),   # the last turn as the first
    lambda turn: np.where(turn % 7 == 3, turn - 1, turn),  # ties in many conversations
])
def test_ties_are_named_alike_by_every_route(change):
    _, shuffled = shuffled_turns(4)
    shuffled = shuffled.assign(turn=change(shuffled["turn"].to_numpy()),
                               t=shuffled["turn"].to_numpy() * 1.0)
    kwargs = dict(units="unit", conversations="conversation", codes=["c0", "c1"], order="turn")
    with pytest.raises(ValueError, match="have the same order") as by_lines:
        norv.unit_networks(shuffled, **kwargs)
    # With a window of time the lines go through the reading order first.
    with pytest.raises(ValueError, match="have the same order") as through_order:
        norv.unit_networks(shuffled, window="1000s", time="t", **kwargs)
    assert str(by_lines.value) == str(through_order.value)
