"""Simulated studies behind the docs page "Which p-value to report".

For three designs (labels per unit; per team with a strong team effect; the
same units under both conditions) it draws 1,000 studies without any group
difference and 1,000 with one planted (three of the 28 connections 60 %
more frequent in group "b"), and prints how often each p-value falls at or
below 0.05. Seeded: the numbers are the same on every run.

    python examples/null_studies.py
"""
import numpy as np

import norv
from norv import _inference, _kernels

STUDIES, ALPHA, PERMUTATIONS, CONNECTIONS = 1000, 0.05, 199, 28


def planted(rates, groups, effect):
    rates = np.array(rates, dtype=float)
    rates[groups == "b", :3] *= effect
    return rates


def unit_study(rng, effect):
    groups = rng.permutation(np.repeat(["a", "b"], 20))
    rates = np.tile(rng.uniform(0.5, 4.0, size=CONNECTIONS), (40, 1))
    return rng.poisson(planted(rates, groups, effect)).astype(float), groups, {}


def cluster_study(rng, effect):
    groups = np.repeat(rng.permutation(np.repeat(["a", "b"], 6)), 4)
    teams = rng.uniform(0.5, 4.0, size=CONNECTIONS) * rng.lognormal(0.0, 0.6, (12, CONNECTIONS))
    rates = np.repeat(teams, 4, axis=0)
    return (rng.poisson(planted(rates, groups, effect)).astype(float), groups,
            {"clusters": np.repeat(np.arange(12), 4)})


def paired_study(rng, effect):
    groups = np.concatenate([rng.permutation(["a", "b"]) for _ in range(20)])
    units = rng.uniform(0.5, 4.0, size=CONNECTIONS) * rng.lognormal(0.0, 0.6, (20, CONNECTIONS))
    rates = np.repeat(units, 2, axis=0)
    return (rng.poisson(planted(rates, groups, effect)).astype(float), groups,
            {"pairs": np.repeat(np.arange(20), 2)})


def rates(make_study, seed, effect):
    rng = np.random.default_rng(seed)
    rejected = dict.fromkeys(["circular t", "refit t", "refit U", "pseudo-F", "max-T"], 0)
    for _ in range(STUDIES):
        networks, groups, design = make_study(rng, effect)
        rows = norv.normalize_networks(networks)
        centred = rows - rows.mean(axis=0)
        plan = _inference.resolve_design(groups, ("a", "b"), None, **design)
        p_t, p_u = _inference.refit_axis_pvalues(centred, plan, PERMUTATIONS, rng).pvalue(
            slice(None), "two-sided")
        maxima = []
        whole = _inference.run(_kernels.NetworkTest(rows, 2), plan, PERMUTATIONS, rng,
                               transform=np.abs, on_null=lambda null: maxima.append(null[:, -1]))
        first = groups == "a"
        axis = centred @ (centred[~first].mean(axis=0) - centred[first].mean(axis=0))
        circular = norv.group_stats(axis[first, None], axis[~first, None]).pvalue_t[0]
        for name, p in (("circular t", circular), ("refit t", p_t), ("refit U", p_u),
                        ("pseudo-F", whole.pvalue(0, "greater")),
                        ("max-T", _inference._maxt_pvalues(whole.observed[-1:], maxima,
                                                           whole)[0])):
            rejected[name] += p <= ALPHA
    return {name: count / STUDIES for name, count in rejected.items()}


if __name__ == "__main__":
    names = ["circular t", "refit t", "refit U", "pseudo-F", "max-T"]
    print("| design | studies | " + " | ".join(names) + " |")
    print("|---|---|" + "---|" * len(names))
    for label, make, seed in (("units", unit_study, 1), ("teams", cluster_study, 2),
                              ("pairs", paired_study, 3)):
        for kind, effect in (("null", 1.0), ("planted", 1.6)):
            found = rates(make, seed, effect)
            print(f"| {label} | {kind} | " + " | ".join(f"{100 * found[n]:.1f} %" for n in names)
                  + " |")
