"""Times every norv function against what a user would otherwise write.

    ./scripts/bench.sh                       # every group
    ./scripts/bench.sh adjacency door        # only the groups named
    ./scripts/bench.sh --json before.json    # also keep the table as JSON
"""
import argparse
import importlib
import importlib.metadata
import json
import os
import platform
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).parent))
from harness import run_cases  # noqa: E402

HERE = Path(__file__).parent

COLUMNS = """\
columns:
  function    the norv function timed
  size        the input it was timed on
  peer        what a user would write instead (numpy, scipy, pandas, plain Python)
  peer time   best time per call of the peer
  norv time   best time per call of the core function in _norv
  ratio       peer time / norv time: above 1 means norv is faster (3.0x: a
              third of the peer's time), below 1 that the peer is faster
  norv pkg    best time per call of the same call through the norv package
              (blank where a case times the core only)
  pkg cost    what the package adds to the core call, in microseconds and as
              a percentage of the norv time

Each time is the best of 5 rounds of a loop long enough to last about 0.2 s,
all in one process, so the ratios hold better than the absolute times. A case
with a check first confirms that norv and its peer give the same result."""

# Distributions whose versions the results depend on.
LIBRARIES = ("norv", "numpy", "scipy", "pandas", "nanobind")


def groups():
    return sorted(p.stem[len("bench_"):] for p in HERE.glob("bench_*.py"))


def cpu_name():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown"


def machine():
    versions = {}
    for name in LIBRARIES:
        try:
            versions[name] = importlib.metadata.version(name)
        except importlib.metadata.PackageNotFoundError:
            versions[name] = None
    return {
        "machine": platform.node(),
        "platform": platform.platform(),
        "cpu": cpu_name(),
        "cores": os.cpu_count(),
        "python": platform.python_version(),
        "libraries": versions,
    }


def describe(info):
    libraries = ", ".join(f"{k} {v}" for k, v in info["libraries"].items() if v)
    return [f"machine: {info['machine']} ({info['platform']})",
            f"cpu:     {info['cpu']}, {info['cores']} cores",
            f"python:  {info['python']}; {libraries}"]


def parse(argv):
    names = groups()
    parser = argparse.ArgumentParser(
        prog="bench.sh", description="Time every norv function against its peer, side by side.",
        epilog=COLUMNS, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("names", nargs="*", metavar="name",
                        help=f"groups to run (default: all): {', '.join(names)}")
    parser.add_argument("--json", metavar="FILE", type=Path,
                        help="also write the machine and every row to FILE as JSON")
    args = parser.parse_args(argv)
    unknown = [n for n in args.names if n not in names]
    if unknown:
        parser.error(f"unknown group {', '.join(map(repr, unknown))}; "
                     f"choose from {', '.join(names)}")
    return args


def main(argv):
    args = parse(argv)
    selected = args.names or groups()
    info = machine()
    for line in describe(info):
        print(line)
    results = {}
    for name in selected:
        module = importlib.import_module(f"bench_{name}")
        print(f"\n## {name}")
        results[name] = [t.as_dict() for t in run_cases(module.cases())]
    if args.json is not None:
        args.json.write_text(json.dumps({"machine": info, "groups": results}, indent=2) + "\n")
        print(f"\nwrote {args.json}")


if __name__ == "__main__":
    main(sys.argv[1:])
