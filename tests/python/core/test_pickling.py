"""Pickling and copying of result objects and of the bound functions."""
import copy
import copyreg
import io
import pickle
import pickletools
import re
import shutil
import subprocess
import sys
import sysconfig
import textwrap
from pathlib import Path

import numpy as np
import pytest

import _norv
from _norv import modeling, nesting
from helpers.calls import all_calls, assert_same_result

PROTOCOLS = range(2, pickle.HIGHEST_PROTOCOL + 1)
FUNCTION_TYPE = type(_norv.adjacency.choose_two)
SUBMODULES = ["adjacency", "normalization", "modeling", "door", "trajectory", "nesting"]


def bound_functions():
    """Every public non-class callable of every submodule, found at run time
    so new functions are covered as they are added."""
    found = []
    for sub in SUBMODULES:
        module = getattr(_norv, sub)
        for name, obj in vars(module).items():
            if not name.startswith("_") and callable(obj) and not isinstance(obj, type):
                found.append(pytest.param(obj, id=f"{sub}.{name}"))
    return found


FUNCTIONS = bound_functions()


# --- Result objects

_rng = np.random.default_rng(5)
_g1, _g2, _g2_small = _rng.normal(size=(7, 4)), _rng.normal(size=(5, 4)), _rng.normal(size=(4, 3))
_codes = (_rng.random((40, 6)) < 0.4).astype(float)
_codes[:, 4] = _codes[:, 1]               # a duplicate of code 1
_codes[:, 5] = _codes[:, 0] * _codes[:, 2]  # nested in codes 0 and 2

RESULTS = {
    "group_stats": lambda: modeling.group_stats(_g1, _g2),
    # n1 = 1 leaves NaN in the parametric entries; -0.0 and NaN must survive bit for bit
    "group_stats_single_unit": lambda: modeling.group_stats(np.array([[-0.0, 1.0, np.inf]]),
                                                            _g2_small),
    "group_stats_empty_group": lambda: modeling.group_stats(np.zeros((0, 2)), _g2_small[:, :2]),
    "group_stats_no_dimensions": lambda: modeling.group_stats(np.zeros((3, 0)), np.zeros((2, 0))),
    "nesting": lambda: nesting.nesting_candidates(_codes, threshold=0.9, min_rows=2),
    "nesting_no_lines": lambda: nesting.nesting_candidates(np.zeros((0, 3))),
    "nesting_no_codes": lambda: nesting.nesting_candidates(np.zeros((4, 0))),
}

# One typical result per class.
SAMPLES = {modeling.GroupStatsResult: RESULTS["group_stats"],
           nesting.NestingCandidatesResult: RESULTS["nesting"]}


@pytest.fixture(params=list(RESULTS), ids=list(RESULTS))
def result(request):
    return RESULTS[request.param]()


def fields(result):
    return [n for n in dir(type(result)) if not n.startswith("_")]


def assert_identical(clone, result):
    """Same class, same repr, equal counts, arrays equal bit for bit with
    their dtype, shape and C order."""
    assert type(clone) is type(result) and clone is not result
    assert repr(clone) == repr(result)
    for name in fields(result):
        a, b = getattr(clone, name), getattr(result, name)
        if isinstance(b, int):
            assert type(a) is int and a == b, name
            continue
        assert type(a) is np.ndarray, name
        assert (a.dtype, a.shape) == (b.dtype, b.shape), name
        assert a.flags.c_contiguous, name
        assert a.tobytes() == b.tobytes(), name


def _out_of_band(obj):
    buffers = []
    data = pickle.dumps(obj, protocol=5, buffer_callback=buffers.append)
    return pickle.loads(data, buffers=buffers)


ROUND_TRIPS = {
    **{f"pickle{p}": (lambda obj, p=p: pickle.loads(pickle.dumps(obj, protocol=p)))
       for p in PROTOCOLS},
    "pickle5_out_of_band": _out_of_band,
    "copy": copy.copy,
    "deepcopy": copy.deepcopy,
}


@pytest.mark.parametrize("trip", ROUND_TRIPS.values(), ids=ROUND_TRIPS.keys())
def test_results_survive_pickle_and_copy(result, trip):
    assert_identical(trip(result), result)


def test_results_survive_cloudpickle(result):
    cloudpickle = pytest.importorskip("cloudpickle")
    assert_identical(cloudpickle.loads(cloudpickle.dumps(result)), result)


def test_copy_shares_the_arrays_and_deepcopy_owns_them(result):
    shallow, deep = copy.copy(result), copy.deepcopy(result)
    for name in fields(result):
        original = getattr(result, name)
        if isinstance(original, int):
            continue
        assert getattr(shallow, name) is original
        clone = getattr(deep, name)
        assert clone is not original and not np.shares_memory(clone, original)
        if clone.size:
            before = original.copy()
            clone.flat[0] = 12345
            assert np.array_equal(original, before, equal_nan=True), name
    # deepcopy's memo keeps shared references shared
    a, b = copy.deepcopy([result, result])
    assert a is b


def test_unpickled_arrays_are_writeable_and_independent():
    stats = RESULTS["group_stats"]()
    clone = pickle.loads(pickle.dumps(stats))
    clone.means[0, 0] += 1.0
    assert clone.means[0, 0] != stats.means[0, 0]


@pytest.mark.parametrize("protocol", [0, 1])
def test_protocols_before_2_are_refused(result, protocol):
    with pytest.raises(TypeError, match="cannot pickle"):
        pickle.dumps(result, protocol=protocol)


@pytest.mark.parametrize("cls", [modeling.GroupStatsResult, nesting.NestingCandidatesResult])
def test_classes_still_have_no_constructor(cls):
    state = SAMPLES[cls]().__getstate__()
    for args in [(), state, (state,)]:
        with pytest.raises(TypeError, match="no constructor defined"):
            cls(*args)


# --- Invalid states, fed through the ordinary unpickling path

def set_state(cls, state):
    """What unpickling does: __new__ with the state (the NEWOBJ opcode)."""
    return cls.__new__(cls, state)


def unpickle_with_state(cls, state):
    """Pickle a real instance of `cls` as if its state were `state`, then
    unpickle it."""
    buffer = io.BytesIO()
    pickler = pickle.Pickler(buffer, protocol=pickle.HIGHEST_PROTOCOL)
    pickler.dispatch_table = {cls: lambda obj: (copyreg.__newobj__, (cls, state))}
    pickler.dump(SAMPLES[cls]())
    return pickle.loads(buffer.getvalue())


def replaced(state, index, value):
    state = list(state)
    state[index] = value
    return tuple(state)


GS_STATE = RESULTS["group_stats"]().__getstate__()  # n1=7, n2=5, n_dims=4
GS = "invalid GroupStatsResult state: "
GS_T_KIND = "'t' must be a C-contiguous 1-D float64 numpy array, got "
GS_CASES = [
    ("list", list(GS_STATE), TypeError, GS + "expected a tuple of 12 items, got list"),
    ("short", GS_STATE[:11], ValueError, GS + "expected a tuple of 12 items, got 11"),
    ("long", GS_STATE + (None,), ValueError, GS + "expected a tuple of 12 items, got 13"),
    ("n1_float", replaced(GS_STATE, 0, 7.0), TypeError, GS + "'n1' must be an int, got float"),
    ("n2_bool", replaced(GS_STATE, 1, True), TypeError, GS + "'n2' must be an int, got bool"),
    ("n1_negative", replaced(GS_STATE, 0, -1), ValueError,
     GS + "'n1' must be in [0, 2147483647], got -1"),
    ("n2_beyond_32_bits", replaced(GS_STATE, 1, 2**31), ValueError,
     GS + "'n2' must be in [0, 2147483647], got 2147483648"),
    ("n1_huge", replaced(GS_STATE, 0, 2**80), ValueError,
     GS + f"'n1' must be in [0, 2147483647], got {2**80}"),
    ("t_list", replaced(GS_STATE, 2, [0.0] * 4), TypeError, GS + GS_T_KIND + "list"),
    ("t_float32", replaced(GS_STATE, 2, GS_STATE[2].astype(np.float32)), TypeError,
     GS + GS_T_KIND + "numpy.ndarray of dtype float32 and shape (4,)"),
    ("t_big_endian", replaced(GS_STATE, 2, GS_STATE[2].astype(">f8")), TypeError,
     GS + GS_T_KIND + "numpy.ndarray of dtype >f8 and shape (4,)"),
    ("t_2d", replaced(GS_STATE, 2, GS_STATE[2][None, :]), TypeError,
     GS + GS_T_KIND + "numpy.ndarray of dtype float64 and shape (1, 4)"),
    ("t_strided", replaced(GS_STATE, 2, np.repeat(GS_STATE[2], 2)[::2]), TypeError,
     GS + GS_T_KIND + "numpy.ndarray of dtype float64 and shape (4,)"),
    ("t_masked", replaced(GS_STATE, 2, np.ma.masked_array(GS_STATE[2])), TypeError,
     GS + GS_T_KIND + "numpy.ma.MaskedArray of dtype float64 and shape (4,)"),
    ("effect_r_int64", replaced(GS_STATE, 10, np.zeros(4, np.int64)), TypeError,
     GS + "'effect_r' must be a C-contiguous 1-D float64 numpy array, got "
     "numpy.ndarray of dtype int64 and shape (4,)"),
    ("sds_fortran", replaced(GS_STATE, 7, np.asfortranarray(GS_STATE[7])), TypeError,
     GS + "'sds' must be a C-contiguous 2-D float64 numpy array, got "
     "numpy.ndarray of dtype float64 and shape (2, 4)"),
    ("medians_1d", replaced(GS_STATE, 11, GS_STATE[11].ravel()), TypeError,
     GS + "'medians' must be a C-contiguous 2-D float64 numpy array, got "
     "numpy.ndarray of dtype float64 and shape (8,)"),
    ("df_short", replaced(GS_STATE, 3, GS_STATE[3][:3]), ValueError,
     GS + "'df' must have shape (4,) like 't', got (3,)"),
    ("pvalue_u_long", replaced(GS_STATE, 9, np.zeros(5)), ValueError,
     GS + "'pvalue_u' must have shape (4,) like 't', got (5,)"),
    ("means_three_rows", replaced(GS_STATE, 6, np.zeros((3, 4))), ValueError,
     GS + "'means' must have shape (2, 4) to match 't', got (3, 4)"),
    ("medians_columns", replaced(GS_STATE, 11, np.zeros((2, 5))), ValueError,
     GS + "'medians' must have shape (2, 4) to match 't', got (2, 5)"),
]

NC_STATE = RESULTS["nesting"]().__getstate__()
NC = "invalid NestingCandidatesResult state: "
NC_K = len(NC_STATE[1])
NC_CASES = [
    ("none", None, TypeError, NC + "expected a tuple of 4 items, got NoneType"),
    ("short", NC_STATE[:3], ValueError, NC + "expected a tuple of 4 items, got 3"),
    ("cooccurrence_float", replaced(NC_STATE, 0, NC_STATE[0].astype(float)), TypeError,
     NC + "'cooccurrence' must be a C-contiguous 2-D int64 numpy array, got "
     "numpy.ndarray of dtype float64 and shape (6, 6)"),
    ("cooccurrence_not_square", replaced(NC_STATE, 0, NC_STATE[0][:5].copy()), ValueError,
     NC + "'cooccurrence' must have shape (n_codes, n_codes), got (5, 6)"),
    ("pairs_int32", replaced(NC_STATE, 1, NC_STATE[1].astype(np.int32)), TypeError,
     NC + "'pairs' must be a C-contiguous 2-D int64 numpy array, got "
     f"numpy.ndarray of dtype int32 and shape ({NC_K}, 2)"),
    ("pairs_three_columns", replaced(NC_STATE, 1, np.zeros((NC_K, 3), np.int64)), ValueError,
     NC + f"'pairs' must have shape (k, 2), got ({NC_K}, 3)"),
    ("containment_short", replaced(NC_STATE, 2, NC_STATE[2][1:]), ValueError,
     NC + f"'containment' must have shape ({NC_K},) like the rows of 'pairs', got ({NC_K - 1},)"),
    ("containment_2d", replaced(NC_STATE, 2, NC_STATE[2][:, None]), TypeError,
     NC + "'containment' must be a C-contiguous 1-D float64 numpy array, got "
     f"numpy.ndarray of dtype float64 and shape ({NC_K}, 1)"),
    ("duplicates_one_column", replaced(NC_STATE, 3, np.zeros((1, 1), np.int64)), ValueError,
     NC + "'duplicates' must have shape (d, 2), got (1, 1)"),
    ("duplicates_tuple", replaced(NC_STATE, 3, ((1, 4),)), TypeError,
     NC + "'duplicates' must be a C-contiguous 2-D int64 numpy array, got tuple"),
]


@pytest.mark.parametrize(
    "cls, state, error, message",
    [pytest.param(modeling.GroupStatsResult, *case[1:], id=case[0]) for case in GS_CASES]
    + [pytest.param(nesting.NestingCandidatesResult, *case[1:], id=case[0]) for case in NC_CASES],
)
def test_invalid_states_are_rejected(cls, state, error, message):
    with pytest.raises(error, match=f"^{re.escape(message)}$"):
        set_state(cls, state)


def test_unpickling_checks_the_state():
    # The invalid states above differ from these in one field only.
    assert_identical(unpickle_with_state(modeling.GroupStatsResult, GS_STATE),
                     RESULTS["group_stats"]())
    assert_identical(unpickle_with_state(nesting.NestingCandidatesResult, NC_STATE),
                     RESULTS["nesting"]())
    with pytest.raises(ValueError, match="'means' must have shape"):
        unpickle_with_state(modeling.GroupStatsResult, replaced(GS_STATE, 6, np.zeros((3, 4))))


def test_a_rejected_state_leaves_no_references():
    cls = modeling.GroupStatsResult
    bad = replaced(GS_STATE, 11, np.zeros((3, 4)))  # fails on the last field
    counts = [sys.getrefcount(a) for a in bad[2:]]
    with pytest.raises(ValueError):
        cls.__new__(cls, bad)
    assert [sys.getrefcount(a) for a in bad[2:]] == counts
    rebuilt = cls.__new__(cls, GS_STATE)
    assert repr(rebuilt) == "<GroupStatsResult n1=7 n2=5>"
    assert rebuilt.t is GS_STATE[2]


def pickled_with(cls, reduction):
    buffer = io.BytesIO()
    pickler = pickle.Pickler(buffer, protocol=pickle.HIGHEST_PROTOCOL)
    pickler.dispatch_table = {cls: lambda obj: reduction}
    pickler.dump(SAMPLES[cls]())
    return buffer.getvalue()


@pytest.mark.parametrize("cls", [modeling.GroupStatsResult, nesting.NestingCandidatesResult])
@pytest.mark.parametrize("reduction", [
    pytest.param(lambda cls: (copyreg.__newobj__, (cls,)), id="no_state"),
    pytest.param(lambda cls: (copyreg.__newobj__, (cls,), None), id="state_none"),
    pytest.param(lambda cls: (cls.__new__, (cls,)), id="bare_new"),
    pytest.param(lambda cls: (copyreg._reconstructor, (cls, object, None)), id="object_new"),
])
def test_a_payload_that_withholds_the_state_does_not_unpickle(cls, reduction):
    with pytest.raises(TypeError):
        pickle.loads(pickled_with(cls, reduction(cls)))
    with pytest.raises(TypeError, match="has no constructor"):
        cls.__new__(cls)


NC_RANGE_CASES = [
    ("pair_index_too_large", 1, lambda s: s[1] + NC_STATE[0].shape[0],
     "'pairs' must hold code indices in [0, 6), got "),
    ("pair_index_negative", 1, lambda s: s[1] - 100, "'pairs' must hold code indices in [0, 6), got -"),
    ("duplicate_index_too_large", 3, lambda s: np.array([[0, 6]], np.int64),
     "'duplicates' must hold code indices in [0, 6), got 6"),
    ("containment_nan", 2, lambda s: np.full_like(s[2], np.nan),
     "'containment' must hold shares in [0, 1], got nan"),
    ("containment_above_one", 2, lambda s: s[2] + 1.0, "'containment' must hold shares in [0, 1], got "),
    ("negative_count", 0, lambda s: -s[0], "'cooccurrence' must hold counts >= 0, got -"),
]
GS_RANGE_CASES = [
    ("pvalue_t_above_one", 4, lambda s: s[4] + 2.0, "'pvalue_t' must hold p-values in [0, 1] or NaN"),
    ("pvalue_u_negative", 9, lambda s: -1.0 - s[9], "'pvalue_u' must hold p-values in [0, 1] or NaN"),
    ("sds_negative", 7, lambda s: -1.0 - s[7], "'sds' must hold standard deviations >= 0 or NaN"),
    ("df_negative", 3, lambda s: -s[3], "'df' must hold degrees of freedom >= 0 or NaN"),
    ("U_beyond_n1_n2", 8, lambda s: s[8] + 36.0, "'U' must hold rank sums in [0, n1*n2] or NaN"),
    ("effect_r_beyond_one", 10, lambda s: s[10] + 3.0, "'effect_r' must hold effects in [-1, 1] or NaN"),
]


@pytest.mark.parametrize(
    "cls, state, index, change, message",
    [pytest.param(nesting.NestingCandidatesResult, NC_STATE, *c[1:], id=c[0]) for c in NC_RANGE_CASES]
    + [pytest.param(modeling.GroupStatsResult, GS_STATE, *c[1:], id=c[0]) for c in GS_RANGE_CASES],
)
def test_states_with_values_out_of_range_are_rejected(cls, state, index, change, message):
    bad = replaced(state, index, np.ascontiguousarray(change(state)))
    with pytest.raises(ValueError, match=f"state: {re.escape(message)}"):
        pickle.loads(pickled_with(cls, (copyreg.__newobj__, (cls, bad))))


def test_nan_entries_of_a_group_stats_state_are_accepted():
    state = tuple(np.full_like(a, np.nan) if isinstance(a, np.ndarray) else a for a in GS_STATE)
    assert repr(set_state(modeling.GroupStatsResult, state)) == "<GroupStatsResult n1=7 n2=5>"


def test_setstate_cannot_overwrite_a_live_result():
    stats = RESULTS["group_stats"]()
    before = stats.__getstate__()
    with pytest.warns(RuntimeWarning, match="already-initialized instance"), \
            pytest.raises(TypeError):
        stats.__setstate__(GS_STATE)
    assert all(a is b for a, b in zip(stats.__getstate__()[2:], before[2:]))


# --- Functions pickle by reference

BY_REFERENCE_OPS = {"PROTO", "FRAME", "GLOBAL", "STACK_GLOBAL", "SHORT_BINUNICODE",
                    "BINUNICODE", "MEMOIZE", "BINPUT", "STOP"}


def picklers():
    yield from ((f"pickle{p}", lambda f, p=p: pickle.dumps(f, protocol=p)) for p in PROTOCOLS)
    try:
        import cloudpickle
    except ImportError:
        return
    yield "cloudpickle", cloudpickle.dumps


PICKLERS = dict(picklers())


@pytest.mark.parametrize("function", FUNCTIONS)
def test_functions_pickle_as_a_reference_to_module_and_name(function):
    assert type(function) is FUNCTION_TYPE
    for label, dumps in PICKLERS.items():
        data = dumps(function)
        ops = {op.name for op, _, _ in pickletools.genops(data)}
        assert ops <= BY_REFERENCE_OPS, (label, ops - BY_REFERENCE_OPS)
        assert function.__module__.encode() in data and function.__name__.encode() in data
        assert pickle.loads(data) is function, label
    assert copy.copy(function) is function and copy.deepcopy(function) is function


def test_functions_unpickle_in_a_fresh_interpreter():
    """What a worker process does: import the submodule by name, find the
    function, call it, send the result back."""
    calls = [(c.function, c.args, c.kwargs) for c in all_calls()]
    calls += [(_norv.adjacency.choose_two, (9,), {}),
              (_norv.adjacency.connection_indices, (4,), {"diagonal": True}),
              (_norv.adjacency.connection_names, (["a", "b", "c"],), {})]
    script = textwrap.dedent("""
        import pickle, sys
        calls = pickle.loads(sys.stdin.buffer.read())
        assert "_norv" in sys.modules
        for f, _, _ in calls:
            assert getattr(sys.modules[f.__module__], f.__name__) is f
        results = [f(*args, **kwargs) for f, args, kwargs in calls]
        sys.stdout.buffer.write(pickle.dumps(results))
    """)
    done = subprocess.run([sys.executable, "-c", script], input=pickle.dumps(calls),
                          capture_output=True, check=True)
    for (function, args, kwargs), remote in zip(calls, pickle.loads(done.stdout)):
        assert_same_result(remote, function(*args, **kwargs))


def test_only_this_modules_function_type_gets_a_reducer():
    registered = [t for t in copyreg.dispatch_table if t.__name__ == FUNCTION_TYPE.__name__]
    assert registered == [FUNCTION_TYPE]
    # Result classes pickle through their own __getstate__/__setstate__.
    assert modeling.GroupStatsResult not in copyreg.dispatch_table


# A second nanobind extension built without a domain of its own: its
# functions must keep nanobind's default behaviour.
PROBE_SOURCE = """
#include <nanobind/nanobind.h>
NB_MODULE(nbprobe, m) { m.def("twice", [](int x) { return 2 * x; }); }
"""


@pytest.fixture(scope="module")
def foreign_extension(tmp_path_factory):
    nanobind = pytest.importorskip("nanobind")
    compiler = shutil.which("c++")
    python_include = Path(sysconfig.get_paths()["include"])
    if compiler is None or not (python_include / "Python.h").exists():
        pytest.skip("needs a C++ compiler and the Python headers")
    root = Path(nanobind.__file__).parent
    out = tmp_path_factory.mktemp("nbprobe")
    (out / "probe.cpp").write_text(PROBE_SOURCE)
    subprocess.run(
        [compiler, "-std=c++17", "-O0", "-shared", "-fPIC", "-fvisibility=hidden",
         f"-I{root / 'include'}", f"-I{root / 'ext' / 'robin_map' / 'include'}",
         f"-I{python_include}", str(out / "probe.cpp"), str(root / "src" / "nb_combined.cpp"),
         "-o", str(out / ("nbprobe" + sysconfig.get_config_var("EXT_SUFFIX")))],
        check=True, capture_output=True)
    return out


@pytest.mark.parametrize("first", ["_norv", "nbprobe"])
def test_other_nanobind_extensions_keep_their_pickling(foreign_extension, first):
    script = textwrap.dedent(f"""
        import copy, pickle, sys
        sys.path.insert(0, {str(foreign_extension)!r})
        import {first}
        import _norv, nbprobe
        assert type(nbprobe.twice) is not type(_norv.adjacency.choose_two)
        assert type(nbprobe.twice).__name__ == type(_norv.adjacency.choose_two).__name__
        for attempt in (pickle.dumps, copy.copy):
            try:
                attempt(nbprobe.twice)
            except TypeError as e:
                assert "cannot pickle" in str(e), e
            else:
                raise AssertionError("a foreign nanobind function pickled")
        assert pickle.loads(pickle.dumps(_norv.adjacency.choose_two)) is _norv.adjacency.choose_two
    """)
    subprocess.run([sys.executable, "-c", script], check=True)
