"""The typed API: the stubs shipped beside the extension describe every
function with its parameter names, types and defaults and both result
classes, and mypy --strict accepts the walkthrough."""
import ast
import importlib.util
import subprocess
import sys
from pathlib import Path

import pytest

import _norv

ROOT = Path(__file__).resolve().parents[3]
STUBS = Path(_norv.__file__).parent / "_norv"

V = "V"          # 1-D float64 array parameter
M = "M"          # 2-D float64 array parameter
V_OR_NONE = "V|None"
V_OUT, M_OUT, INDEX_OUT = "V out", "M out", "int64 M out"

# submodule -> [(function, [(parameter, type, default or None)], return)]
TABLE = {
    "adjacency": [
        ("choose_two", [("n", "int", None)], "int"),
        ("n_connections", [("n", "int", None), ("diagonal", "bool", "False")], "int"),
        ("connection_indices", [("len", "int", None), ("row", "int", "-1"),
                                ("diagonal", "bool", "False")], INDEX_OUT),
        ("code_connections", [("v", V, None)], V_OUT),
        ("fold_directed_network", [("v", V, None), ("diagonal", "bool", "False")], V_OUT),
        ("network_to_vector", [("x", M, None), ("full", "bool", "True"),
                               ("diagonal", "bool", "False")], V_OUT),
        ("connection_names", [("v", "Sequence[str]", None), ("diagonal", "bool", "False")],
         "list[str]"),
    ],
    "normalization": [
        ("normalize_networks", [("m", M, None)], M_OUT),
        ("scale_networks", [("m", M, None)], M_OUT),
    ],
    "modeling": [
        ("center_points", [("values", M, None)], M_OUT),
        ("mean_ci", [("points", M, None), ("conf_level", "float", "0.95")], M_OUT),
        ("outlier_ci", [("points", M, None), ("iqr_factor", "float", "1.5")], M_OUT),
        ("group_stats", [("g1", M, None), ("g2", M, None)], "GroupStatsResult"),
    ],
    "door": [
        ("lookback_block", [("block", M, None), ("lookback_size", "int", "20"),
                            ("aggregate_mean", "bool", "False"),
                            ("weighting_linear", "bool", "False"),
                            ("segment_ids", "Sequence[int]", "[]")], M_OUT),
        ("ema_block", [("block", M, None), ("alpha", "float", "0.1"),
                       ("segment_ids", "Sequence[int]", "[]")], M_OUT),
    ],
    "trajectory": [
        ("fit_poly", [("points", M, None), ("t", V_OR_NONE, "None"),
                      ("max_degree", "int", "3"), ("fixed_degree", "int", "0"),
                      ("criterion", "str", "'loocv'"), ("basis", "str", "'orthogonal'")],
         "dict"),
        ("eval_curve", [("coeffs_x", V, None), ("coeffs_y", V, None), ("t_eval", V, None)],
         M_OUT),
        ("eval_derivatives", [("coeffs_x", V, None), ("coeffs_y", V, None),
                              ("t_eval", V, None)], "dict"),
        ("integrated_distance", [("coeffs_ax", V, None), ("coeffs_ay", V, None),
                                 ("coeffs_bx", V, None), ("coeffs_by", V, None),
                                 ("t_start", "float", "0.0"), ("t_end", "float", "1.0")],
         "float"),
        ("lagged_distance", [("coeffs_fol_x", V, None), ("coeffs_fol_y", V, None),
                             ("coeffs_ldr_x", V, None), ("coeffs_ldr_y", V, None),
                             ("lag", "float", "0.0")], "float"),
        ("signed_turn_lag", [("pts_a", M, None), ("pts_b", M, None), ("times_a", V, None),
                             ("times_b", V, None), ("delta", "int", None)], "dict"),
        ("sweep_signed_turn_lags", [("pts_a", M, None), ("pts_b", M, None),
                                    ("times_a", V, None), ("times_b", V, None),
                                    ("max_lag", "int", "15")], "dict"),
        ("dist_dist_correlation", [("X", M, None), ("Y", M, None)], "float"),
    ],
    "nesting": [
        ("nesting_candidates", [("codes", M, None), ("threshold", "float", "0.95"),
                                ("min_rows", "int", "5")], "NestingCandidatesResult"),
    ],
}

CLASSES = {
    ("modeling", "GroupStatsResult"): [("n1", "int"), ("n2", "int")] + [
        (name, "float64") for name in ("t", "df", "pvalue_t", "cohens_d", "means", "sds", "U",
                                       "pvalue_u", "effect_r", "medians")],
    ("nesting", "NestingCandidatesResult"): [("cooccurrence", "int64"), ("pairs", "int64"),
                                             ("containment", "float64"),
                                             ("duplicates", "int64")],
}


def array_type(annotation, dims, element="float64"):
    shape = "(None,)" if dims == 1 else "(None, None)"
    return f"NDArray[numpy.{element}]" in annotation and f"shape={shape}" in annotation


def matches(annotation, expected):
    if expected in (V, M):
        return array_type(annotation, 1 if expected == V else 2) and "writable=False" in annotation
    if expected == V_OR_NONE:
        return array_type(annotation, 1) and annotation.endswith("| None")
    if expected == V_OUT:
        return array_type(annotation, 1)
    if expected == M_OUT:
        return array_type(annotation, 2)
    if expected == INDEX_OUT:
        return array_type(annotation, 2, "int64")
    if expected == "dict":
        return annotation == "dict" or annotation.startswith("dict[")
    return annotation == expected


def stub(submodule):
    path = STUBS / f"{submodule}.pyi"
    if not path.exists():
        pytest.fail(f"no stub {path}")
    return ast.parse(path.read_text())


def test_stubs_ship_with_the_package():
    assert (STUBS / "py.typed").exists()
    init = ast.parse((STUBS / "__init__.pyi").read_text())
    imported = {alias.name for node in ast.walk(init) if isinstance(node, ast.ImportFrom)
                for alias in node.names}
    assert set(TABLE) <= imported


@pytest.mark.parametrize("submodule", TABLE)
def test_stubs_list_every_function_with_its_parameters(submodule):
    tree = stub(submodule)
    functions = {node.name: node for node in tree.body if isinstance(node, ast.FunctionDef)}
    for name, parameters, returns in TABLE[submodule]:
        assert name in functions, f"{submodule}.{name} missing from the stubs"
        node = functions[name]
        args = node.args
        assert not args.posonlyargs and not args.kwonlyargs and args.vararg is None
        assert [a.arg for a in args.args] == [p[0] for p in parameters], name
        defaults = [None] * (len(args.args) - len(args.defaults)) + args.defaults
        for arg, default, (pname, ptype, pdefault) in zip(args.args, defaults, parameters):
            annotation = ast.unparse(arg.annotation)
            assert matches(annotation, ptype), f"{name}({pname}: {annotation})"
            assert (None if default is None else ast.unparse(default)) == pdefault, \
                f"{name}({pname}) default"
        assert matches(ast.unparse(node.returns), returns), f"{name} -> {ast.unparse(node.returns)}"


@pytest.mark.parametrize("where", CLASSES, ids=lambda w: w[1])
def test_stubs_describe_the_result_classes(where):
    submodule, name = where
    classes = {node.name: node for node in stub(submodule).body
               if isinstance(node, ast.ClassDef)}
    assert name in classes
    body = classes[name].body
    assert ast.get_docstring(classes[name])
    properties = [node for node in body if isinstance(node, ast.FunctionDef)
                  and any(ast.unparse(d) == "property" for d in node.decorator_list)]
    assert [p.name for p in properties] == [field for field, _ in CLASSES[where]]
    for node, (field, kind) in zip(properties, CLASSES[where]):
        annotation = ast.unparse(node.returns)
        if kind == "int":
            assert annotation == "int", field
        else:
            # An array typed as such, so callers can index it without a cast.
            assert f"NDArray[numpy.{kind}]" in annotation, f"{name}.{field} -> {annotation}"
    assert not any(isinstance(node, ast.FunctionDef) and node.name == "__init__"
                   for node in body)
    assert any(isinstance(node, ast.FunctionDef) and node.name == "__repr__" for node in body)


def test_walkthrough_passes_mypy_strict(request, tmp_path):
    for needed in ("mypy", "matplotlib"):  # the walkthrough draws with matplotlib
        if importlib.util.find_spec(needed) is None:
            pytest.skip(f"{needed} is not installed")
    cache = getattr(request.config, "cache", None)  # absent under -p no:cacheprovider
    cache = cache.mkdir("mypy") if cache is not None else tmp_path
    out = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-error-summary",
                          "--cache-dir", str(cache), str(ROOT / "examples" / "walkthrough.py")],
                         capture_output=True, text=True, cwd=ROOT, timeout=600)
    assert out.returncode == 0, out.stdout + out.stderr
