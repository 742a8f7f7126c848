"""Ordinary inputs whose results were recorded before the edge-case repairs."""
import numpy as np


def table(rows, cols, a, b, m=101, scale=7.0):
    i, j = np.meshgrid(np.arange(rows), np.arange(cols), indexing="ij")
    return (((i * a + j * b + 3) % m) / scale).astype(float)


def track(n, a=13, b=29):
    i = np.arange(n)
    return np.column_stack([((i * a) % 17) / 4.0 + i / 3.0, ((i * b) % 23) / 8.0 - i / 5.0])


# The fit_poly cases: points and times (None: fit_poly's default, evenly
# spaced on [0, 1]).
CASE_POINTS = {"n20_default_t": 20, "n9_default_t": 9, "n40_t_0_5": 40, "n15_t_unsorted": 15}
TIMES = {"n20_default_t": None, "n9_default_t": None, "n40_t_0_5": np.arange(40) / 8.0,
         "n15_t_unsorted": ((np.arange(15) * 7) % 15) / 3.0}


def calls_fit_poly():
    from _norv import trajectory
    out = {}
    for name, n in CASE_POINTS.items():
        pts, t = track(n), TIMES[name]
        for basis in ("raw", "orthogonal"):
            for kw in ({}, {"criterion": "aic"}, {"fixed_degree": 2}, {"fixed_degree": 4}, {"max_degree": 5}):
                r = trajectory.fit_poly(pts, t, basis=basis, **kw)
                key = f"fit_poly/{name}/{basis}/{sorted(kw.items())}"
                out[key] = [r["degree"], r["cv_error"], r["aic"], *r["coeffs_x"], *r["coeffs_y"],
                            *r["fitted_points"].ravel()]
    return out


def calls():
    from _norv import modeling
    out = calls_fit_poly()
    for shape, a, b in [((30, 3), 37, 11), ((2, 2), 5, 3), ((1000, 2), 41, 17), ((7, 4), 13, 5)]:
        x = table(*shape, a, b)
        for conf in (0.95, 0.99, 0.5, 0.9, 0.999):
            out[f"mean_ci/{shape}/{conf}"] = list(modeling.mean_ci(x, conf).ravel())
        out[f"center_points/{shape}"] = list(modeling.center_points(x).ravel())
    for (s1, s2) in [((10, 3), (12, 3)), ((4, 2), (3, 2)), ((200, 2), (150, 2))]:
        g1 = table(*s1, 37, 11)
        g2 = table(*s2, 23, 19, scale=5.0)
        r = modeling.group_stats(g1, g2)
        out[f"group_stats/{s1}/{s2}"] = [*r.t, *r.df, *r.pvalue_t, *r.cohens_d, *r.means.ravel(), *r.sds.ravel()]
    return out
