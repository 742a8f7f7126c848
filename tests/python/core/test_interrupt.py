"""Ctrl-C during a long call ends it with KeyboardInterrupt, promptly.

Each call runs in a child interpreter that is sent SIGINT a second after it
starts; the child reports when the KeyboardInterrupt reached Python. The
calls take from ten seconds to minutes when left alone.
"""
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

LONG_CALLS = {
    # Halves are not whole numbers, so every window is summed afresh.
    "lookback_block": ("np.full((250000, 1), 0.5)", "door.lookback_block(data, 250000)"),
    "sweep_signed_turn_lags": (
        "(np.zeros((10**6, 2)), np.arange(10.0**6))",
        "trajectory.sweep_signed_turn_lags(data[0], data[0], data[1], data[1], 2000)",
    ),
    "nesting_candidates": ("np.ones((20000, 3000))", "nesting.nesting_candidates(data)"),
    "connection_names": ("['x'] * 65536", "adjacency.connection_names(data)"),
}


@pytest.mark.skipif(sys.platform == "win32", reason="SIGINT to a child is POSIX")
@pytest.mark.parametrize("name", sorted(LONG_CALLS))
def test_ctrl_c_interrupts_long_call(name):
    setup, call = LONG_CALLS[name]
    code = textwrap.dedent(f"""
        import sys, time
        import numpy as np
        from _norv import adjacency, door, nesting, trajectory
        data = {setup}
        print("ready", flush=True)
        try:
            result = {call}
        except KeyboardInterrupt:
            print("interrupted", time.monotonic(), flush=True)
        else:
            print("finished", flush=True)
    """)
    child = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "ready"
        time.sleep(1.0)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        report = child.stdout.readline().split()
        assert child.wait(timeout=60) == 0
    finally:
        child.kill()
        child.wait()
    assert report and report[0] == "interrupted", report
    # Measured here: 3 ms to 0.25 s; the bound leaves room for a loaded machine,
    # and far more under the sanitizers, where releasing a half-built list of
    # names takes seconds.
    bound = 30.0 if "libasan" in os.environ.get("LD_PRELOAD", "") else 2.0
    assert float(report[1]) - sent < bound
