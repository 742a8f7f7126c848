"""Arguments are checked before the core runs: a mistake raises an error that
names the argument and says what was expected and what came; the arguments
are left as they were; valid arguments give the core's result bit for bit."""
import re

import numpy as np
import pytest

import _norv
import norv
from helpers.calls import assert_same_result

rng = np.random.default_rng(3)
P5 = rng.normal(size=(5, 2))
B = rng.poisson(1.0, (6, 3)).astype(float)

# (call, exception, words the message must hold); the first block is the
# list of mistakes that the bare core answers without an error.
MISTAKES = [
    (lambda: norv.group_stats(np.ones((5, 2)), np.ones((5, 3))), ValueError,
     "g2 must have 2 columns.*shape \\(5, 3\\)"),
    (lambda: norv.mean_ci(P5, conf_level=95), ValueError, "conf_level must be in \\(0, 1\\).*95"),
    (lambda: norv.fit_poly(P5, criterion="AICc"), ValueError,
     "criterion must be one of 'loocv', 'aic', got 'AICc'"),
    (lambda: norv.fit_poly(P5, basis="orthonormal"), ValueError,
     "basis must be one of 'orthogonal', 'raw'"),
    (lambda: norv.fit_poly(np.ones((5, 3))), ValueError, "points must have 2 columns.*\\(5, 3\\)"),
    (lambda: norv.fit_poly(np.ones((2, 5))), ValueError, "points must have 2 columns.*\\(2, 5\\)"),
    (lambda: norv.lookback_block(B, segment_ids=[1] * 5), ValueError,
     "segment_ids must have one label per row of block \\(6\\).*got 5"),
    (lambda: norv.lookback_block(B, lookback_size=0), ValueError, "lookback_size must be at least 1"),
    (lambda: norv.ema_block(B, alpha=1.5), ValueError, "alpha must be in \\(0, 1\\].*1.5"),
    (lambda: norv.dist_dist_correlation(np.ones((4, 2)), np.ones((5, 2))), ValueError,
     "Y must have 4 rows"),
    (lambda: norv.fold_directed_network(np.ones(5)), ValueError, "v must hold an n×n.*5 values"),
    # further checks
    (lambda: norv.mean_ci(P5, conf_level=0.0), ValueError, "conf_level"),
    (lambda: norv.mean_ci(P5, conf_level=float("nan")), ValueError, "conf_level"),
    (lambda: norv.mean_ci(P5, conf_level="0.95"), TypeError, "conf_level must be a real number"),
    (lambda: norv.ema_block(B, alpha=0.0), ValueError, "alpha"),
    (lambda: norv.ema_block(B, segment_ids=[1] * 7), ValueError, "segment_ids.*got 7"),
    (lambda: norv.ema_block(B, segment_ids="aabbcc"), TypeError, "segment_ids must be a sequence"),
    (lambda: norv.lookback_block(B, 2.5), TypeError, "lookback_size must be an integer"),
    (lambda: norv.lookback_block(B, aggregate_mean=1), TypeError, "aggregate_mean must be True or False"),
    (lambda: norv.fit_poly(P5, t=np.linspace(0, 1, 4)), ValueError, "t must have 5 entries"),
    (lambda: norv.fit_poly(P5, t=[0, 1, np.nan, 3, 4]), ValueError, "t must be finite"),
    (lambda: norv.fit_poly(P5, max_degree=0), ValueError, "max_degree must be at least 1"),
    (lambda: norv.fit_poly(P5, fixed_degree=5), ValueError, "fixed_degree must be at most n - 1 = 4"),
    (lambda: norv.fit_poly(P5, fixed_degree=-1), ValueError, "fixed_degree must be at least 0"),
    (lambda: norv.fit_poly(P5[:1]), ValueError, "points must have at least 2 rows"),
    (lambda: norv.fit_poly(P5, criterion=None), TypeError, "criterion must be a string"),
    (lambda: norv.fit_poly(P5[:, 0]), ValueError, "points must be a 2-D array.*1-D"),
    (lambda: norv.signed_turn_lag(P5, P5, range(4), range(5), 1), ValueError,
     "times_a must have 5 entries"),
    (lambda: norv.signed_turn_lag(P5, P5, range(5), [0, 2, 1, 3, 4], 1), ValueError,
     "times_b must be in ascending order"),
    (lambda: norv.signed_turn_lag(P5, np.ones((5, 3)), range(5), range(5), 1), ValueError,
     "pts_b must have 2 columns"),
    (lambda: norv.signed_turn_lag(P5, P5, range(5), range(5), 1.0), TypeError,
     "delta must be an integer"),
    (lambda: norv.sweep_signed_turn_lags(P5, P5, range(5), range(5), 0), ValueError,
     "max_lag must be at least 1"),
    (lambda: norv.dist_dist_correlation(P5[:2], P5[:2]), ValueError, "at least 3 rows"),
    (lambda: norv.integrated_distance([1.0], [0.0], [0.0], [0.0], 1.0, 0.0), ValueError,
     "t_start must not be above t_end"),
    (lambda: norv.integrated_distance([1.0], [0.0], [0.0], [0.0], 0.0, np.inf), ValueError,
     "t_end must be a finite number"),
    (lambda: norv.lagged_distance([1.0], [0.0], [0.0], [0.0], lag=-0.1), ValueError,
     "lag must be in \\[0, 0.999\\)"),
    (lambda: norv.lagged_distance([1.0], [0.0], [0.0], [0.0], lag=0.999), ValueError, "lag"),
    (lambda: norv.network_to_vector(np.ones((2, 3)), full=False), ValueError, "x must be square"),
    (lambda: norv.network_to_vector(np.ones((1, 1)), full=False), ValueError, "at least 2 codes"),
    (lambda: norv.fold_directed_network([7.0]), ValueError, "at least 2 codes"),
    (lambda: norv.connection_indices(4, row=2), ValueError, "row must be -1.*got 2"),
    (lambda: norv.connection_indices(-3), ValueError, "len must be at least 0"),
    (lambda: norv.choose_two(-3), ValueError, "n must be at least 0"),
    (lambda: norv.n_connections(4, diagonal=1), TypeError, "diagonal must be True or False"),
    (lambda: norv.connection_names("XYZ"), TypeError, "v must be a sequence of code names"),
    (lambda: norv.connection_names(["X", 2]), TypeError, "v must hold strings.*position 1"),
    (lambda: norv.center_points(np.ones((0, 3))), ValueError, "at least one row"),
    (lambda: norv.center_points(np.ones((2, 2, 2))), ValueError, "values must be a 2-D array"),
    (lambda: norv.center_points([["a", "b"]]), TypeError, "values must hold real numbers"),
    (lambda: norv.center_points(np.ones((2, 2), dtype=complex)), TypeError, "real numbers"),
    (lambda: norv.outlier_ci(P5, iqr_factor=-1.0), ValueError, "iqr_factor must be a finite number >= 0"),
    (lambda: norv.group_stats(P5, P5, nan_policy="ignore"), ValueError,
     "nan_policy must be one of 'propagate', 'omit', 'raise', got 'ignore'"),
    (lambda: norv.nesting_candidates(B, threshold=1.5), ValueError, "threshold must be in \\(0, 1\\]"),
    (lambda: norv.nesting_candidates(B, min_rows=-1), ValueError, "min_rows must be at least 0"),
    (lambda: norv.normalize_networks([1.0, 2.0]), ValueError, "m must be a 2-D array"),
]


@pytest.mark.parametrize(("call", "error", "message"), MISTAKES,
                         ids=[m[2][:40] for m in MISTAKES])
def test_mistakes_are_named(call, error, message):
    with pytest.raises(error, match=message):
        call()


def test_pandas_mistakes_name_the_columns():
    pd = pytest.importorskip("pandas")
    g1 = pd.DataFrame(P5, columns=["x", "y"])
    with pytest.raises(ValueError, match="g2 must have the same columns as g1"):
        norv.group_stats(g1, pd.DataFrame(P5, columns=["y", "x"]))
    with pytest.raises(TypeError, match="g2 must hold real numbers, got a column of dtype"):
        norv.group_stats(g1, pd.DataFrame({"x": ["a"] * 5, "y": P5[:, 1]}))
    with pytest.raises(ValueError, match="g1 must be a 2-D array"):
        norv.group_stats(g1["x"], g1)


def test_choice_words_ignore_case_and_give_the_core_result():
    t = np.linspace(0, 1, 8)
    points = np.column_stack([t, np.sin(3 * t)]) + rng.normal(0, 0.01, (8, 2))
    for criterion, basis in (("AIC", "Raw"), ("LOOCV", "ORTHOGONAL")):
        ours = norv.fit_poly(points, criterion=criterion, basis=basis)
        core = _norv.trajectory.fit_poly(points, criterion=criterion.lower(), basis=basis.lower())
        assert ours.degree == core["degree"] and ours.basis == basis.lower()
        np.testing.assert_array_equal(ours.coeffs_x, core["coeffs_x"])


def test_rejection_leaves_the_arguments_unchanged():
    block = B.copy()
    ids = [1, 1, 2, 2, 3]
    with pytest.raises(ValueError):
        norv.lookback_block(block, 3, segment_ids=ids)
    assert ids == [1, 1, 2, 2, 3]
    np.testing.assert_array_equal(block, B)


# One valid call per function: the package gives exactly the core's answer.
SAME = [
    ("choose_two", (7,)), ("n_connections", (5, True)), ("connection_indices", (5, 0, True)),
    ("code_connections", (rng.normal(size=6),)), ("fold_directed_network", (rng.normal(size=16), True)),
    ("network_to_vector", (rng.normal(size=(4, 4)), False, True)),
    ("connection_names", (["a", "b", "c"], True)),
    ("normalize_networks", (B,)), ("scale_networks", (B,)),
    ("center_points", (P5,)), ("mean_ci", (P5, 0.9)), ("outlier_ci", (P5, 2.0)),
    ("group_stats", (P5, rng.normal(size=(7, 2)))),
    ("lookback_block", (B, 3, True, True, [4, 4, 9, 9, 9, 4])),
    ("ema_block", (B, 0.3, [4, 4, 9, 9, 9, 4])),
    ("eval_curve", (np.array([1.0, 2.0, 3.0]), np.array([0.0, 1.0]), np.linspace(-1, 2, 7))),
    ("integrated_distance", (np.array([1.0, 2.0]), np.array([0.0, 1.0, 3.0]), np.array([0.5]),
                             np.array([2.0]), -1.0, 2.0)),
    ("lagged_distance", (np.array([1.0, 2.0]), np.array([0.0, 1.0, 3.0]), np.array([0.5]),
                         np.array([2.0]), 0.3)),
    ("dist_dist_correlation", (rng.normal(size=(6, 3)), rng.normal(size=(6, 2)))),
]


def core_of(name):
    for sub in ("adjacency", "normalization", "modeling", "door", "trajectory", "nesting"):
        if hasattr(getattr(_norv, sub), name):
            return getattr(getattr(_norv, sub), name)
    raise LookupError(name)


@pytest.mark.parametrize(("name", "args"), SAME, ids=[s[0] for s in SAME])
def test_valid_arguments_give_the_core_result(name, args):
    ours = getattr(norv, name)(*args)
    core = core_of(name)(*args)
    if name == "group_stats":
        for field in ("t", "df", "pvalue_t", "cohens_d", "means", "sds", "U", "pvalue_u",
                      "effect_r", "medians"):
            np.testing.assert_array_equal(getattr(ours, field), getattr(core, field))
        assert list(ours.n1) == [core.n1] * 2 and list(ours.n2) == [core.n2] * 2
    else:
        assert type(ours) is type(core)
        assert_same_result(ours, core)


def test_dict_results_hold_the_core_figures():
    t = np.linspace(0, 1, 9)
    points = np.column_stack([t ** 2, np.cos(t)])
    times = np.arange(9.0)
    cases = [
        (norv.fit_poly(points, None, 4, 0, "aic", "raw"),
         _norv.trajectory.fit_poly(points, None, 4, 0, "aic", "raw")),
        (norv.eval_derivatives([1.0, 0.5, -2.0], [0.0, 1.0, 0.0, 1.0], t),
         _norv.trajectory.eval_derivatives(np.array([1.0, 0.5, -2.0]),
                                           np.array([0.0, 1.0, 0.0, 1.0]), t)),
        (norv.signed_turn_lag(points, points[::-1], times, times, 2),
         _norv.trajectory.signed_turn_lag(points, points[::-1].copy(), times, times, 2)),
        (norv.sweep_signed_turn_lags(points, points[::-1], times, times, 4),
         _norv.trajectory.sweep_signed_turn_lags(points, points[::-1].copy(), times, times, 4)),
        (norv.nesting_candidates(B > 1, 0.5, 1),
         _norv.nesting.nesting_candidates((B > 1).astype(float), 0.5, 1)),
    ]
    for ours, core in cases:
        items = core.items() if isinstance(core, dict) else (
            (name, getattr(core, name)) for name in ("cooccurrence", "pairs", "containment",
                                                      "duplicates"))
        for key, expected in items:
            value = getattr(ours, key)
            if isinstance(expected, np.ndarray):
                np.testing.assert_array_equal(value, expected, err_msg=key)
            else:
                assert value == expected and type(value) is type(expected), key


# B's times as the ascending check must see them: a fall between two numbers
# is refused, ties, infinities, signed zeros and a NaN beside a fall are not
# (numpy's pairwise comparison is the reference), in views of any stride.
FALLING = np.array([4.0, 9.0, 3.0, 9.0, 2.0, 9.0, 2.0, 9.0, 5.0, 9.0])
TIMES_B = {
    "ties": np.array([0.0, 1.0, 1.0, 2.0, 3.0]),
    "nan beside a fall": np.array([0.0, 1.0, np.nan, 0.5, 3.0]),
    "falls at the end": np.array([0.0, 1.0, 2.0, 3.0, 2.5]),
    "falls at the start": np.array([1.0, 0.0, 2.0, 3.0, 4.0]),
    "infinite ends": np.array([-np.inf, 0.0, 0.0, 1.0, np.inf]),
    "signed zeros": np.array([0.0, -0.0, 0.0, 1.0, 2.0]),
    "strided, ascending": np.arange(10.0)[::2],
    "strided, falling": FALLING[::2],
    "strided, only the skipped values fall":
        np.array([0.0, 9.0, 1.0, 8.0, 2.0, 7.0, 3.0, 6.0, 4.0, 5.0])[::2],
    "reversed": np.arange(5.0)[::-1],
}


@pytest.mark.parametrize("times_b", TIMES_B.values(), ids=TIMES_B.keys())
@pytest.mark.parametrize("function", [norv.signed_turn_lag, norv.sweep_signed_turn_lags])
def test_times_b_are_refused_exactly_where_they_fall(function, times_b):
    times_a = np.arange(5.0)
    if (times_b[1:] < times_b[:-1]).any():
        with pytest.raises(ValueError, match="times_b must be in ascending order"):
            function(P5, P5, times_a, times_b, 1)
    else:
        function(P5, P5, times_a, times_b, 1)
