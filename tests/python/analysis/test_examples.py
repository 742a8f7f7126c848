"""The walkthrough and the README example run from start to end, and the
figure the walkthrough names is a PNG on disk."""
import importlib.util
import re
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[3]


def test_walkthrough_runs_and_draws_its_figure():
    out = subprocess.run([sys.executable, str(ROOT / "examples" / "walkthrough.py")],
                         capture_output=True, text=True, cwd=ROOT, timeout=300)
    assert out.returncode == 0, out.stderr
    assert out.stderr == ""
    for section in ("Unit networks", "Group comparison", "Trajectories", "Nested-code candidates",
                    "Projection by hand", "Trajectories by hand"):
        assert section in out.stdout
    if importlib.util.find_spec("matplotlib") is not None:
        figure = Path(re.search(r"(\S+\.png)", out.stdout).group(1))
        assert figure.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_readme_example_runs():
    readme = (ROOT / "README.md").read_text()
    code = re.search(r"## Example\n+```python\n(.*?)```", readme, re.S).group(1)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         cwd=ROOT, timeout=120)
    assert out.returncode == 0, out.stderr
    assert "perm_pvalue_t" in out.stdout and "effect_r" in out.stdout
