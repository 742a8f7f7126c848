"""Side-by-side timing of a norv call and the numpy/scipy/pandas code a user
would otherwise write for the same result."""
import timeit
from dataclasses import dataclass
from typing import Callable


@dataclass
class Case:
    function: str          # the norv function measured
    size: str              # a short label of the input size
    ours: Callable[[], object]
    peer: Callable[[], object]
    peer_name: str         # what the peer is, in a few words
    check: Callable[[object, object], None] | None = None  # ours, peer -> raises on mismatch
    front: Callable[[], object] | None = None  # the same call through the norv package


def best_time(fn, min_total=0.2, repeat=5):
    """Best per-call time in seconds over `repeat` rounds of an autoranged loop."""
    timer = timeit.Timer(fn)
    number, _ = timer.autorange()
    number = max(1, int(number * min_total / 0.2))
    return min(timer.repeat(repeat=repeat, number=number)) / number


def format_time(seconds):
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("us", 1e-6), ("ns", 1e-9)):
        if seconds >= scale:
            return f"{seconds / scale:7.2f} {unit}"
    return f"{seconds * 1e9:7.2f} ns"


def run_cases(cases, out=print):
    header = f"{'function':<24} {'size':<26} {'peer':<36} {'peer time':>11} {'norv time':>11} {'ratio':>8}"
    out(header)
    out("-" * len(header))
    rows = []
    for case in cases:
        if case.check is not None:
            case.check(case.ours(), case.peer())
        ours = best_time(case.ours)
        peer = best_time(case.peer)
        ratio = peer / ours
        rows.append((case, peer, ours, ratio))
        extra = ""
        if case.front is not None:
            front = best_time(case.front)
            extra_cost = front - ours
            sign = "+" if extra_cost >= 0 else "-"
            extra = f"   norv pkg {format_time(front)} ({sign}{format_time(abs(extra_cost)).strip()})"
        out(f"{case.function:<24} {case.size:<26} {case.peer_name:<36} "
            f"{format_time(peer):>11} {format_time(ours):>11} {ratio:7.1f}x{extra}")
    return rows
