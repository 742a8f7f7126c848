"""Units' networks of a corpus larger than memory, on a Dask cluster.

Writes a synthetic corpus (coded lines, 10 codes, whole conversations per
file) as Parquet files, one chunk at a time so it is never whole in memory,
then counts every unit's network with norv.unit_networks on a LocalCluster of
this machine's cores, and compares the lines per second per core with the
in-memory call on one file. Also reports each worker's peak memory.

    pip install ".[dask]"
    python bench/scale_dask.py --lines 100_000_000 --workers 8 --folder /tmp/corpus

Point it at a real cluster with --scheduler tcp://host:8786 (the files must
then be on a path every worker reads).
"""
import argparse
import resource
import time
from pathlib import Path

import numpy as np
import pandas as pd

import norv

CODES = [f"code{k}" for k in range(10)]


def write_corpus(folder, n_lines, lines_per_file, seed=0):
    """Files of whole conversations (about 400 lines each, 4 speakers from a
    pool of 50,000 units); returns their paths. Existing files are kept."""
    import pyarrow as pa
    import pyarrow.parquet as pq

    folder.mkdir(parents=True, exist_ok=True)
    paths = []
    for index, start in enumerate(range(0, n_lines, lines_per_file)):
        path = folder / f"lines-{index:05d}.parquet"
        paths.append(path)
        if path.exists():
            continue
        rng = np.random.default_rng([seed, index])
        n = min(lines_per_file, n_lines - start)
        conversation = start // 400 + np.arange(n) // 400
        speakers = rng.integers(0, 50_000, size=(n // 400 + 1, 4))
        unit = speakers[np.arange(n) // 400, rng.integers(0, 4, n)]
        columns = {"unit": unit.astype(np.int32), "conversation": conversation.astype(np.int64)}
        for k, code in enumerate(CODES):
            columns[code] = (rng.random(n) < 0.1 + 0.02 * k).astype(np.int8)
        pq.write_table(pa.table(columns), path)
    return paths


def best_seconds(call, repeat):
    """The shortest of `repeat` timed calls (the machine may be shared)."""
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        call()
        times.append(time.perf_counter() - start)
    return min(times)


def worker_peak_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--lines", type=int, default=100_000_000)
    parser.add_argument("--per-file", type=int, default=1_000_000)
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--folder", type=Path, default=Path("build/corpus"))
    parser.add_argument("--scheduler", help="address of a running Dask scheduler")
    args = parser.parse_args()

    from dask.distributed import Client, LocalCluster

    start = time.perf_counter()
    paths = write_corpus(args.folder, args.lines, args.per_file)
    print(f"corpus: {args.lines:,} lines in {len(paths)} files ({time.perf_counter() - start:.1f} s)")

    options = dict(units="unit", conversations="conversation", codes=CODES, window=4)
    one = pd.read_parquet(paths[0])
    memory_rate = len(one) / best_seconds(lambda: norv.unit_networks(one, **options), 5)
    del one

    if args.scheduler:
        cluster, client = None, Client(args.scheduler)
    else:
        cluster = LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True,
                               dashboard_address=":0")
        client = Client(cluster)
    with client:
        workers = len(client.scheduler_info()["workers"])
        client.run(__import__, "norv")
        data = norv.read_lines(args.folder / "*.parquet")
        networks = norv.unit_networks(data, **options)
        seconds = best_seconds(lambda: norv.unit_networks(data, **options), 2)
        peaks = client.run(worker_peak_mb)
    if cluster is not None:
        cluster.close()
    dask_rate = args.lines / seconds / workers
    print(f"{len(networks):,} units × {networks.shape[1]} connections")
    print(f"in memory, one file:   {memory_rate / 1e6:8.2f} M lines/s on one core")
    print(f"Dask, {workers} workers:    {dask_rate / 1e6:8.2f} M lines/s per core "
          f"({seconds:.1f} s in all; {dask_rate / memory_rate:.2f} of the in-memory rate)")
    print(f"peak memory per worker: {max(peaks.values()):,.0f} MB (max), "
          f"{np.median(list(peaks.values())):,.0f} MB (median)")


if __name__ == "__main__":
    main()
