"""norv.unit_networks against the rule written out line by line, and its
refusals of bad tables."""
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
    (lambda f: f.assign(A=["x", "y"]), {}, ValueError, "codes column 'A' must be numeric, got dtype (object|str)"),
    (lambda f: f.assign(B=[0, -2]), {}, ValueError, "codes column 'B' has the negative value -2.0 on line 1"),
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
