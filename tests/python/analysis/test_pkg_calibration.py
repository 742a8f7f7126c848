"""Calibration, proven by simulation: over 1,000 seeded null studies per
design (no true group difference), every inferential p-value rejects at
α = 0.05 in 3–7 % of them, while the old circular p (Welch's t on the group
axis fitted to the same labels) rejects in nearly all.

The studies are those of examples/null_studies.py, whose printed table is
the one on the docs page "Which p-value to report". They run through the
layer under compare_groups and compare_networks (the design, the kernels and
the counting those functions call), which keeps 3,000 studies to seconds;
the functions themselves are compared with loops that refit the same way in
test_pkg_inference.py."""
import importlib.util
from pathlib import Path

import pytest

SCRIPT = Path(__file__).resolve().parents[3] / "examples" / "null_studies.py"


@pytest.fixture(scope="module")
def studies():
    found = importlib.util.spec_from_file_location("null_studies", SCRIPT)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


@pytest.mark.parametrize("design, seed", [("unit_study", 1), ("cluster_study", 2),
                                          ("paired_study", 3)])
def test_null_studies_reject_at_the_nominal_rate(studies, design, seed):
    rates = studies.rates(getattr(studies, design), seed, effect=1.0)
    for name in ("refit t", "refit U", "pseudo-F", "max-T"):
        assert 0.03 <= rates[name] <= 0.07, (name, rates)
    assert rates["circular t"] >= 0.95, rates
