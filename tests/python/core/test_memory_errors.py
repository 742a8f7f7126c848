"""Running out of memory while converting an argument raises MemoryError,
as numpy's own conversion does, for every function. The calls run in a
child interpreter whose address space is capped, on broadcast views that
take no memory themselves but need gigabytes once converted."""
import json
import subprocess
import sys
import textwrap

import pytest

from helpers import child_env

resource = pytest.importorskip("resource")

CHILD = textwrap.dedent("""
    import json, resource, sys
    import numpy as np
    from helpers.calls import all_calls

    def huge(like, kind):
        # 2**31 float64 values in one dimension, 2**16 x 2**15 in two: 16 GiB
        shape = (2**31,) if like.ndim == 1 else (2**16, 2**15)
        if kind == "float32":
            return np.broadcast_to(np.float32(1.5), shape)
        if kind == "int64":
            return np.broadcast_to(np.int64(3), shape)
        base = np.broadcast_to(np.float64(2.0), shape[::-1])
        return base.T  # strided, neither C- nor Fortran-contiguous with a copy

    with open("/proc/self/statm") as f:
        in_use = int(f.read().split()[0]) * resource.getpagesize()
    resource.setrlimit(resource.RLIMIT_AS, (in_use + (1 << 30), resource.RLIM_INFINITY))
    outcomes = []
    for call in all_calls():
        for position, arg in enumerate(call.args):
            if not isinstance(arg, np.ndarray):
                continue
            for kind in ("float32", "int64", "strided"):
                args = list(call.args)
                args[position] = huge(arg, kind)
                try:
                    call(*args)
                    outcome = "no error"
                except Exception as error:
                    outcome = type(error).__name__ + ": " + str(error)[:80]
                outcomes.append([call.name, position, kind, outcome])
    print(json.dumps(outcomes))
""")


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="address-space cap via /proc")
@pytest.mark.skipif("libasan" in __import__("os").environ.get("LD_PRELOAD", ""),
                    reason="AddressSanitizer reserves more address space than the cap allows")
def test_conversion_out_of_memory_raises_memory_error(tmp_path):
    done = subprocess.run([sys.executable, "-c", CHILD], capture_output=True, text=True,
                          timeout=300, env=child_env())
    assert done.returncode == 0, done.stderr[-2000:]
    outcomes = json.loads(done.stdout)
    assert len({name for name, *_ in outcomes}) >= 20
    wrong = [o for o in outcomes if not o[3].startswith("MemoryError")]
    assert not wrong
