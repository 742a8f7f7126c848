"""Ctrl-C during a long call ends it with KeyboardInterrupt, promptly.

Each call runs in a child interpreter that is sent SIGINT a second after it
starts; the child reports when the KeyboardInterrupt reached Python. The
calls take from ten seconds to minutes when left alone, and some take all
the memory there is: a watcher kills a child that outgrows MEMORY_CAP or
TIME_CAP, so a lost signal fails the test instead of the machine.
"""
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

# A child whose signal is lost keeps allocating (connection_names grows by
# about 1 GB a second): it is killed past this much memory or this long.
MEMORY_CAP = 4 << 30
TIME_CAP = 60.0


def resident_bytes(pid):
    """The process's resident memory from /proc, or None where there is none."""
    try:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return None


def watch(child, stopped, why, memory_cap=MEMORY_CAP, time_cap=TIME_CAP):
    """Kill `child` once it holds more than memory_cap bytes or lives past
    time_cap seconds, saying why in `why`."""
    deadline = time.monotonic() + time_cap
    while not stopped.wait(0.05) and child.poll() is None:
        used = resident_bytes(child.pid)
        if used is not None and used > memory_cap:
            why.append(f"killed at {used / 2**30:.1f} GB resident")
        elif time.monotonic() > deadline:
            why.append(f"killed after {time_cap:.0f} s")
        else:
            continue
        child.kill()
        return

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
    stopped, why = threading.Event(), []
    watcher = threading.Thread(target=watch, args=(child, stopped, why), daemon=True)
    watcher.start()
    try:
        assert child.stdout.readline().strip() == "ready", why
        time.sleep(1.0)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        report = child.stdout.readline().split()
        assert child.wait(timeout=TIME_CAP) == 0, why
    finally:
        stopped.set()
        child.kill()
        child.wait()
        watcher.join()
    assert report and report[0] == "interrupted", (report, why)
    # Measured here: 3 ms to 0.25 s; the bound leaves room for a loaded machine,
    # and far more under the sanitizers, where releasing a half-built list of
    # names takes seconds.
    bound = 30.0 if "libasan" in os.environ.get("LD_PRELOAD", "") else 2.0
    assert float(report[1]) - sent < bound


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc")
def test_a_lost_signal_fails_instead_of_filling_memory():
    # The child ignores SIGINT, as a child of a parent that ignores it does.
    code = textwrap.dedent("""
        import signal
        from _norv import adjacency
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        adjacency.connection_names(['x'] * 65536)
    """)
    child = subprocess.Popen([sys.executable, "-c", code])
    stopped, why = threading.Event(), []
    started = time.monotonic()
    try:
        watch(child, stopped, why, memory_cap=256 << 20, time_cap=TIME_CAP)
        assert child.wait(timeout=TIME_CAP) != 0
    finally:
        child.kill()
        child.wait()
    assert why and why[0].startswith("killed at"), why
    assert time.monotonic() - started < TIME_CAP
