"""No leaks: every function, called many times on fresh inputs in a clean
interpreter, leaves the reference counts of its inputs unchanged, lets go of
every result as soon as Python does, keeps Python-level and C-level heap use
flat across rounds, and leaves nanobind nothing to report at exit. The error
paths (routine throws, arguments do not convert, implicit conversion makes a
temporary) are exercised the same way."""
import ctypes
import gc
import json
import subprocess
import sys
import tracemalloc
import weakref

import numpy as np

from helpers import child_env

ROUNDS = 40

# (submodule, function, args, kwargs, exception or None). Arrays are copied
# afresh for every call.
EXTRA_CALLS = [
    ("adjacency", "choose_two", (7,), {}, None),
    ("adjacency", "n_connections", (7,), {"diagonal": True}, None),
    ("adjacency", "connection_indices", (9,), {"row": -1, "diagonal": True}, None),
    ("adjacency", "connection_indices", (9, 1), {}, None),
    ("adjacency", "connection_names", (["alpha", "beta", "gamma", "delta"],), {}, None),
    ("adjacency", "connection_names", (("x", "y"),), {"diagonal": True}, None),
    ("adjacency", "choose_two", (70000,), {}, ValueError),
    ("adjacency", "connection_names", (["x", 1],), {}, TypeError),
    ("adjacency", "fold_directed_network", (np.array([7.0]),), {}, IndexError),
    ("adjacency", "network_to_vector", (np.zeros((2, 3)),), {"full": False}, RuntimeError),
    ("adjacency", "network_to_vector", (np.zeros((1, 1)),), {"full": False}, IndexError),
    ("modeling", "center_points", (np.zeros((0, 3)),), {}, RuntimeError),
    ("modeling", "center_points", (np.arange(6.0).reshape(3, 2).astype(">f8"),), {}, None),
    ("modeling", "mean_ci", (np.arange(6.0).reshape(3, 2).astype(">f4"),), {}, None),
    ("modeling", "mean_ci", (np.ones((3, 2), dtype=">c16"),), {}, TypeError),
    ("modeling", "outlier_ci", (np.array([[1.0, 2.0], [np.nan, 3.0]]),), {}, RuntimeError),
    ("modeling", "group_stats", (np.ones((3, 2)), np.ones((3, 1))), {}, IndexError),
    ("modeling", "group_stats", (np.array([[1.0], [np.nan]]), np.ones((3, 1))), {}, RuntimeError),
    ("modeling", "group_stats", (np.zeros((0, 2)), np.ones((3, 2))), {}, None),
    ("door", "lookback_block", (np.ones((5, 2)),), {"segment_ids": [1, 1, 2]}, None),
    ("door", "ema_block", (np.ones((5, 2)),), {"segment_ids": [1, 2.5, 3, 4, 5]}, TypeError),
    ("trajectory", "fit_poly", (np.zeros((1, 2)),), {}, ValueError),
    ("trajectory", "fit_poly", (np.random.default_rng(1).normal(size=(8, 2)),),
     {"basis": "legendre"}, ValueError),
    ("trajectory", "fit_poly", (np.random.default_rng(1).normal(size=(4, 2)),),
     {"t": np.array([0.0, 0.0, 1.0, 1.0]), "fixed_degree": 2}, ValueError),
    ("trajectory", "fit_poly", (np.random.default_rng(1).normal(size=(4, 2)),),
     {"t": np.array([0.0, np.nan, 1.0, 2.0])}, RuntimeError),
    ("trajectory", "fit_poly", (np.random.default_rng(1).normal(size=(4, 2)),),
     {"t": None, "max_degree": 0}, None),
    ("trajectory", "signed_turn_lag",
     (np.ones((3, 1)), np.ones((3, 1)), np.arange(3.0), np.arange(3.0), 0), {}, IndexError),
    ("trajectory", "signed_turn_lag", (np.ones((3, 2)), np.ones((3, 2)), np.arange(3.0)), {},
     TypeError),
    ("nesting", "nesting_candidates", (np.ones((4, 3)),), {"threshold": 2.0}, ValueError),
    ("nesting", "nesting_candidates", (np.ones((4, 3)),), {"min_rows": -1}, ValueError),
]


def fresh(value):
    if isinstance(value, np.ndarray):
        return value.copy()
    if isinstance(value, list):
        return list(value)
    return value


def referents(result):
    """The objects a result hands out: itself, dict values, record fields."""
    if isinstance(result, dict):
        return list(result.values())
    if isinstance(result, (np.ndarray, int, float, str, list)):
        return []
    names = [n for n in dir(type(result)) if not n.startswith("_")]
    return [getattr(result, n) for n in names]


def heap_in_use(libc):
    """Bytes malloc has handed out and not had back (glibc), or None."""
    if libc is None:
        return None
    info = libc.mallinfo2()
    return info.uordblks + info.hblkhd


class MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks",
                 "uordblks", "fordblks", "keepcost")]


def child():
    import _norv
    from helpers.calls import all_calls

    entries = []
    for call in all_calls():
        entries.append((call.name, call.function, call.args, call.kwargs, None))
        arrays = [i for i, a in enumerate(call.args) if isinstance(a, np.ndarray)]
        if arrays:
            # Implicit conversion builds a temporary array; a wrong
            # dimensionality fails conversion after earlier arguments took.
            converted = tuple(a.astype(np.float32) if isinstance(a, np.ndarray) else a
                              for a in call.args)
            entries.append((call.name + "[float32]", call.function, converted,
                            call.kwargs, None))
            wrong = list(call.args)
            wrong[arrays[-1]] = wrong[arrays[-1]][..., None]
            entries.append((call.name + "[ndim]", call.function, tuple(wrong),
                            call.kwargs, TypeError))
    for submodule, name, args, kwargs, error in EXTRA_CALLS:
        fn = getattr(getattr(_norv, submodule), name, None)
        if fn is not None:
            entries.append((f"{name}{args!r:.40}", fn, args, kwargs, error))

    try:
        libc = ctypes.CDLL(None)
        libc.mallinfo2.restype = MallInfo2
    except (OSError, AttributeError):
        libc = None

    problems = []

    def run(label, fn, args, kwargs, error, check):
        args = tuple(fresh(a) for a in args)
        kwargs = {k: fresh(v) for k, v in kwargs.items()}
        inputs = [a for a in (*args, *kwargs.values()) if isinstance(a, (np.ndarray, list))]
        before = [sys.getrefcount(a) for a in inputs]
        result = None
        try:
            result = fn(*args, **kwargs)
        except Exception as e:  # noqa: BLE001 - the type is checked below
            if error is None or not isinstance(e, error):
                problems.append(f"{label}: unexpected {type(e).__name__}: {e}")
        else:
            if error is not None:
                problems.append(f"{label}: expected {error.__name__}")
        after = [sys.getrefcount(a) for a in inputs]
        if check and before != after:
            problems.append(f"{label}: input reference counts {before} -> {after}")
        if check and result is not None:
            watched = [weakref.ref(x) for x in [result, *referents(result)]
                       if isinstance(x, np.ndarray)]
            del result
            if any(w() is not None for w in watched):
                gc.collect()
                if any(w() is not None for w in watched):
                    problems.append(f"{label}: a result array outlived its last reference")

    def one_round(check):
        for entry in entries:
            run(*entry, check=check)

    for _ in range(3):  # warm-up: caches, interned strings, the quadrature rule
        one_round(check=True)
    gc.collect()
    tracemalloc.start()
    traced_start, _ = tracemalloc.get_traced_memory()
    heap_start = heap_in_use(libc)
    for _ in range(ROUNDS):
        one_round(check=False)
    gc.collect()
    traced_end, _ = tracemalloc.get_traced_memory()
    heap_end = heap_in_use(libc)
    tracemalloc.stop()
    print(json.dumps({
        "calls": len(entries),
        "problems": problems,
        "traced_growth": traced_end - traced_start,
        "heap_growth": None if heap_start is None or heap_start == 0 else heap_end - heap_start,
    }))


def test_no_leaks_in_a_fresh_interpreter():
    out = subprocess.run([sys.executable, __file__], capture_output=True, text=True,
                         timeout=600, env=child_env())
    assert out.returncode == 0, out.stderr
    assert "nanobind: leaked" not in out.stderr
    assert out.stderr == ""
    report = json.loads(out.stdout)
    assert report["calls"] > 0
    assert report["problems"] == []
    # A single leaked array of even one element per call would add
    # ROUNDS × calls × (header + data) bytes, far above these bounds.
    leak_floor = ROUNDS * report["calls"]
    assert report["traced_growth"] < leak_floor, report
    if report["heap_growth"] is not None:
        assert report["heap_growth"] < 8 * leak_floor, report


if __name__ == "__main__":
    child()
