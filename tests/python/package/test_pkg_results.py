"""Result objects: fields by attribute, read-only and unshared, int64 counts
and lags, a repr that shows the figures, tidy frames, and pickling."""
import copy
import gc
import dataclasses
import copyreg
import io
import pickle
import re
import sys

import numpy as np
import pytest

import norv

rng = np.random.default_rng(5)
TIMES = np.arange(8.0)
TRACK = np.column_stack([TIMES, TIMES ** 2])
T = np.linspace(0, 1, 7)


def networks(units=12, codes=6):
    """Units' networks over the pairs of six codes, in two groups."""
    pd = pytest.importorskip("pandas")
    values = rng.poisson(2.0, size=(units, codes * (codes - 1) // 2)).astype(float)
    values[::2, 0] += 3.0
    index = pd.MultiIndex.from_arrays([np.where(np.arange(units) % 2, "b", "a"),
                                       [f"u{k}" for k in range(units)]], names=["group", "unit"])
    return pd.DataFrame(values, index=index,
                        columns=norv.connection_names([f"c{k}" for k in range(codes)]))


def results():
    return {
        "project": norv.project(networks().to_numpy(), groups=["a", "b"] * 6),
        "project frame": norv.project(networks(), groups="group", dims=3),
        "group_stats": norv.group_stats(rng.normal(size=(6, 2)), rng.normal(size=(5, 2))),
        "group_stats omit": norv.group_stats([[1.0, np.nan], [2.0, 1.0], [4.0, 2.0]],
                                             [[0.0, 1.0], [1.0, 3.0]], nan_policy="omit"),
        "nesting": norv.nesting_candidates(rng.random((30, 4)) < 0.5, 0.6, 2),
        "fit_poly": norv.fit_poly(np.column_stack([T, np.cos(T)])),
        "eval_derivatives": norv.eval_derivatives([0.0, 1.0, 2.0], [1.0, -1.0], T),
        "signed_turn_lag": norv.signed_turn_lag(TRACK, TRACK, TIMES, TIMES, 1),
        "sweep": norv.sweep_signed_turn_lags(TRACK, TRACK, TIMES, TIMES, 3),
        "permutation_test": norv.permutation_test(rng.normal(size=(6, 2)), rng.normal(size=(5, 2)),
                                                  n_resamples=9, rng=0, return_null=True),
    }


RESULTS = results()


@pytest.mark.parametrize("name", RESULTS)
def test_fields_are_read_only_and_not_shared(name):
    result = RESULTS[name]
    for field in type(result)._fields:
        value = getattr(result, field)
        assert getattr(result, field) is value
        with pytest.raises(AttributeError, match="read-only"):
            setattr(result, field, value)
        if isinstance(value, np.ndarray):
            assert not value.flags.writeable
            with pytest.raises(ValueError):
                value[...] = 0
            edited = value.copy()
            if edited.size and edited.dtype.kind in "fiu":   # labels are left alone
                edited.flat[0] += 1
                assert not np.array_equal(edited, getattr(result, field))
    with pytest.raises(AttributeError):
        result.some_new_field = 1
    assert dataclasses.is_dataclass(result)
    assert tuple(f.name for f in dataclasses.fields(result)) == type(result)._fields


@pytest.mark.parametrize("name", RESULTS)
def test_results_pickle_and_copy(name):
    result = RESULTS[name]
    for protocol in (2, pickle.HIGHEST_PROTOCOL):
        back = pickle.loads(pickle.dumps(result, protocol=protocol))
        assert type(back) is type(result) and repr(back) == repr(result)
        for field in type(result)._fields:
            a, b = getattr(result, field), getattr(back, field)
            if isinstance(a, np.ndarray):
                assert a.dtype == b.dtype and not b.flags.writeable
                np.testing.assert_array_equal(a, b)
            elif hasattr(a, "equals"):   # pandas labels
                assert a.equals(b)
            else:
                assert a == b or (a != a and b != b)
    assert copy.copy(result) is result and copy.deepcopy(result) is result


def test_counts_and_lags_are_int64():
    r = RESULTS["sweep"]
    assert r.lags.dtype == np.int64 and r.valid_counts.dtype == np.int64
    assert r.lags.tolist() == [-3, -2, -1, 0, 1, 2, 3]
    assert type(r.best_lag) is int and r.best_lag == 0
    lag = RESULTS["signed_turn_lag"]
    assert (lag.lag, lag.valid_count) == (1, 7) and type(lag.valid_count) is int
    stats = RESULTS["group_stats omit"]
    assert stats.n1.dtype == np.int64 and stats.n1.tolist() == [3, 2]
    for array in (RESULTS["nesting"].cooccurrence, RESULTS["nesting"].pairs):
        assert array.dtype == np.int64 and "dtype" not in repr(array)


def test_repr_shows_the_figures():
    text = repr(RESULTS["group_stats"])
    assert text.startswith("GroupStatsResult(") and "pvalue_u=[" in text
    fit = RESULTS["fit_poly"]
    assert f"degree={fit.degree}" in repr(fit) and "coeffs_x=[" in repr(fit)


def test_tidy_frames_have_one_row_per_dimension_pair_or_lag():
    pytest.importorskip("pandas")
    stats = RESULTS["group_stats"].to_frame()
    assert stats.shape == (2, 15) and stats.index.name == "dimension"
    np.testing.assert_array_equal(stats["mean2"], RESULTS["group_stats"].means[1])
    nest = RESULTS["nesting"]
    assert len(nest.to_frame()) == len(nest.pairs)
    sweep = RESULTS["sweep"].to_frame()
    assert sweep.index.tolist() == list(range(-3, 4)) and sweep["valid_count"].dtype == np.int64
    assert len(RESULTS["eval_derivatives"].to_frame()) == len(T)
    assert RESULTS["fit_poly"].to_frame().index.name == "power"
    assert RESULTS["signed_turn_lag"].to_frame().shape == (1, 3)


def test_results_travel_to_worker_processes():
    import multiprocessing
    from concurrent.futures import ProcessPoolExecutor
    g1, g2 = rng.normal(size=(5, 3)), rng.normal(size=(6, 3))
    # A fresh interpreter, as a Dask worker is: the function travels by name.
    with ProcessPoolExecutor(1, mp_context=multiprocessing.get_context("spawn")) as pool:
        remote = pool.submit(norv.group_stats, g1, g2).result(timeout=120)
    np.testing.assert_array_equal(remote.pvalue_u, norv.group_stats(g1, g2).pvalue_u)


def pickled_as(result, reduction):
    """`result` pickled through `reduction` (as a tampered payload would be)."""
    buffer = io.BytesIO()
    pickler = pickle.Pickler(buffer, protocol=pickle.HIGHEST_PROTOCOL)
    pickler.dispatch_table = {type(result): lambda obj: reduction}
    pickler.dump(result)
    return buffer.getvalue()


def state_of(result):
    rebuild, (cls, values) = result.__reduce__()
    return rebuild, cls, values


WITHHELD = {
    "short": lambda rebuild, cls, values: ((rebuild, (cls, values[:-1])), ValueError),
    "long": lambda rebuild, cls, values: ((rebuild, (cls, values + (None,))), ValueError),
    "none": lambda rebuild, cls, values: ((rebuild, (cls, None)), TypeError),
    "list": lambda rebuild, cls, values: ((rebuild, (cls, list(values))), TypeError),
    "a field None": lambda rebuild, cls, values: ((rebuild, (cls, (None,) + values[1:])),
                                                 TypeError),
    "no state": lambda rebuild, cls, values: ((copyreg.__newobj__, (cls,)), TypeError),
    "state None": lambda rebuild, cls, values: ((copyreg.__newobj__, (cls,), None), TypeError),
    "bare new": lambda rebuild, cls, values: ((cls.__new__, (cls,)), TypeError),
}


@pytest.mark.parametrize("how", WITHHELD)
@pytest.mark.parametrize("name", RESULTS)
def test_a_short_missing_or_none_state_is_refused_at_load(name, how):
    result = RESULTS[name]
    reduction, error = WITHHELD[how](*state_of(result))
    with pytest.raises(error, match=type(result).__name__):
        pickle.loads(pickled_as(result, reduction))


def replaced(values, cls, field, change):
    values = list(values)
    values[cls._fields.index(field)] = change(values[cls._fields.index(field)])
    return tuple(values)


OUT_OF_RANGE = [
    ("nesting", "pairs", lambda v: np.where(v == v.max(), 99, v), "'pairs' must be code indices"),
    ("nesting", "duplicates", lambda v: np.array([[-1, 2]]), "'duplicates' must be code indices"),
    ("nesting", "containment", lambda v: v[1:], "'containment' must be of shape"),
    ("nesting", "cooccurrence", lambda v: v[:, 1:], "'cooccurrence' must be of shape"),
    ("nesting", "codes", lambda v: ["a", "b"], "'codes' must be None or a list of 4 labels"),
    ("group_stats", "means", lambda v: v[:1], "'means' must be of shape (2, 2)"),
    ("group_stats", "pvalue_u", lambda v: v + 2, "'pvalue_u' must be p-values in [0, 1] or NaN"),
    ("group_stats", "n1", lambda v: v.astype(float) + 0.5, "'n1' must be an array of int64"),
    ("fit_poly", "coeffs_x", lambda v: v[:-1], "'coeffs_x' must be of shape"),
    ("fit_poly", "basis", lambda v: "cubic", "'basis' must be 'orthogonal' or 'raw'"),
    ("fit_poly", "degree", lambda v: 2.0, "'degree' must be an int"),
    ("eval_derivatives", "speed", lambda v: v[:2], "'speed' must be of shape (7,)"),
    ("signed_turn_lag", "valid_count", lambda v: -1, "'valid_count' must be a count"),
    ("sweep", "valid_counts", lambda v: v[1:], "'valid_counts' must be of shape (7,)"),
    ("permutation_test", "null_t", lambda v: v[1:], "'null_t' must be of shape (9, 2)"),
    ("permutation_test", "pvalue_t", lambda v: -v, "'pvalue_t' must be p-values in [0, 1]"),
    ("permutation_test", "alternative", lambda v: "both", "'alternative' must be 'two-sided'"),
    ("permutation_test", "n_resamples", lambda v: 0, "'n_resamples' must be at least 1"),
    ("project", "explained_values", lambda v: v[:1], "'explained_values' must be of shape (2,)"),
    ("project", "node_values", lambda v: v[1:],
     "'node_values' must be one row per code of the 15 connections"),
    ("project", "fit_values", lambda v: v + 3, "'fit_values' must be correlations in [-1, 1]"),
    ("project", "axis_names", lambda v: ["x"], "'axis_names' must be a list of 2 str"),
    ("project", "groups", lambda v: v[:3], "'groups' must be None or 12 labels"),
    ("project frame", "units", lambda v: v[:3], "'units' must be None or 12 labels"),
]


@pytest.mark.parametrize("name, field, change, message", OUT_OF_RANGE,
                         ids=[f"{c[0]}-{c[1]}" for c in OUT_OF_RANGE])
def test_a_state_out_of_shape_or_range_is_refused_at_load(name, field, change, message):
    result = pickle.loads(pickle.dumps(RESULTS[name]))
    rebuild, cls, values = state_of(result)
    bad = pickled_as(result, (rebuild, (cls, replaced(values, cls, field, change))))
    with pytest.raises((ValueError, TypeError), match=re.escape(message)):
        pickle.loads(bad)
    # The same values through the constructor are refused alike.
    with pytest.raises((ValueError, TypeError), match=re.escape(message)):
        cls(*replaced(values, cls, field, change))


def test_labels_survive_the_round_trip():
    pd = pytest.importorskip("pandas")
    frame = pd.DataFrame(rng.normal(size=(5, 2)), columns=["x", ("y", 1)])
    stats = norv.group_stats(frame, frame + 1.0)
    back = pickle.loads(pickle.dumps(stats))
    assert back.dimensions == ["x", ("y", 1)]
    pd.testing.assert_frame_equal(back.to_frame(), stats.to_frame())


@pytest.mark.parametrize("labels", [None, ["x", ("y", 1)]])
@pytest.mark.parametrize("kind", ["state tuple", "dict"])
def test_a_result_over_the_core_output_reads_it_and_lets_it_go(kind, labels):
    """`_lazy` (one native call) makes an instance of the class itself over
    the source it was given, with the labels only where passed, and the
    source is released with the result."""
    cls = type(RESULTS["group_stats"])
    figures = [np.array(v) for v in RESULTS["group_stats"]._values()[:-1]]  # writable copies
    source = tuple(figures) if kind == "state tuple" else dict(zip(cls._fields, figures))
    held = sys.getrefcount(source)
    result = cls._lazy(source) if labels is None else cls._lazy(source, labels)
    assert type(result) is cls and result.dimensions == labels
    for name, value in zip(cls._fields, figures):
        assert getattr(result, name) is value and not value.flags.writeable
    assert result.to_frame().shape[0] == 2 and pickle.loads(pickle.dumps(result)).dimensions == labels
    del result
    gc.collect()
    assert sys.getrefcount(source) == held


def test_the_result_maker_refuses_a_wrong_class_or_call():
    from norv import _kernels
    from norv._result_base import Result
    with pytest.raises(TypeError, match="subclass"):
        _kernels.result_maker(dict, Result._source, Result._labels)
    with pytest.raises(TypeError, match="slot descriptors"):
        _kernels.result_maker(type(RESULTS["fit_poly"]), Result._source, "labels")
    make = type(RESULTS["fit_poly"])._lazy
    for args in [(), (1, None, 2)]:
        with pytest.raises(TypeError, match=r"\(source, labels=None\)"):
            make(*args)
