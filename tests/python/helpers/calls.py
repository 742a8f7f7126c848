"""One representative call per array-taking function, shared by the tests of
argument conversion and result ownership. Each subsystem lists its calls in
calls_<subsystem>.py as CALLS = [Call(...), ...]."""
import importlib
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable

import numpy as np


@dataclass
class Call:
    name: str
    function: Callable
    args: tuple            # positional arguments; arrays among them are varied
    kwargs: dict = field(default_factory=dict)

    def __call__(self, *args):
        return self.function(*(args or self.args), **self.kwargs)

    def __repr__(self):
        return self.name


def all_calls():
    calls = []
    for path in sorted(Path(__file__).parent.glob("calls_*.py")):
        calls.extend(importlib.import_module(f"{__package__}.{path.stem}").CALLS)
    return calls


def result_arrays(result):
    """Flatten a result (array, number, list, dict or result object) into a
    list of numpy arrays, in a stable order."""
    if isinstance(result, np.ndarray):
        return [result]
    if isinstance(result, dict):
        return [a for v in result.values() for a in result_arrays(v)]
    if isinstance(result, (list, tuple)):
        return [np.asarray(result)]
    if isinstance(result, (int, float)):
        return [np.asarray(result)]
    names = [n for n in dir(type(result)) if not n.startswith("_")]
    return [a for n in names for a in result_arrays(getattr(result, n))]


def assert_same_result(a, b):
    xs, ys = result_arrays(a), result_arrays(b)
    assert len(xs) == len(ys)
    for x, y in zip(xs, ys):
        assert x.dtype == y.dtype and x.shape == y.shape
        np.testing.assert_array_equal(x, y)
