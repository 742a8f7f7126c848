"""fit_model against statsmodels' own fits, its warning on circular tests and its refusals."""
import sys
import warnings

import numpy as np
import pandas as pd
import pytest

import norv

smf = pytest.importorskip("statsmodels.formula.api")


@pytest.fixture
def design():
    """Networks of 48 students in 12 teams of 4 under three conditions, a pretest,
    a team effect and a condition effect; data shuffled against the networks."""
    rng = np.random.default_rng(5)
    team = np.repeat(np.arange(12), 4)
    condition = np.array(["coached", "control", "peer"])[team % 3]
    pretest = rng.normal(50, 10, 48)
    networks = rng.poisson(2.0, size=(48, 10)).astype(float)
    networks[:, 0] += 0.08 * pretest + np.repeat(rng.normal(0, 2, 12), 4).clip(-1.5)
    networks[condition == "coached", 3] += 2.0
    index = pd.Index([f"s{k}" for k in range(48)], name="student")
    networks = pd.DataFrame(networks, index=index, columns=[f"c{k}" for k in range(10)])
    data = pd.DataFrame({"pretest": pretest, "condition": condition, "team": team},
                        index=index).sample(frac=1.0, random_state=1)
    return networks, data


def frame_for(points, data):
    return data.reindex(points.index).assign(**{c: points[c] for c in points.columns})


def test_ols_is_statsmodels_fit(design):
    networks, data = design
    space = norv.project(networks, dims=3)
    table = norv.fit_model(space, "PC1 ~ pretest + C(condition)", data=data)
    fit = smf.ols("PC1 ~ pretest + C(condition)", data=frame_for(space.points, data)).fit()
    assert list(table["term"]) == list(fit.params.index)
    np.testing.assert_allclose(table["estimate"], fit.params, rtol=1e-10)
    np.testing.assert_allclose(table["std_error"], fit.bse, rtol=1e-10)
    np.testing.assert_allclose(table["statistic"], fit.tvalues, rtol=1e-10)
    np.testing.assert_allclose(table["pvalue"], fit.pvalues, rtol=1e-10)
    np.testing.assert_allclose(table[["ci_lower", "ci_upper"]], fit.conf_int(), rtol=1e-10)
    assert table.attrs["model"] == "OLS" and table.attrs["nobs"] == 48
    # An index level of data serves as a column.
    levelled = data.set_index("condition", append=True)
    networks_levelled = networks.set_axis(pd.MultiIndex.from_arrays(
        [networks.index, data["condition"].reindex(networks.index)],
        names=["student", "condition"]))
    by_level = norv.fit_model(norv.project(networks_levelled, dims=3),
                              "PC1 ~ pretest + C(condition)", data=levelled)
    np.testing.assert_allclose(by_level["estimate"], fit.params, rtol=1e-10)
    narrow = norv.fit_model(space, "PC1 ~ pretest", data=data, conf_level=0.8)
    np.testing.assert_allclose(
        narrow[["ci_lower", "ci_upper"]],
        smf.ols("PC1 ~ pretest", data=frame_for(space.points, data)).fit().conf_int(0.2),
        rtol=1e-10)


@pytest.mark.parametrize("clusters", ["team", "series", "labels"])
def test_mixed_model_is_statsmodels_fit(design, clusters):
    networks, data = design
    space = norv.project(networks, dims=2)
    given = {"team": "team", "series": data["team"],
             "labels": data.reindex(networks.index)["team"].to_numpy()}[clusters]
    table = norv.fit_model(space.points, "PC1 ~ pretest + C(condition)", data=data,
                           clusters=given)
    frame = frame_for(space.points, data)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        fit = smf.mixedlm("PC1 ~ pretest + C(condition)", data=frame.reset_index(drop=True),
                          groups=frame["team"].to_numpy()).fit()
    k = len(fit.fe_params)
    assert list(table["term"]) == list(fit.fe_params.index)
    np.testing.assert_allclose(table["estimate"], fit.fe_params, rtol=1e-8)
    np.testing.assert_allclose(table["std_error"], fit.bse_fe, rtol=1e-8)
    np.testing.assert_allclose(table["pvalue"], np.asarray(fit.pvalues)[:k], rtol=1e-8)
    np.testing.assert_allclose(table[["ci_lower", "ci_upper"]], np.asarray(fit.conf_int())[:k],
                               rtol=1e-8)
    assert table.attrs["model"] == "MixedLM" and table.attrs["n_clusters"] == 12
    np.testing.assert_allclose(table.attrs["cluster_variance"], np.asarray(fit.cov_re)[0, 0],
                               rtol=1e-8)


def test_warns_when_the_axis_was_fitted_to_the_tested_variable(design):
    networks, data = design
    two = data["condition"].where(data["condition"] == "coached", "other")
    space = norv.project(networks, groups=two.reindex(networks.index).to_numpy(), dims=2)
    recoded = data.assign(arm=(two == "coached").astype(int))
    for formula in ("group_axis ~ pretest + C(arm)", "PC1 ~ arm"):
        with pytest.warns(norv.CircularTestWarning, match="'arm'"):
            norv.fit_model(space, formula, data=recoded)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        norv.fit_model(space, "group_axis ~ pretest", data=recoded)
        norv.fit_model(norv.project(networks, dims=2), "PC1 ~ C(arm)", data=recoded)


@pytest.mark.parametrize("change, match", [
    (dict(formula="PC1 ~ pretest + C(grade)"), "'grade' is not a column of data"),
    (dict(formula="PC7 ~ pretest"), "'PC7' is not an axis"),
    (dict(formula="PC1 + PC2 ~ pretest"), "must name one axis"),
    (dict(formula="PC1 pretest"), "one '~'"),
    (dict(formula="PC1 ~ PC2"), "'PC2' is an axis"),
    (dict(data="head"), "data must be indexed like the networks"),
    (dict(data="renamed"), "other index values"),
    (dict(data="missing"), "column 'pretest' has a missing value"),
    (dict(clusters="student_id"), "clusters: every cluster holds one unit"),
    (dict(clusters="one"), "all units are in one cluster"),
    (dict(clusters="nowhere"), "'nowhere' is neither a column nor an index level"),
])
def test_bad_input_is_refused_naming_the_argument(design, change, match):
    networks, data = design
    space = norv.project(networks, dims=2)
    data = data.assign(student_id=np.arange(len(data)), one=0)
    arguments = dict(formula="PC1 ~ pretest + C(condition)", data=data, clusters=None)
    arguments.update(change)
    variants = {"head": data.head(40), "renamed": data.rename(index=lambda s: s + "x"),
                "missing": data.assign(pretest=data["pretest"].where(data["pretest"] > 45))}
    if isinstance(arguments["data"], str):
        arguments["data"] = variants[arguments["data"]]
    with pytest.raises(ValueError, match=match):
        norv.fit_model(space, arguments["formula"], data=arguments["data"],
                       clusters=arguments["clusters"])


def test_without_statsmodels_the_error_names_the_extra(design, monkeypatch):
    networks, data = design
    monkeypatch.setitem(sys.modules, "statsmodels.formula.api", None)
    with pytest.raises(ImportError, match=r'pip install "norv\[models\]"'):
        norv.fit_model(norv.project(networks, dims=2), "PC1 ~ pretest", data=data)
