"""modeling: centring, group intervals and the two-group comparison."""
import numpy as np
import scipy.stats

from _norv import modeling
from norv import modeling as front_modeling
from harness import Case


def scipy_group_stats(g1, g2):
    """The same outputs from scipy and numpy, column by column in one call each."""
    n1, n2 = len(g1), len(g2)
    welch = scipy.stats.ttest_ind(g1, g2, equal_var=False, axis=0)
    ranks = scipy.stats.mannwhitneyu(g1, g2, method="asymptotic", use_continuity=True,
                                     alternative="two-sided", axis=0)
    means = np.vstack([g1.mean(0), g2.mean(0)])
    sds = np.vstack([g1.std(0, ddof=1), g2.std(0, ddof=1)])
    medians = np.vstack([np.median(g1, 0), np.median(g2, 0)])
    pooled = np.sqrt(((n1 - 1) * sds[0] ** 2 + (n2 - 1) * sds[1] ** 2) / (n1 + n2 - 2))
    return {"t": welch.statistic, "df": welch.df, "pvalue_t": welch.pvalue,
            "cohens_d": (means[0] - means[1]) / pooled, "means": means, "sds": sds,
            "U": ranks.statistic, "pvalue_u": ranks.pvalue,
            "effect_r": 1 - 2 * ranks.statistic / (n1 * n2), "medians": medians}


def check_group_stats(ours, peer):
    for name, expected in peer.items():
        np.testing.assert_allclose(getattr(ours, name), expected, rtol=1e-9, atol=1e-14,
                                   err_msg=name)


def numpy_mean_ci(x, conf=0.95):
    n = len(x)
    mean = x.mean(0)
    half = scipy.stats.t.ppf(1 - (1 - conf) / 2, n - 1) * (x.std(0, ddof=1) / np.sqrt(n))
    return np.column_stack([mean, mean - half, mean + half])


def numpy_outlier_ci(x, factor=1.5):
    q1, q3 = np.percentile(x, [25, 75], axis=0, method="linear")
    h = (q3 - q1) * factor
    return np.column_stack([-h, h])


def close(rtol):
    return lambda ours, peer: np.testing.assert_allclose(ours, peer, rtol=rtol, atol=1e-12)


def cases():
    rng = np.random.default_rng(42)
    for n, dims in ((20, 2), (2000, 100)):
        g1 = rng.normal(size=(n, dims))
        g2 = rng.normal(0.3, 1.5, size=(n, dims))
        yield Case("group_stats", f"{n}+{n} x {dims}",
                   lambda g1=g1, g2=g2: modeling.group_stats(g1, g2),
                   lambda g1=g1, g2=g2: scipy_group_stats(g1, g2),
                   "ttest_ind+mannwhitneyu+numpy", check_group_stats,
                   front=lambda g1=g1, g2=g2: front_modeling.group_stats(g1, g2))

    for rows, cols in ((20, 2), (10_000, 1_000)):
        x = rng.normal(size=(rows, cols))
        label = f"{rows:,} x {cols:,}"
        yield Case("mean_ci", label, lambda x=x: modeling.mean_ci(x),
                   lambda x=x: numpy_mean_ci(x), "numpy mean/std + t.ppf", close(1e-9),
                   front=lambda x=x: front_modeling.mean_ci(x))
        yield Case("outlier_ci", label, lambda x=x: modeling.outlier_ci(x),
                   lambda x=x: numpy_outlier_ci(x), "np.percentile(linear)", close(1e-12),
                   front=lambda x=x: front_modeling.outlier_ci(x))
        yield Case("center_points", label, lambda x=x: modeling.center_points(x),
                   lambda x=x: x - x.mean(0), "X - X.mean(0)", close(1e-12),
                   front=lambda x=x: front_modeling.center_points(x))
