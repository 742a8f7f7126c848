"""Bound functions as Dask tasks on worker processes, results shipped back."""
import os
import sys
from pathlib import Path

import numpy as np
import pytest

import _norv
from _norv import adjacency, modeling
from helpers.calls import all_calls, assert_same_result

distributed = pytest.importorskip("distributed")

# The example's study functions must be importable by the workers, which
# start with this process's sys.path.
sys.path.insert(0, str(Path(__file__).parents[3] / "examples"))
import permutation_dask as study  # noqa: E402


@pytest.fixture(scope="module")
def client():
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=None) as cluster, \
            distributed.Client(cluster) as client:
        pids = set(client.run(os.getpid).values())
        assert len(pids) == 2 and os.getpid() not in pids
        yield client


def test_every_bound_function_runs_as_a_task(client):
    calls = [(c.function, c.args, c.kwargs) for c in all_calls()]
    calls += [(adjacency.choose_two, (9,), {}),
              (adjacency.n_connections, (5,), {"diagonal": True}),
              (adjacency.connection_indices, (4,), {}),
              (adjacency.connection_names, (["a", "b", "c"],), {})]
    futures = [client.submit(f, *args, **kwargs, pure=False) for f, args, kwargs in calls]
    for (f, args, kwargs), remote in zip(calls, client.gather(futures)):
        assert_same_result(remote, f(*args, **kwargs))


def test_map_of_group_stats_returns_intact_results(client):
    rng = np.random.default_rng(3)
    g1s = [rng.normal(size=(n, 3)) for n in (1, 4, 9)]
    g2s = [rng.normal(size=(6, 3)) for _ in g1s]
    remote = client.gather(client.map(modeling.group_stats, g1s, g2s))
    for g1, g2, r in zip(g1s, g2s, remote):
        local = modeling.group_stats(g1, g2)
        assert type(r) is modeling.GroupStatsResult and repr(r) == repr(local)
        assert_same_result(r, local)
        assert r.means.tobytes() == local.means.tobytes()  # NaN included, bit for bit


def test_permutation_study_on_workers_equals_the_serial_one(client):
    points, n1 = study.simulate(60, 3, seed=8)
    serial_stats, serial_p = study.permutation_test(points, n1, 300, chunk_size=40, seed=8)
    # Twice on one cluster: a repeated study of the same points must not
    # lose its scattered data to the release of the previous one.
    for _ in range(2):
        dask_stats, dask_p = study.permutation_test(points, n1, 300, chunk_size=40, seed=8,
                                                    client=client)
        assert dask_p.shape == (2, 3) and np.array_equal(dask_p, serial_p)
        assert_same_result(dask_stats, serial_stats)


def test_study_p_values_match_a_recount_with_numpy():
    points, n1 = study.simulate(50, 2, seed=4)
    ranks = points.argsort(axis=0).argsort(axis=0) + 1.0  # no ties in continuous data

    def extremeness(order):
        g1, g2 = points[order[:n1]], points[order[n1:]]
        t = (g1.mean(0) - g2.mean(0)) / np.sqrt(g1.var(0, ddof=1) / n1 + g2.var(0, ddof=1) / len(g2))
        u = ranks[order[:n1]].sum(0) - n1 * (n1 + 1) / 2
        return np.abs(t), np.abs(u - 0.5 * n1 * len(g2))

    observed = extremeness(np.arange(len(points)))
    counts = np.zeros((2, 2))
    for seed, n in study.plan(100, 40, seed=4):  # the study's own draws: 40, 40, 20
        rng = np.random.default_rng(seed)
        for _ in range(n):
            drawn = extremeness(rng.permutation(len(points)))
            counts += [drawn[0] >= observed[0], drawn[1] >= observed[1]]
    _, p = study.permutation_test(points, n1, 100, chunk_size=40, seed=4)
    np.testing.assert_array_equal(p, (1 + counts) / 101)


def test_worker_resolves_the_function_by_name(client):
    where = client.submit(lambda f: (f.__module__, f.__name__, f is _norv.adjacency.choose_two),
                          _norv.adjacency.choose_two, pure=False).result()
    assert where == ("_norv.adjacency", "choose_two", True)
