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
    # The same call made through the norv package, whose checks and labels
    # cost something on top of the core call.
    front: Callable[[], object] | None = None


@dataclass
class Timing:
    case: Case
    peer: float            # seconds per call
    ours: float
    front: float | None    # seconds per call through the package, if measured

    @property
    def ratio(self):
        return self.peer / self.ours

    @property
    def front_cost(self):
        """Seconds the package adds to the core call (negative: noise)."""
        return None if self.front is None else self.front - self.ours

    @property
    def front_cost_percent(self):
        return None if self.front is None else 100.0 * (self.front - self.ours) / self.ours

    def as_dict(self):
        cost = self.front_cost
        return {
            "function": self.case.function,
            "size": self.case.size,
            "peer": self.case.peer_name,
            "peer_seconds": self.peer,
            "norv_seconds": self.ours,
            "ratio": self.ratio,
            "package_seconds": self.front,
            "package_cost_us": None if cost is None else cost * 1e6,
            "package_cost_percent": self.front_cost_percent,
        }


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


def format_cost(timing):
    if timing.front is None:
        return ""
    return f"{timing.front_cost * 1e6:+.2f} us {timing.front_cost_percent:+.0f}%"


HEADER = (f"{'function':<26} {'size':<26} {'peer':<36} {'peer time':>11} {'norv time':>11} "
          f"{'ratio':>8} {'norv pkg':>11} {'pkg cost':>20}")


def run_cases(cases, out=print):
    """Times each case, prints one row per case and returns the Timings."""
    out(HEADER)
    out("-" * len(HEADER))
    rows = []
    for case in cases:
        if case.check is not None:
            case.check(case.ours(), case.peer())
            if case.front is not None:
                case.check(case.front(), case.peer())
        ours = best_time(case.ours)
        peer = best_time(case.peer)
        front = best_time(case.front) if case.front is not None else None
        timing = Timing(case, peer, ours, front)
        rows.append(timing)
        front_time = format_time(front) if front is not None else ""
        out(f"{case.function:<26} {case.size:<26} {case.peer_name:<36} "
            f"{format_time(peer):>11} {format_time(ours):>11} {timing.ratio:7.1f}x "
            f"{front_time:>11} {format_cost(timing):>20}".rstrip())
    return rows
