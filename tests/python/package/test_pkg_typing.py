"""mypy --strict accepts a user script that calls norv with lists, int arrays
and DataFrames and reads result fields by attribute, and refuses a misspelt
field."""
import importlib.util
import subprocess
import sys
import textwrap

import pytest

CONFIG = """\
[mypy]
strict = True

[mypy-pandas.*]
ignore_missing_imports = True
"""

SCRIPT = """\
import numpy as np
import pandas as pd
from numpy.typing import NDArray

import norv

counts = np.arange(12).reshape(6, 2)
frame = pd.DataFrame(counts * 1.0, columns=["a", "b"])
pooled: NDArray[np.float64] = norv.lookback_block(counts, 3, segment_ids=["x"] * 3 + ["y"] * 3)
smooth: NDArray[np.float64] = norv.door.ema_block(counts, 0.5)
ci: NDArray[np.float64] = norv.mean_ci([[1.0, 2.0], [3.0, 5.0]], nan_policy="omit")
labelled = norv.center_points(frame)
print(labelled.columns)
stats = norv.group_stats(frame, [[1.0, 2.0], [2.0, 3.0]], nan_policy="omit")
t: NDArray[np.float64] = stats.t
n1: NDArray[np.int64] = stats.n1
print(stats.to_frame(), stats.dimensions)
fit = norv.fit_poly([[0.0, 1.0], [1.0, 2.0], [2.0, 2.5]], criterion="aic")
degree: int = fit.degree
cv: float = fit.cv_error
x: NDArray[np.float64] = fit.coeffs_x
d = norv.eval_derivatives(fit.coeffs_x, fit.coeffs_y, np.linspace(0, 1, 5))
turning: NDArray[np.float64] = d.heading_rate / d.speed ** 2
points: NDArray[np.float64] = norv.eval_curve(fit.coeffs_x, fit.coeffs_y, [0.0, 0.5])
sweep = norv.sweep_signed_turn_lags(counts, counts, np.arange(6), np.arange(6))
best: int = sweep.best_lag
lags: NDArray[np.int64] = sweep.lags
lag = norv.signed_turn_lag(counts, counts, np.arange(6), np.arange(6), 1)
count: int = lag.valid_count
names: list[str] = norv.connection_names(["A", "B"])
connections: NDArray[np.float64] = norv.code_connections([1, 2, 3])
index: NDArray[np.int64] = norv.connection_indices(4)
nest = norv.nesting_candidates(frame)
pairs: NDArray[np.int64] = nest.pairs
r: float = norv.dist_dist_correlation(counts, counts)
"""


def run_mypy(tmp_path, script):
    if importlib.util.find_spec("mypy") is None:
        pytest.skip("mypy is not installed")
    (tmp_path / "mypy.ini").write_text(CONFIG)
    (tmp_path / "user.py").write_text(script)
    return subprocess.run([sys.executable, "-m", "mypy", "--config-file", "mypy.ini",
                           "--no-error-summary", "--cache-dir", str(tmp_path / "cache"),
                           "user.py"], capture_output=True, text=True, cwd=tmp_path, timeout=600)


def test_a_user_script_passes_mypy_strict(tmp_path):
    out = run_mypy(tmp_path, SCRIPT)
    assert out.returncode == 0, out.stdout + out.stderr


def test_a_misspelt_field_is_a_mypy_error(tmp_path):
    script = SCRIPT + textwrap.dedent("""\
        wrong = fit.degre
        also_wrong = stats.pvalue
        """)
    out = run_mypy(tmp_path, script)
    assert out.returncode == 1
    assert '"PolyFitResult" has no attribute "degre"' in out.stdout
    assert '"GroupStatsResult" has no attribute "pvalue"' in out.stdout
