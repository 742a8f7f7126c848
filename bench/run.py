"""Times every norv function against its numpy/scipy/pandas peer.

    ./scripts/bench.sh                 # everything
    ./scripts/bench.sh adjacency door  # only the bench_<name>.py files named

Prints one row per case: peer time / norv time (above 1 means norv is faster).
"""
import importlib
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).parent))
from harness import run_cases  # noqa: E402


def main(selected):
    names = sorted(p.stem[len("bench_"):] for p in Path(__file__).parent.glob("bench_*.py"))
    if selected:
        names = [n for n in names if n in selected]
    for name in names:
        module = importlib.import_module(f"bench_{name}")
        print(f"\n## {name}")
        run_cases(module.cases())


if __name__ == "__main__":
    main(sys.argv[1:])
