"""k groups: omnibus_groups against scipy's kruskal and f_oneway per axis,
pairwise_groups against a loop over scipy's two-group tests with statsmodels'
multipletests, and fit_model against statsmodels called by hand."""
import warnings

import numpy as np
import pandas as pd
import scipy.stats

import norv
from harness import Case


def points_of(n_units, n_axes, k, seed=3):
    rng = np.random.default_rng(seed)
    labels = np.array([f"g{j}" for j in range(k)])[rng.integers(0, k, n_units)]
    points = pd.DataFrame(rng.normal(size=(n_units, n_axes)),
                          columns=[f"PC{j + 1}" for j in range(n_axes)])
    return points, labels


def scipy_omnibus(points, labels):
    names = sorted(set(labels))
    rows = []
    for axis in points.columns:
        groups = [points[axis].to_numpy()[labels == g] for g in names]
        welch = scipy.stats.f_oneway(*groups, equal_var=False)
        kruskal = scipy.stats.kruskal(*groups)
        rows.append((welch.statistic, welch.pvalue, kruskal.statistic, kruskal.pvalue))
    return pd.DataFrame(rows, index=points.columns,
                        columns=["F_welch", "pvalue_F_welch", "H", "pvalue_H"])


def scipy_pairwise(points, labels, multipletests):
    """What a user writes: every pair, Welch's t and the rank-sum test, Holm per axis."""
    names = sorted(set(labels))
    rows = []
    for axis in points.columns:
        column = points[axis].to_numpy()
        block = []
        for i in range(len(names)):
            for j in range(i + 1, len(names)):
                a, b = column[labels == names[i]], column[labels == names[j]]
                t = scipy.stats.ttest_ind(a, b, equal_var=False)
                u = scipy.stats.mannwhitneyu(a, b, method="asymptotic")
                block.append([axis, names[i], names[j], t.statistic, t.pvalue, u.statistic,
                              u.pvalue])
        block = pd.DataFrame(block, columns=["axis", "group1", "group2", "t", "pvalue_t", "U",
                                             "pvalue_u"])
        block["pvalue_t_adj"] = multipletests(block["pvalue_t"], method="holm")[1]
        block["pvalue_u_adj"] = multipletests(block["pvalue_u"], method="holm")[1]
        rows.append(block)
    return pd.concat(rows, ignore_index=True)


def same_omnibus(ours, peer):
    np.testing.assert_allclose(ours[peer.columns].to_numpy(), peer.to_numpy(), rtol=1e-10)


def same_pairs(ours, peer):
    for column in ("t", "pvalue_t", "U", "pvalue_u", "pvalue_t_adj", "pvalue_u_adj"):
        np.testing.assert_allclose(ours[column].to_numpy(), peer[column].to_numpy(),
                                   rtol=1e-9, err_msg=column)


def cases():
    from statsmodels.stats.multitest import multipletests
    import statsmodels.formula.api as smf

    for n_units, n_axes, k in ((240, 10, 8), (20_000, 10, 8)):
        points, labels = points_of(n_units, n_axes, k)
        label = f"{k} groups, {n_units} x {n_axes}"
        yield Case("pairwise_groups", label,
                   lambda p=points, g=labels: norv.pairwise_groups(p, groups=g),
                   lambda p=points, g=labels: scipy_pairwise(p, g, multipletests),
                   "scipy t + U per pair, multipletests", same_pairs)
        yield Case("omnibus_groups", label,
                   lambda p=points, g=labels: norv.omnibus_groups(p, groups=g),
                   lambda p=points, g=labels: scipy_omnibus(p, g),
                   "scipy f_oneway(equal_var=False) + kruskal", same_omnibus)

    rng = np.random.default_rng(4)
    data = pd.DataFrame({"pretest": rng.normal(size=400),
                         "condition": rng.choice(["a", "b", "c"], 400),
                         "team": np.repeat(np.arange(40), 10)})
    points = pd.DataFrame({"PC1": rng.normal(size=400) + 0.3 * data["pretest"]})
    formula = "PC1 ~ pretest + C(condition)"

    def by_hand(clusters):
        frame = data.assign(PC1=points["PC1"])
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            fit = (smf.mixedlm(formula, frame, groups=frame["team"]) if clusters
                   else smf.ols(formula, frame)).fit()
        return fit

    def same_fit(ours, peer):
        k = len(ours)
        np.testing.assert_allclose(ours["estimate"].to_numpy(), np.asarray(peer.params)[:k],
                                   rtol=1e-8)

    yield Case("fit_model", "OLS, 400 units", lambda: norv.fit_model(points, formula, data=data),
               lambda: by_hand(False), "statsmodels ols by hand", same_fit)
    yield Case("fit_model", "MixedLM, 400 units in 40",
               lambda: norv.fit_model(points, formula, data=data, clusters="team"),
               lambda: by_hand(True), "statsmodels mixedlm by hand", same_fit)
