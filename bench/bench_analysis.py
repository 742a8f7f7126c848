"""project: unit networks to points, against the same steps in numpy by hand."""
import numpy as np

import norv
from harness import Case


def numpy_project(networks, dims=2):
    """Normalise rows, centre, principal axes by numpy's SVD, largest loading positive."""
    lengths = np.linalg.norm(networks, axis=1, keepdims=True)
    rows = np.divide(networks, lengths, out=np.zeros_like(networks), where=lengths > 0)
    centred = rows - rows.mean(axis=0)
    _, _, vt = np.linalg.svd(centred, full_matrices=False)
    axes = vt[:dims].T
    axes = axes * np.sign(axes[np.argmax(np.abs(axes), axis=0), np.arange(dims)])
    return centred @ axes


def numpy_group_project(networks, first, dims=2):
    """The same with the first axis through the two groups' mean networks."""
    lengths = np.linalg.norm(networks, axis=1, keepdims=True)
    rows = np.divide(networks, lengths, out=np.zeros_like(networks), where=lengths > 0)
    centred = rows - rows.mean(axis=0)
    difference = centred[~first].mean(axis=0) - centred[first].mean(axis=0)
    axis = difference / np.linalg.norm(difference)
    rest = centred - np.outer(centred @ axis, axis)
    _, _, vt = np.linalg.svd(rest, full_matrices=False)
    others = vt[:dims - 1].T
    others = others * np.sign(others[np.argmax(np.abs(others), axis=0), np.arange(dims - 1)])
    return centred @ np.column_stack([axis, others])


def check(ours, peer):
    np.testing.assert_allclose(ours.points, peer, rtol=1e-9, atol=1e-12)


def cases():
    rng = np.random.default_rng(3)
    for units in (100, 10_000):
        networks = rng.poisson(3.0, size=(units, 45)).astype(float)
        first = np.arange(units) % 2 == 0
        networks[first, :5] += 2.0
        labels = np.where(first, "a", "b")
        yield Case("project", f"{units:,} x 45",
                   lambda n=networks: norv.project(n),
                   lambda n=networks: numpy_project(n), "numpy normalise+centre+svd", check)
        yield Case("project (groups)", f"{units:,} x 45",
                   lambda n=networks, g=labels: norv.project(n, groups=g),
                   lambda n=networks, f=first: numpy_group_project(n, f),
                   "numpy mean difference+svd", check)
