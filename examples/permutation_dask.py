"""A permutation test of a two-group comparison, serially and on Dask.

Two groups of units are compared dimension by dimension with
modeling.group_stats (Welch t and rank-sum U). The permutation p-value of
each statistic is the share of random relabellings of the units that give a
statistic at least as extreme as the observed one. Each task runs
norv.permutation_test on its share of the relabellings, from its own seed,
and keeps the null distributions to count them. The same tasks run once in
this process and once on a Dask cluster of worker processes; the two p-value
tables must be identical.

    pip install ".[dask]"
    python examples/permutation_dask.py --workers 4

Pass --scheduler tcp://host:8786 to use a running Dask cluster instead of
starting a LocalCluster.
"""
import argparse
import time

import numpy as np

import norv
from _norv import modeling


def simulate(n_units, n_dims, seed):
    """Unit points of two groups (the first 40 % of the units are group 1);
    the groups differ in the first two dimensions only."""
    rng = np.random.default_rng(seed)
    points = rng.normal(size=(n_units, n_dims))
    n1 = int(0.4 * n_units)
    shift = np.zeros(n_dims)
    shift[:2] = [0.35, 0.15][:n_dims]
    points[:n1] += shift
    return points, n1


def extremeness(stats):
    """Per dimension: |t|, and the distance of U from its null mean."""
    return np.abs(stats.t), np.abs(stats.U - 0.5 * stats.n1 * stats.n2)


def count_extreme(seed, n_relabellings, points, n1, observed_t, observed_u):
    """One task: n_relabellings random relabellings from one seed (those of
    rng.permutation on np.random.default_rng(seed), one per relabelling); per
    dimension, how many gave |t| (row 0) or |U - mean| (row 1) at least as
    large as observed."""
    null = norv.permutation_test(points[:n1], points[n1:], n_resamples=n_relabellings,
                                 rng=seed, return_null=True)
    half = 0.5 * n1 * (len(points) - n1)
    return np.vstack([np.count_nonzero(np.abs(null.null_t) >= observed_t, axis=0),
                      np.count_nonzero(np.abs(null.null_u - half) >= observed_u, axis=0)])


def plan(n_relabellings, chunk_size, seed):
    """The study's tasks: (seed, relabellings) per chunk. The chunking belongs
    to the study, not to the cluster, so every run draws the same
    relabellings whatever the number of workers."""
    sizes = [chunk_size] * (n_relabellings // chunk_size)
    if n_relabellings % chunk_size:
        sizes.append(n_relabellings % chunk_size)
    return list(zip(np.random.SeedSequence(seed).spawn(len(sizes)), sizes))


def p_values(counts, n_relabellings):
    """(1 + exceedances) / (1 + relabellings): the observed labelling counts
    as one of the relabellings, so no p-value is 0."""
    return (1 + sum(counts)) / (1 + n_relabellings)


def permutation_test(points, n1, n_relabellings, chunk_size=100, seed=0, client=None):
    """Observed statistics and permutation p-values (rows: t, U), computed in
    this process, or on the Dask cluster behind `client`."""
    tasks = plan(n_relabellings, chunk_size, seed)
    if client is None:
        observed = modeling.group_stats(points[:n1], points[n1:])
        t, u = extremeness(observed)
        counts = [count_extreme(s, n, points, n1, t, u) for s, n in tasks]
    else:
        # The points go to every worker once rather than with each task. A
        # fresh key per study (hash=False): a repeated study of the same
        # points must not share a key the previous one is releasing.
        [shared] = client.scatter([points], broadcast=True, hash=False)
        # A bound function is submitted as it is.
        observed = client.submit(modeling.group_stats, points[:n1], points[n1:]).result()
        t, u = extremeness(observed)
        seeds, sizes = zip(*tasks)
        futures = client.map(count_extreme, seeds, sizes, points=shared, n1=n1,
                             observed_t=t, observed_u=u, pure=False)
        counts = client.gather(futures)
    return observed, p_values(counts, n_relabellings)


def print_table(title, observed, p):
    print(title)
    print("  dim        t   p(t)          U   p(U)")
    for d in range(len(observed.t)):
        print(f"  {d:>3} {observed.t[d]:>8.3f} {p[0, d]:>6.4f} {observed.U[d]:>10.1f} {p[1, d]:>6.4f}")
    print()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--workers", type=int, default=2, help="worker processes (default 2)")
    parser.add_argument("--scheduler", help="address of a running Dask scheduler")
    parser.add_argument("--units", type=int, default=500)
    parser.add_argument("--dims", type=int, default=10)
    parser.add_argument("--relabellings", type=int, default=400000)
    parser.add_argument("--chunk", type=int, default=20000, help="relabellings per task")
    parser.add_argument("--seed", type=int, default=2024)
    args = parser.parse_args()

    from dask.distributed import Client, LocalCluster

    points, n1 = simulate(args.units, args.dims, args.seed)
    print(f"{args.units} units ({n1} and {args.units - n1}) in {args.dims} dimensions, "
          f"{args.relabellings} relabellings in tasks of {args.chunk}\n")

    start = time.perf_counter()
    serial = permutation_test(points, n1, args.relabellings, args.chunk, args.seed)
    serial_time = time.perf_counter() - start
    print_table("Serial", *serial)

    if args.scheduler:
        cluster, client = None, Client(args.scheduler)
    else:
        # One thread per worker process; norv.permutation_test releases the
        # interpreter lock while it computes, so threads would also do.
        cluster = LocalCluster(n_workers=args.workers, threads_per_worker=1,
                               processes=True, dashboard_address=None)
        client = Client(cluster)
    with client:
        workers = len(client.scheduler_info()["workers"])
        client.run(__import__, "norv")  # workers import norv before the clock starts
        start = time.perf_counter()
        distributed = permutation_test(points, n1, args.relabellings, args.chunk, args.seed,
                                       client=client)
        dask_time = time.perf_counter() - start
    if cluster is not None:
        cluster.close()
    print_table(f"Dask, {workers} workers", *distributed)

    assert np.array_equal(serial[1], distributed[1]), "p-values differ"
    assert np.array_equal(serial[0].t, distributed[0].t) and np.array_equal(serial[0].U, distributed[0].U)
    print("The p-value tables are identical.")
    print(f"Serial {serial_time:.2f} s, Dask {dask_time:.2f} s on {workers} workers: "
          f"speed-up {serial_time / dask_time:.2f}x")


if __name__ == "__main__":
    main()
