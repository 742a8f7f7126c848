"""Result objects: fields by attribute, read-only and unshared, int64 counts
and lags, a repr that shows the figures, tidy frames, and pickling."""
import copy
import pickle

import numpy as np
import pytest

import norv

rng = np.random.default_rng(5)
TIMES = np.arange(8.0)
TRACK = np.column_stack([TIMES, TIMES ** 2])
T = np.linspace(0, 1, 7)


def results():
    return {
        "group_stats": norv.group_stats(rng.normal(size=(6, 2)), rng.normal(size=(5, 2))),
        "group_stats omit": norv.group_stats([[1.0, np.nan], [2.0, 1.0], [4.0, 2.0]],
                                             [[0.0, 1.0], [1.0, 3.0]], nan_policy="omit"),
        "nesting": norv.nesting_candidates(rng.random((30, 4)) < 0.5, 0.6, 2),
        "fit_poly": norv.fit_poly(np.column_stack([T, np.cos(T)])),
        "eval_derivatives": norv.eval_derivatives([0.0, 1.0, 2.0], [1.0, -1.0], T),
        "signed_turn_lag": norv.signed_turn_lag(TRACK, TRACK, TIMES, TIMES, 1),
        "sweep": norv.sweep_signed_turn_lags(TRACK, TRACK, TIMES, TIMES, 3),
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
            if edited.size:
                edited.flat[0] += 1
                assert not np.array_equal(edited, getattr(result, field))
    with pytest.raises(AttributeError):
        result.some_new_field = 1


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
