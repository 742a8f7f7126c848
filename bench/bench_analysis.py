"""project: unit networks to points, against the same steps in numpy by hand
and against scikit-learn's PCA, every peer on one BLAS thread (norv's
kernels run on the serial OpenBLAS)."""
import contextlib

import numpy as np

import norv
from harness import Case


def numpy_rows(networks):
    lengths = np.linalg.norm(networks, axis=1, keepdims=True)
    return np.divide(networks, lengths, out=np.zeros_like(networks), where=lengths > 0)


def signed(axes):
    return axes * np.sign(axes[np.argmax(np.abs(axes), axis=0), np.arange(axes.shape[1])])


def numpy_project(networks, dims=2):
    """Normalise rows, centre, principal axes by numpy's SVD, largest loading positive."""
    rows = numpy_rows(networks)
    centred = rows - rows.mean(axis=0)
    _, _, vt = np.linalg.svd(centred, full_matrices=False)
    return centred @ signed(vt[:dims].T)


def numpy_group_project(networks, first, dims=2):
    """The same with the first axis through the two groups' mean networks."""
    rows = numpy_rows(networks)
    centred = rows - rows.mean(axis=0)
    difference = centred[~first].mean(axis=0) - centred[first].mean(axis=0)
    axis = difference / np.linalg.norm(difference)
    rest = centred - np.outer(centred @ axis, axis)
    _, _, vt = np.linalg.svd(rest, full_matrices=False)
    return centred @ np.column_stack([axis, signed(vt[:dims - 1].T)])


def sklearn_project(networks, dims=2):
    """Normalise rows, then scikit-learn's PCA (its own choice of solver), signs as norv's."""
    from sklearn.decomposition import PCA
    pca = PCA(n_components=dims, svd_solver="auto").fit(numpy_rows(networks))
    flip = np.sign(pca.components_[np.arange(dims), np.argmax(np.abs(pca.components_), axis=1)])
    return pca.transform(numpy_rows(networks)) * flip


def check(ours, peer):
    np.testing.assert_allclose(ours.points, peer, rtol=1e-7, atol=1e-9)


def check_approximate(ours, peer):
    # scikit-learn's default solver is randomized for wide matrices (60 x 7,140),
    # accurate to about 1e-5 there.
    np.testing.assert_allclose(ours.points, peer, rtol=1e-3, atol=1e-4)


def planted(rng, units, codes):
    """Counts with two groups and a second factor, each over a tenth of the
    connections, so the leading axes stand apart from the noise."""
    connections = codes * (codes - 1) // 2
    networks = rng.poisson(2.0, size=(units, connections)).astype(float)
    first = np.arange(units) % 2 == 0
    block = max(1, connections // 10)
    networks[first, :block] += 3.0
    networks[:, block:2 * block] += rng.normal(0, 2, (units, 1)).clip(-2) + 2
    return networks, first


def one_thread():
    try:
        from threadpoolctl import ThreadpoolController
    except ImportError:
        print("(threadpoolctl is missing: pip install 'norv[bench]'; the peers use every core)")
        return contextlib.nullcontext()
    return ThreadpoolController().limit(limits=1)


def cases():
    try:
        import sklearn  # noqa: F401
        have_sklearn = True
    except ImportError:
        print("(scikit-learn is missing: pip install 'norv[bench]'; its rows are left out)")
        have_sklearn = False
    rng = np.random.default_rng(3)
    # The cases are timed as they are yielded, so the limit covers each of them.
    with one_thread():
        for units, codes in ((200, 11), (12, 65), (60, 120), (10_000, 10)):
            networks, first = planted(rng, units, codes)
            labels = np.where(first, "a", "b")
            size = f"{units:,} x {networks.shape[1]:,}"
            yield Case("project", size, lambda n=networks: norv.project(n),
                       lambda n=networks: numpy_project(n), "numpy normalise+centre+svd", check)
            if have_sklearn:
                yield Case("project", size, lambda n=networks: norv.project(n),
                           lambda n=networks: sklearn_project(n), "scikit-learn PCA",
                           check_approximate)
            yield Case("project (groups)", size,
                       lambda n=networks, g=labels: norv.project(n, groups=g),
                       lambda n=networks, f=first: numpy_group_project(n, f),
                       "numpy mean difference+svd", check)
        # k groups against the two-group call on the same networks (ratio >= 1/1.2 wanted).
        networks, first = planted(rng, 10_000, 10)
        two = np.where(first, "a", "b")
        four = np.array(["a", "b", "c", "d"])[np.arange(10_000) % 4]
        networks[four == "c", 10:14] += 2.0
        yield Case("project (4 groups)", "10,000 x 45",
                   lambda n=networks, g=four: norv.project(n, groups=g, dims=4),
                   lambda n=networks, g=two: norv.project(n, groups=g, dims=4),
                   "norv with two groups")
