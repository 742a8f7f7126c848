"""The module frame: submodules, docstrings, signatures and argument conversion."""
import subprocess
import sys

import numpy as np
import pytest

import _norv
from helpers import child_env

SUBMODULES = {
    "adjacency": "Adjacency utilities: upper-triangle conversions, index helpers",
    "normalization": "Row-wise L2 normalization",
    "modeling": "Centering, confidence intervals and two-group statistics",
    "door": "Door temporal pooling and EMA smoothing",
    "trajectory": "Parametric curve fitting, derivatives, distance, and following",
    "nesting": "Nested-code candidates: which codes are coded on lines that also carry another",
}


def test_module_and_submodule_docstrings():
    assert _norv.__doc__ == "norv \u2014 Python bindings for libnorv numerics"
    for name, doc in SUBMODULES.items():
        sub = getattr(_norv, name)
        assert sub.__doc__ == doc
        assert sub.__name__ == f"_norv.{name}"
        assert sys.modules[f"_norv.{name}"] is sub
    public = [n for n in dir(_norv) if not n.startswith("_")]
    assert sorted(public) == sorted(SUBMODULES)


def test_docstring_is_signature_then_text():
    doc = _norv.adjacency.choose_two.__doc__
    signature, blank, text = doc.split("\n", 2)
    assert signature == "choose_two(n: int) -> int"
    assert blank == ""
    assert text == "Return n*(n-1)/2 (number of unique pairs in a set of n elements)."


@pytest.mark.parametrize(
    "call",
    [
        lambda: _norv.adjacency.n_connections(4, diagonal=1),
        lambda: _norv.adjacency.n_connections(4, np.bool_(True)),
        lambda: _norv.adjacency.choose_two(4.0),
        lambda: _norv.adjacency.choose_two(2**31),
        lambda: _norv.adjacency.choose_two(None),
        lambda: _norv.adjacency.connection_names("XYZ"),
        lambda: _norv.adjacency.connection_names(["X", 1]),
        lambda: _norv.adjacency.connection_indices(),
    ],
)
def test_arguments_that_do_not_convert_raise_type_error(call):
    with pytest.raises(TypeError):
        call()


def test_import_and_calls_start_no_threads():
    code = (
        "import os, sys\n"
        "import numpy\n"
        "threads = lambda: len(os.listdir('/proc/self/task'))\n"
        "before = threads()\n"
        "import _norv\n"
        "after_import = threads()\n"
        "from helpers.calls import all_calls\n"
        "for call in all_calls():\n"
        "    call()\n"
        "print(before, after_import, threads())\n"
    )
    # numpy's bundled BLAS starts its threads when numpy loads, so counting
    # starts after that; a threaded BLAS under norv would start more.
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         check=True, env=child_env())
    before, after_import, after_calls = map(int, out.stdout.split())
    assert after_import == before
    assert after_calls == before
    assert out.stderr == ""
