"""Helpers shared by the test layers: representative calls of every
array-taking function (calls*.py), plain references the fast paths are held
against (*_reference.py), the ordinary cases with their recorded bits, and
read-only array variants.

pytest puts tests/python on the path (``pythonpath`` in pyproject.toml), so
tests import these as ``helpers.<module>``; a child interpreter gets the same
path through :func:`child_env`."""
import os
from pathlib import Path

TESTS = Path(__file__).resolve().parent.parent


def child_env():
    """The environment for a child interpreter that imports ``helpers``."""
    path = os.environ.get("PYTHONPATH")
    return {**os.environ, "PYTHONPATH": str(TESTS) + (os.pathsep + path if path else "")}
