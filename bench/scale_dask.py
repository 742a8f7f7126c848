"""Units' networks of a corpus larger than memory, on a Dask cluster.

Writes a synthetic corpus (coded lines, 10 codes, whole conversations per
file) as Parquet files, one chunk at a time so it is never whole in memory,
then counts every unit's network with norv.unit_networks on a LocalCluster of
this machine's cores, and compares the lines per second per core with the
in-memory call on one file. Also reports each worker's peak memory.

    pip install ".[dask]"
    python bench/scale_dask.py --lines 100_000_000 --workers 8 --folder /tmp/corpus

The in-memory rate is the count alone, of a file already in memory; the
Dask rate includes reading every file. Both run with the same allocator
settings (ALLOCATOR below; the script restarts itself with them): Dask's
workers otherwise start with a trim threshold of 64 kB, which sends every
large array back to the system when freed and makes each task fault its
memory in again.

Point it at a real cluster with --scheduler tcp://host:8786 (the files must
then be on a path every worker reads).
"""
import argparse
import os
import resource
import sys
import time
from pathlib import Path

import numpy as np
import pandas as pd

import norv

# glibc's malloc: keep freed memory up to 256 MB for reuse and serve large
# arrays from the heap, rather than mapping and unmapping them per array.
ALLOCATOR = {"MALLOC_TRIM_THRESHOLD_": str(1 << 28), "MALLOC_MMAP_THRESHOLD_": str(1 << 28)}
CODES = [f"code{k}" for k in range(10)]


def write_corpus(folder, n_lines, lines_per_file, compression, seed=0):
    """Files of whole conversations (about 400 lines each, 4 speakers from a
    pool of 50,000 units); returns their paths. Existing files are kept.
    The columns are declared required (no missing values), as they are."""
    import pyarrow as pa
    import pyarrow.parquet as pq

    folder.mkdir(parents=True, exist_ok=True)
    schema = pa.schema([pa.field("unit", pa.int32(), nullable=False),
                        pa.field("conversation", pa.int64(), nullable=False),
                        *[pa.field(code, pa.int8(), nullable=False) for code in CODES]])
    # Uncompressed: plain values, read at memory speed; otherwise dictionary
    # and run-length encoded, compressed (a tenth of the size, decoded slower).
    layout = (dict(compression="none", use_dictionary=["unit"]) if compression == "none"
              else dict(compression=compression))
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
        columns = [unit.astype(np.int32), conversation.astype(np.int64)]
        columns += [(rng.random(n) < 0.1 + 0.02 * k).astype(np.int8) for k in range(len(CODES))]
        pq.write_table(pa.Table.from_arrays(columns, schema=schema), path, **layout)
    return paths


def best_seconds(call, repeat):
    """The shortest of `repeat` timed calls (the machine may be shared)."""
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        call()
        times.append(time.perf_counter() - start)
    return min(times)


def count_rate(path, options, repeat):
    """Lines per second of the in-memory count of one file (read first)."""
    one = norv.read_lines(path)
    return len(one) / best_seconds(lambda: norv.unit_networks(one, **options), repeat)


def worker_peak_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def with_allocator():
    """Restart this script with ALLOCATOR in its environment (it must be set
    before the process starts); the workers get it from Dask's config."""
    if any(os.environ.get(k) != v for k, v in ALLOCATOR.items()):
        os.execve(sys.executable, [sys.executable, *sys.argv], {**os.environ, **ALLOCATOR})


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--lines", type=int, default=100_000_000)
    parser.add_argument("--per-file", type=int, default=1_000_000)
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--folder", type=Path, default=Path("build/corpus"))
    parser.add_argument("--compression", default="none",
                        help="Parquet compression of the corpus: none (default), snappy, zstd…")
    parser.add_argument("--repeat", type=int, default=3, help="timed runs; the best is shown")
    parser.add_argument("--scheduler", help="address of a running Dask scheduler")
    args = parser.parse_args()
    with_allocator()

    import dask
    from dask.distributed import Client, LocalCluster

    start = time.perf_counter()
    paths = write_corpus(args.folder, args.lines, args.per_file, args.compression)
    size = sum(p.stat().st_size for p in paths)
    print(f"corpus: {args.lines:,} lines in {len(paths)} files, {size / 2**30:.2f} GB, "
          f"compression {args.compression} ({time.perf_counter() - start:.1f} s)")

    options = dict(units="unit", conversations="conversation", codes=CODES, window=4)
    read_seconds = best_seconds(lambda: norv.read_lines(paths[0]), 5)
    one = norv.read_lines(paths[0])
    count_seconds = best_seconds(lambda: norv.unit_networks(one, **options), 5)
    memory_rate = len(one) / count_seconds
    read_rate = len(one) / (read_seconds + count_seconds)
    del one

    if args.scheduler:
        cluster, client = None, Client(args.scheduler)
    else:
        with dask.config.set({f"distributed.nanny.pre-spawn-environ.{k}": v
                              for k, v in ALLOCATOR.items()}):
            cluster = LocalCluster(n_workers=args.workers, threads_per_worker=1,
                                   processes=True, dashboard_address=":0")
        client = Client(cluster)
    with client:
        workers = len(client.scheduler_info()["workers"])
        data = norv.read_lines(args.folder / "*.parquet")
        norv.unit_networks(norv.read_lines(paths[0]), **options)
        client.run(lambda: norv.unit_networks(norv.read_lines(paths[0]), **options) is None)
        load = os.getloadavg()[0]
        seconds = best_seconds(lambda: norv.unit_networks(data, **options), args.repeat)
        networks = norv.unit_networks(data, **options)
        peaks = client.run(worker_peak_mb)
        # The same in-memory count in every worker at once: what a core
        # counts while the others are busy too (they share caches and memory).
        busy_rate = float(np.median(list(client.run(count_rate, str(paths[0]), options,
                                                    5).values())))
    if cluster is not None:
        cluster.close()
    dask_rate = args.lines / seconds / workers
    print(f"{len(networks):,} units × {networks.shape[1]} connections; "
          f"load average {load:.1f} on {os.cpu_count()} cores")
    print(f"in memory, one file:   {memory_rate / 1e6:8.2f} M lines/s on one core (count), "
          f"{read_rate / 1e6:.2f} with reading the file")
    print(f"in memory, {workers} at once: {busy_rate / 1e6:8.2f} M lines/s per core (count; "
          f"median of the workers)")
    print(f"Dask, {workers} workers:    {dask_rate / 1e6:8.2f} M lines/s per core, reading included "
          f"({seconds:.2f} s in all, best of {args.repeat}; "
          f"{dask_rate / memory_rate:.2f} of the in-memory count, "
          f"{dask_rate / busy_rate:.2f} of it with all workers counting)")
    print(f"peak memory per worker: {max(peaks.values()):,.0f} MB (max), "
          f"{np.median(list(peaks.values())):,.0f} MB (median)")


if __name__ == "__main__":
    main()
