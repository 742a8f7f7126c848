"""Checks, inside scripts/test-wheel.sh, that norv runs from the installed wheel.

The package and the extension must come from this environment, the system's
OpenBLAS must be out of reach, the OpenBLAS mapped into the process must be
the serial one the wheel carries, and importing and calling must start no
thread. Prints one line per check; any failure raises.
"""
import ctypes
import glob
import os
import sys
import sysconfig
from pathlib import Path


def threads() -> int:
    return len(os.listdir("/proc/self/task"))


def mapped(fragment: str) -> set[str]:
    with open("/proc/self/maps") as maps:
        return {line.split(None, 5)[5].strip() for line in maps
                if fragment in line and len(line.split(None, 5)) == 6}


site = Path(sysconfig.get_paths()["platlib"]).resolve()

import numpy  # noqa: E402  (numpy's own BLAS starts its threads here)

before = threads()
import _norv  # noqa: E402
import norv  # noqa: E402

after_import = threads()
for module in (_norv, norv):
    where = Path(module.__file__).resolve()
    assert site in where.parents, f"{module.__name__} comes from {where}, not {site}"
print(f"_norv from {Path(_norv.__file__).relative_to(site)}, norv {norv.__version__}")

for system_lib in glob.glob("/usr/lib/*/openblas-*/libopenblas.so*") + ["libopenblas.so.0"]:
    try:
        ctypes.CDLL(system_lib)
    except OSError:
        continue
    raise AssertionError(f"the system's {system_lib} can still be loaded")
print("system OpenBLAS hidden")

rng = numpy.random.default_rng(0)
t = numpy.linspace(0, 1, 30)
_norv.trajectory.fit_poly(numpy.column_stack([t, t**2]) + rng.normal(0, 0.01, (30, 2)))
_norv.modeling.group_stats(rng.normal(size=(40, 3)), rng.normal(size=(40, 3)))

bundled = mapped("libopenblas")
assert bundled, "no OpenBLAS of norv's is mapped"
for path in bundled:
    assert site in Path(path).resolve().parents, f"OpenBLAS loaded from {path}, outside the wheel"
    parallel = ctypes.CDLL(path).openblas_get_parallel()
    assert parallel == 0, f"{path} is a threaded OpenBLAS (openblas_get_parallel() = {parallel})"
print("OpenBLAS from", ", ".join(str(Path(p).relative_to(site)) for p in sorted(bundled)),
      "(serial)")

assert (before, after_import, threads()) == (before,) * 3, (
    f"threads: {before} before import, {after_import} after, {threads()} after calls")
print("no thread started")
sys.stdout.flush()
