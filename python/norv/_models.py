"""Linear models of an axis on unit-level variables, fitted with statsmodels."""
from __future__ import annotations

import ast
import io
import keyword
import tokenize
import warnings
from typing import Any

import numpy as np

from ._validation import check_real, describe
from ._checks import is_frame as _is_frame
from ._checks import network_matrix as _network_matrix
from ._projection import GROUP_AXIS, ProjectionResult
from ._validation import pandas as _pandas

__all__ = ["fit_model", "CircularTestWarning", "MODEL_COLUMNS"]

MODEL_COLUMNS = ["term", "estimate", "std_error", "ci_lower", "ci_upper", "statistic", "pvalue"]

class CircularTestWarning(UserWarning):
    """A test on an axis that was fitted to the labels it tests: its p-value is not valid."""


# Names a formula may use that are not columns: the formula language's own
# functions and contrasts, and Python's constants.
_FORMULA_NAMES = {"C", "I", "Q", "np", "center", "standardize", "scale", "Treatment", "Sum",
                  "Diff", "Helmert", "Poly", "True", "False", "None"}


def _statsmodels() -> Any:
    try:
        import statsmodels.formula.api as smf
    except ImportError:
        raise ImportError('fit_model needs statsmodels, an optional extra: '
                          'pip install "norv[models]"') from None
    return smf


def _formula_variables(formula: str) -> tuple[str, list[str]]:
    """The response and the variables a formula reads (names, and Q("...") names)."""
    if not isinstance(formula, str):
        raise TypeError(f"formula must be a string such as 'PC1 ~ pretest + C(condition)', "
                        f"got {describe(formula)}")
    if formula.count("~") != 1:
        raise ValueError(f"formula must have one '~' between an axis and the terms, "
                         f"got {formula!r}")
    left, right = (side.strip() for side in formula.split("~"))
    if not left.isidentifier():
        raise ValueError(f"formula: the left of '~' must name one axis, got {left!r}")
    try:
        tokens = list(tokenize.generate_tokens(io.StringIO(right).readline))
    except (tokenize.TokenError, IndentationError) as error:
        raise ValueError(f"formula: cannot read {right!r} ({error})") from None
    names: list[str] = []
    meaningful = [t for t in tokens if t.type not in (tokenize.NEWLINE, tokenize.NL,
                                                      tokenize.ENDMARKER)]
    for position, token in enumerate(meaningful):
        before = meaningful[position - 1].string if position else ""
        after = meaningful[position + 1].string if position + 1 < len(meaningful) else ""
        if token.type == tokenize.NAME:
            if after in ("(", "=") or before == "." or keyword.iskeyword(token.string) \
                    or token.string in _FORMULA_NAMES:
                continue
            names.append(token.string)
        elif token.type == tokenize.STRING and before == "(" and position >= 2 \
                and meaningful[position - 2].string == "Q":
            names.append(str(ast.literal_eval(token.string)))
    return left, list(dict.fromkeys(names))


def _same_partition(values: Any, labels: np.ndarray) -> bool:
    """Whether a column splits the units as the labels do (up to renaming)."""
    pd = _pandas()
    pairs = pd.DataFrame({"v": np.asarray(values, dtype=object), "g": labels}).astype(str)
    n_pairs = len(pairs.drop_duplicates())
    return n_pairs == pairs["v"].nunique() == pairs["g"].nunique()


def fit_model(space: Any, formula: str, *, data: Any, clusters: Any = None,
              conf_level: float = 0.95) -> Any:
    """A linear model of one axis on unit-level variables, as a tidy table.

    Ordinary least squares, or, with `clusters`, a linear mixed model with a
    random intercept per cluster (students in teams, sessions within
    students), both fitted by statsmodels (the optional extra
    ``pip install "norv[models]"``).

    Parameters
    ----------
    space : ProjectionResult or DataFrame (units × axes)
        The projection (its ``points``) or points indexed by unit.
    formula : str
        ``"<axis> ~ <terms>"`` in the formula language of statsmodels, e.g.
        ``"PC1 ~ pretest + C(condition)"``. The left side names an axis of
        `space`; the terms name columns or index levels of `data`.
    data : DataFrame
        One row per unit, indexed as the networks (and the points) are, in
        any order; its columns are the unit-level variables.
    clusters : str, sequence, Series or None
        A column or index level of `data` naming each unit's cluster, or
        one label per unit; None fits ordinary least squares.
    conf_level : float
        Confidence level of the intervals.

    Returns
    -------
    DataFrame
        One row per coefficient: ``term`` (statsmodels' name, e.g.
        ``C(condition)[T.coached]``), ``estimate``, ``std_error``,
        ``ci_lower``, ``ci_upper``, ``statistic`` (t for least squares, z
        for the mixed model) and ``pvalue``: statsmodels' own figures.
        ``attrs`` holds ``model`` ("OLS" or "MixedLM"), ``nobs``, and for
        the mixed model ``cluster_variance`` (the random intercepts'
        variance), ``residual_variance`` and ``n_clusters``; the variance
        is not given a p-value (a test of a variance at its boundary of 0
        is not a normal test).

    Raises
    ------
    ImportError
        statsmodels is not installed.
    ValueError
        A left side that is not an axis, a formula naming a column that is
        not in `data`, `data` not indexed like the units, a missing value
        in a variable the formula reads, `clusters` of one unit each or a
        single cluster.

    Warns
    -----
    CircularTestWarning
        When the axis was fitted to a variable the formula tests: a group
        axis of a projection made with groups, tested on those groups, has
        its groups as far apart as the data allow, and its other axes have
        equal group means by construction. Such a p-value is not valid;
        test the group difference with a permutation test that refits the
        axis under each relabelling.
    """
    pd = _pandas()
    response, variables = _formula_variables(formula)
    conf_level = check_real(conf_level, "conf_level")
    if not 0 < conf_level < 1:
        raise ValueError(f"conf_level must lie between 0 and 1, got {conf_level}")
    if isinstance(space, ProjectionResult):
        points = space.points
        axis_names = list(space.axis_names)
        if not _is_frame(points):
            points = pd.DataFrame(points, columns=axis_names)
    elif _is_frame(space):
        points = space
        axis_names = list(space.columns)
    else:
        raise TypeError(f"space must be a ProjectionResult or a points DataFrame "
                        f"(units × axes), got {describe(space)}")
    _network_matrix(points, "space")
    if response not in axis_names:
        raise ValueError(f"formula: {response!r} is not an axis of space (axes: {axis_names})")
    if not _is_frame(data):
        raise TypeError(f"data must be a DataFrame with one row per unit, got {describe(data)}")
    if not data.index.is_unique:
        raise ValueError("data must have one row per unit: its index has repeated units")
    if len(data) != len(points) or not _same_units(data.index, points.index):
        raise ValueError(f"data must be indexed like the networks: one row for each of the "
                         f"{len(points)} units (index {list(points.index.names)}), got "
                         f"{len(data)} rows" + ("" if len(data) != len(points) else
                                                " with other index values"))
    rows = data.reindex(points.index)
    clash = [name for name in axis_names if name in rows.columns]
    if clash:
        raise ValueError(f"data: column {clash[0]!r} has the name of an axis of space; "
                         "rename it")
    frame = rows.copy()
    frame[response] = points[response].to_numpy(dtype=np.float64)
    for name in variables:
        if name not in frame.columns and name in rows.index.names:
            frame[name] = rows.index.get_level_values(name)  # an index level, as a column
        if name not in frame.columns:
            if name in axis_names:
                raise ValueError(f"formula: {name!r} is an axis; the terms must be columns "
                                 "of data")
            raise ValueError(f"formula: {name!r} is not a column of data "
                             f"(columns: {list(data.columns)})")
        missing = frame[name].isna().to_numpy()
        if missing.any():
            raise ValueError(f"data: column {name!r} has a missing value at unit "
                             f"{frame.index[int(np.argmax(missing))]!r}")

    cluster_labels = None
    if clusters is not None:
        cluster_labels = _clusters(clusters, rows)
        counts = pd.Series(cluster_labels).value_counts()
        if counts.max() < 2:
            raise ValueError("clusters: every cluster holds one unit; a random intercept "
                             "per cluster needs clusters of several units")
        if len(counts) < 2:
            raise ValueError("clusters: all units are in one cluster; a random intercept "
                             "needs at least two clusters")

    if isinstance(space, ProjectionResult) and space.groups is not None:
        _warn_if_circular(space, response, variables, frame)

    smf = _statsmodels()
    alpha = 1.0 - conf_level
    # A plain row index: the formula machinery needs nothing else, and unit
    # labels of any kind (tuples of a MultiIndex) stay out of its way.
    frame = frame.reset_index(drop=True)
    if cluster_labels is None:
        fitted = smf.ols(formula, data=frame).fit()
        names = list(fitted.params.index)
        estimate, error = fitted.params.to_numpy(), fitted.bse.to_numpy()
        statistic, pvalue = fitted.tvalues.to_numpy(), fitted.pvalues.to_numpy()
        interval = fitted.conf_int(alpha=alpha).to_numpy()
        attrs: dict[str, Any] = {"model": "OLS", "nobs": int(fitted.nobs)}
    else:
        with warnings.catch_warnings():
            # statsmodels' convergence notes become part of the result below.
            warnings.simplefilter("ignore")
            fitted = smf.mixedlm(formula, data=frame, groups=cluster_labels).fit()
        names = list(fitted.fe_params.index)
        k = len(names)
        estimate, error = fitted.fe_params.to_numpy(), fitted.bse_fe.to_numpy()
        statistic = np.asarray(fitted.tvalues)[:k]
        pvalue = np.asarray(fitted.pvalues)[:k]
        interval = np.asarray(fitted.conf_int(alpha=alpha))[:k]
        attrs = {"model": "MixedLM", "nobs": int(fitted.nobs),
                 "n_clusters": int(len(np.unique(cluster_labels.astype(str)))),
                 "cluster_variance": float(np.asarray(fitted.cov_re)[0, 0]),
                 "residual_variance": float(fitted.scale),
                 "converged": bool(fitted.converged)}
    table = pd.DataFrame({"term": names, "estimate": estimate, "std_error": error,
                          "ci_lower": interval[:, 0], "ci_upper": interval[:, 1],
                          "statistic": statistic, "pvalue": pvalue}, columns=MODEL_COLUMNS)
    table.attrs.update(attrs)
    return table


def _same_units(index: Any, units: Any) -> bool:
    try:
        return bool(index.isin(units).all())
    except (TypeError, ValueError):  # index levels that cannot match the units' at all
        return False


def _clusters(clusters: Any, rows: Any) -> np.ndarray:
    """One cluster label per unit (in the points' order)."""
    pd = _pandas()
    if isinstance(clusters, str):
        if clusters in rows.columns:
            labels = rows[clusters].to_numpy(dtype=object)
        elif clusters in rows.index.names:
            labels = np.asarray(rows.index.get_level_values(clusters), dtype=object)
        else:
            raise ValueError(f"clusters: {clusters!r} is neither a column nor an index level "
                             f"of data (columns: {list(rows.columns)}, levels: "
                             f"{list(rows.index.names)})")
    else:
        if isinstance(clusters, pd.Series):
            if not clusters.index.isin(rows.index).all() or len(clusters) != len(rows):
                raise ValueError("clusters: a Series must be indexed by the units of data")
            clusters = clusters.reindex(rows.index)
        labels = np.asarray(clusters, dtype=object)
        if labels.ndim != 1 or len(labels) != len(rows):
            raise ValueError(f"clusters must name a column or index level of data or give one "
                             f"label per unit ({len(rows)}), got {describe(clusters)}")
    for label in labels:
        if label is None or (isinstance(label, float) and np.isnan(label)):
            raise ValueError("clusters: every unit needs a cluster, got a missing label")
    return labels


def _warn_if_circular(space: ProjectionResult, response: str, variables: list[str],
                      frame: Any) -> None:
    labels = np.asarray(space.groups, dtype=object)
    tested = [name for name in variables
              if name == space.group_level or _same_partition(frame[name], labels)]
    if not tested:
        return
    if response.startswith(GROUP_AXIS):
        why = (f"{response!r} was fitted to the groups that {tested[0]!r} holds: their means "
               "are as far apart on it as the data allow")
    else:
        why = (f"{response!r} was fitted with the directions of the groups that {tested[0]!r} "
               "holds removed: their means are equal on it by construction")
    warnings.warn(f"fit_model: {why}, so the p-values of {tested[0]!r} are not valid "
                  "inference. Test the group difference with a permutation test that refits "
                  "the axis under each relabelling.", CircularTestWarning, stacklevel=3)
