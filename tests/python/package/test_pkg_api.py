"""The norv package mirrors _norv: the same six submodules and functions with
the same parameters and defaults, real Python signatures, numpy-style
docstrings whose examples run, and every function at the top level."""
import doctest
import importlib
import inspect
import re

import pytest

import _norv
import norv

SUBMODULES = ["adjacency", "normalization", "modeling", "door", "trajectory", "nesting"]
MODULES = [f"norv.{name}" for name in SUBMODULES] + ["norv._results"]


def core_functions():
    for sub in SUBMODULES:
        module = getattr(_norv, sub)
        for name in dir(module):
            member = getattr(module, name)
            if callable(member) and hasattr(member, "__nb_signature__"):
                yield sub, name


CORE = sorted(core_functions())


def core_parameters(function):
    """(name, default or NO_DEFAULT) of each parameter, from the core's signature."""
    text, _, defaults = function.__nb_signature__[0]
    inside = text[text.index("(") + 1:text.rindex(") ->")]
    parameters = []
    for part in re.split(r",\s*(?![^\[]*\])", inside):
        name, _, rest = part.partition(":")
        marker = re.search(r" = \\(\d+)$", rest)
        parameters.append((name.strip(), defaults[int(marker.group(1))] if marker else NO_DEFAULT))
    return parameters


NO_DEFAULT = inspect.Parameter.empty


def test_the_package_has_every_core_function():
    assert len(CORE) == 24
    assert norv.__version__ and set(norv.__all__) >= {name for _, name in CORE}
    for sub, name in CORE:
        function = getattr(getattr(norv, sub), name)
        assert getattr(norv, name) is function
        assert function.__module__ == f"norv.{sub}"


@pytest.mark.parametrize(("sub", "name"), CORE, ids=[n for _, n in CORE])
def test_signature_matches_the_core(sub, name):
    ours = inspect.signature(getattr(getattr(norv, sub), name))
    positional = [p for p in ours.parameters.values()
                  if p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD]
    extras = [p for p in ours.parameters.values() if p not in positional]
    assert all(p.kind is inspect.Parameter.KEYWORD_ONLY for p in extras)
    expected = core_parameters(getattr(getattr(_norv, sub), name))
    assert [p.name for p in positional] == [n for n, _ in expected]
    for parameter, (pname, default) in zip(positional, expected):
        assert type(parameter.default) is type(default) and parameter.default == default, pname


@pytest.mark.parametrize(("sub", "name"), CORE, ids=[n for _, n in CORE])
def test_docstring_is_numpy_style(sub, name):
    doc = inspect.getdoc(getattr(norv, name))
    for section in ("Parameters", "Returns", "Examples"):
        assert f"\n{section}\n---" in doc, f"{name}: no {section} section"
    for parameter in inspect.signature(getattr(norv, name)).parameters:
        assert re.search(rf"^(\w+, )*{parameter}(, \w+)* :", doc, re.M), f"{name}: {parameter} undocumented"


@pytest.mark.parametrize("module", MODULES)
def test_docstring_examples_run(module):
    pytest.importorskip("pandas")
    finder = doctest.DocTestFinder()
    runner = doctest.DocTestRunner(optionflags=doctest.NORMALIZE_WHITESPACE)
    tests = [t for t in finder.find(importlib.import_module(module)) if t.examples]
    assert tests
    for test in tests:
        runner.run(test)
    results = runner.summarize(verbose=False)
    assert results.failed == 0


def test_heading_rate_is_explained():
    doc = inspect.getdoc(norv.eval_derivatives) + inspect.getdoc(norv.CurveDerivatives)
    assert "heading_rate" in doc and "cross product" in doc


# The modules over the core, the only ones that may call it directly.
CORE_WRAPPERS = {"adjacency", "door", "modeling", "nesting", "normalization", "trajectory"}


def test_only_the_core_wrappers_import_the_core():
    import ast
    from pathlib import Path
    offenders = []
    for path in sorted(Path(norv.__file__).parent.glob("*.py")):
        if path.stem in CORE_WRAPPERS:
            continue
        for node in ast.walk(ast.parse(path.read_text())):
            names = ([a.name for a in node.names] if isinstance(node, ast.Import)
                     else [node.module or ""] if isinstance(node, ast.ImportFrom) and not node.level
                     else [])
            offenders += [f"{path.name}: {n}" for n in names if n.split(".")[0] == "_norv"]
    assert offenders == []
