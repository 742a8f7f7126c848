"""An interactive report of a projection: one self-contained HTML file (needs plotly).

Every script and style is inside the file, so it opens offline and can be
mailed or archived as it is. plotly supplies only its JavaScript bundle; the
figures are built in the page from the data written into it, so clicking a
unit can draw that unit's network without a round trip.
"""
from __future__ import annotations

import html
import json
import os
import tempfile
from collections.abc import Mapping
from pathlib import Path
from typing import Any

import numpy as np

from norv._validation import describe
from norv.adjacency import connection_indices, connection_names
from norv._checks import directed_codes as _directed_codes
from norv._checks import is_frame as _is_frame
from norv._checks import network_matrix as _network_matrix
from norv._projection import ProjectionResult
from norv.normalization import normalize_networks
from norv.plotting import GROUP_COLORS, _axis_label, _codes_of, _group_order, circle_layout

__all__ = ["report"]

SIGNIFICANT = 6  # digits written for each number: enough for hover, small for 1,000 units


def _plotly_js() -> str:
    try:
        from plotly.offline import get_plotlyjs
    except ImportError:
        raise ImportError('the report needs plotly: pip install "norv[report]"') from None
    return str(get_plotlyjs())


def _check_path(path: Any) -> Path:
    if not isinstance(path, (str, os.PathLike)):
        raise TypeError(f"path must be a file name (str or path), got {describe(path)}")
    target = Path(path)
    if target.is_dir():
        raise ValueError(f"path: {str(target)!r} is a folder; give a file name such as "
                         f"{str(target / 'report.html')!r}")
    folder = target.parent if str(target.parent) else Path(".")
    if folder.exists() and not folder.is_dir():
        raise ValueError(f"path: {str(folder)!r} is a file, not a folder")
    if not folder.is_dir():
        raise ValueError(f"path: the folder {str(folder)!r} does not exist")
    if not os.access(folder, os.W_OK | os.X_OK) or (target.exists() and
                                                     not os.access(target, os.W_OK)):
        raise ValueError(f"path: {str(target)!r} is not writable")
    return target


def _numbers(values: Any) -> list[Any]:
    """Rounded to SIGNIFICANT digits, as JSON-ready floats (nested lists kept)."""
    array = np.asarray(values, dtype=np.float64)
    rounded = np.vectorize(lambda v: float(f"{v:.{SIGNIFICANT}g}"), otypes=[float])(array) \
        if array.size else array
    result: list[Any] = rounded.tolist()
    return result


def _text(value: Any) -> str:
    """A label as text that the page shows as written, never as markup."""
    return html.escape(str(value), quote=True)


def _tables(comparison: Any) -> list[tuple[str, str]]:
    if comparison is None:
        return []
    if _is_frame(comparison):
        comparison = {"Group comparison": comparison}
    if not isinstance(comparison, Mapping):
        raise TypeError("comparison must be a DataFrame, a mapping name -> DataFrame or None, "
                        f"got {describe(comparison)}")
    tables = []
    for name, table in comparison.items():
        if not _is_frame(table):
            raise TypeError(f"comparison: {name!r} must be a DataFrame, got {describe(table)}")
        frame = table.copy()
        for column in frame.columns:
            if frame[column].dtype.kind == "f":
                frame[column] = frame[column].map(lambda v: f"{v:.4g}")
        tables.append((_text(name), frame.to_html(escape=True, border=0, classes="table")))
    return tables


def _page_data(space: ProjectionResult, networks: Any) -> dict[str, Any]:
    points = np.asarray(space.points, dtype=np.float64)
    index = getattr(space.points, "index", None)
    units = [_text(u if not isinstance(u, tuple) else " / ".join(map(str, u)))
             for u in (index if index is not None else range(len(points)))]
    axis_names = [str(a) for a in space.axis_names]
    data: dict[str, Any] = {
        "units": units, "axes": [_text(a) for a in axis_names],
        "axisLabels": [_text(_axis_label(space, a)) for a in space.axis_names],
        "points": _numbers(points),
        "groups": None, "groupNames": [], "colors": list(GROUP_COLORS),
        "codes": None, "pairs": None, "nodes": None, "weights": None, "means": None,
        "lines": None, "empty": [], "nodesFitted": False,
    }
    if space.groups is not None:
        names = _group_order(np.asarray(space.groups, dtype=object), space)
        position = {name: k for k, name in enumerate(names)}
        data["groups"] = [position[g] for g in np.asarray(space.groups, dtype=object).tolist()]
        data["groupNames"] = [_text(n) for n in names]
        if len(names) > len(GROUP_COLORS):
            data["colors"] = [GROUP_COLORS[k % len(GROUP_COLORS)] for k in range(len(names))]
    if networks is None:
        return data

    counts = None
    if isinstance(networks, tuple) and len(networks) == 2:
        networks, counts = networks  # unit_networks(..., return_line_counts=True)
    if not _is_frame(networks):
        raise TypeError(f"networks must be a DataFrame (units × connections), or the pair "
                        f"(networks, line_counts), got {describe(networks)}")
    matrix = _network_matrix(networks)
    if index is not None and not networks.index.equals(index):
        raise ValueError("networks must be indexed by the units of the projection, in its order")
    if len(matrix) != len(points):
        raise ValueError(f"networks must have one row per unit of the projection "
                         f"({len(points)}), got {len(matrix)}")
    if _directed_codes(networks.columns, "networks") is not None:
        raise ValueError("networks: the report draws undirected networks, got directed ones "
                         "('i -> j'); pass them folded, i -> j plus j -> i for each pair "
                         "(the node positions of a directed projection suit the folded "
                         "networks)")
    codes = _codes_of(networks.iloc[0], None, "networks")
    if list(networks.columns) != connection_names(codes):
        raise ValueError("networks: the connections must be in connection order, as "
                         "unit_networks gives them")
    pairs = connection_indices(len(codes))
    rows = normalize_networks(matrix) if space.normalize else matrix
    data["codes"] = [_text(c) for c in codes]
    data["pairs"] = pairs.T.tolist()
    data["weights"] = _numbers(rows)
    if counts is not None:
        index_of = getattr(counts, "index", None)
        if index_of is None or not set(networks.index) <= set(index_of):
            raise ValueError("networks: the line counts must be a Series indexed by the units "
                             "of the networks (unit_networks(..., return_line_counts=True))")
        data["lines"] = [int(c) for c in counts.reindex(networks.index).to_numpy()]
    empty = ~(matrix != 0).any(axis=1)
    data["empty"] = [units[k] for k in np.flatnonzero(empty)]
    if data["groups"] is not None:
        groups = np.asarray(data["groups"])
        data["means"] = [_numbers(rows[groups == k].mean(axis=0))
                         for k in range(len(data["groupNames"]))]
    nodes = getattr(space, "nodes", None)
    if _is_frame(nodes):
        found = {str(c): k for k, c in enumerate(nodes.index)}
        node_matrix = np.asarray(nodes, dtype=np.float64)
        columns = [str(c) for c in nodes.columns]
        order = [columns.index(a) for a in axis_names if a in columns]
        if all(c in found for c in codes) and len(order) == len(axis_names):
            data["nodes"] = _numbers(node_matrix[[found[c] for c in codes]][:, order])
            data["nodesFitted"] = True
    if data["nodes"] is None:
        layout = circle_layout(codes)
        scale = float(np.abs(points).max()) if points.size else 1.0
        data["nodes"] = [[layout[c][0] * scale, layout[c][1] * scale] +
                         [0.0] * (len(axis_names) - 2) for c in codes]
    return data


def report(space: ProjectionResult, path: Any, *, networks: Any = None, comparison: Any = None,
           title: str | None = None) -> Path:
    """Write an interactive report of a projection as one self-contained HTML file.

    The page opens offline in any current browser. It shows the unit points
    coloured by group (hover: unit, group, line count where known,
    coordinates; the axes can be switched); clicking a unit draws its
    network in the space, at the fitted node positions; the groups' mean
    networks and the difference of any two groups; and the tables given in
    `comparison`. Units with empty networks are listed (they carry no
    information on the node positions).

    Parameters
    ----------
    space : ProjectionResult
        The projection, from :func:`project`. Without groups the points are
        drawn in one colour and no group networks are shown.
    path : str or path
        The HTML file to write (replaced if it exists). Its folder must
        exist and be writable.
    networks : DataFrame (units × connections), pair (networks, line_counts), or None
        The networks the projection was made from (same units, same order),
        for the unit and group networks. The pair that
        ``unit_networks(..., return_line_counts=True)`` returns also puts
        each unit's line count in its hover text.
    comparison : DataFrame, mapping name -> DataFrame, or None
        Tables to show, e.g. :func:`compare_groups`'s.
    title : str or None
        The page's title; None gives "norv report".

    Returns
    -------
    pathlib.Path
        The file written.

    Notes
    -----
    Needs plotly (``pip install "norv[report]"``), whose JavaScript bundle
    is embedded (about 5 MB). Every name from the data is escaped, so a unit
    or code named with HTML shows as text.
    """
    if not isinstance(space, ProjectionResult):
        raise TypeError(f"space must be a ProjectionResult, got {describe(space)}")
    if title is not None and not isinstance(title, str):
        raise TypeError(f"title must be a str or None, got {describe(title)}")
    target = _check_path(path)
    if len(space.axis_names) < 2:
        raise ValueError("space must have at least 2 axes to draw")
    data = _page_data(space, networks)
    tables = _tables(comparison)
    script = _plotly_js()
    page = _page(title or "norv report", data, tables, script)
    handle, temporary = tempfile.mkstemp(prefix=".report-", suffix=".html",
                                         dir=str(target.parent) if str(target.parent) else ".")
    try:
        with os.fdopen(handle, "w", encoding="utf-8") as file:
            file.write(page)
        os.chmod(temporary, 0o644)
        os.replace(temporary, target)
    except BaseException:
        Path(temporary).unlink(missing_ok=True)
        raise
    return target


def _json(value: Any) -> str:
    # Inside a <script> element nothing may close it: "<" is written as its escape.
    return json.dumps(value, separators=(",", ":"), allow_nan=False).replace("<", "\\u003c")


def _page(title: str, data: dict[str, Any], tables: list[tuple[str, str]], script: str) -> str:
    heading = _text(title)
    sections = "".join(f"<section><h2>{name}</h2><div class='scroll'>{table}</div></section>"
                       for name, table in tables)
    empty = ""
    if data["empty"]:
        listed = ", ".join(data["empty"][:20]) + (" …" if len(data["empty"]) > 20 else "")
        empty = (f"<p class='note' id='empty-note'>{len(data['empty'])} unit(s) have empty "
                 f"networks and are left out of the node fit: {listed}</p>")
    networks_part = ""
    if data["weights"] is not None:
        layout_note = "" if data["nodesFitted"] else (
            "<p class='note'>This projection has no fitted node positions: the codes are "
            "placed on a circle.</p>")
        networks_part = f"""
<section><h2>Unit network</h2>{layout_note}
<p id="unit-title" class="note">Click a unit's point to draw its network in the space.</p>
<p class="note">An edge's width and opacity follow its weight, in six steps from the
network's largest; every non-zero weight is drawn at least 1 px wide.</p>
<div id="unit-network" class="plot"></div></section>"""
        if data["means"] is not None:
            networks_part += """
<section><h2>Group mean networks</h2><div id="group-means" class="row"></div></section>
<section><h2>Difference of two groups</h2>
<label>first <select id="diff-a"></select></label> −
<label>second <select id="diff-b"></select></label>
<div id="difference" class="plot"></div></section>"""
    return f"""<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>{heading}</title>
<style>
body {{ font-family: system-ui, sans-serif; margin: 1.5em auto; max-width: 1200px; color: #222;
       padding: 0 1em; }}
h1 {{ font-size: 1.5em; }} h2 {{ font-size: 1.15em; margin-top: 1.6em; }}
.plot {{ width: 100%; height: 560px; }} .row {{ display: flex; flex-wrap: wrap; }}
.row > .panel {{ width: 50%; min-width: 380px; height: 440px; }}
.note {{ color: #555; font-size: 0.9em; }} .scroll {{ overflow-x: auto; }}
table.table {{ border-collapse: collapse; font-size: 0.85em; }}
table.table td, table.table th {{ padding: 2px 8px; border-bottom: 1px solid #ddd;
                                   text-align: right; }}
</style>
<script>{script}</script>
</head><body>
<h1 id="title">{heading}</h1>
<p class="note" id="summary"></p>
{empty}
<section><h2>Unit points</h2>
<label>across <select id="axis-x"></select></label>
<label>up <select id="axis-y"></select></label>
<div id="points" class="plot"></div></section>
{networks_part}
{sections}
<script id="report-data" type="application/json">{_json(data)}</script>
<script>{_SCRIPT}</script>
</body></html>
"""


_SCRIPT = r"""
"use strict";
const D = JSON.parse(document.getElementById("report-data").textContent);
const config = {responsive: true, displaylogo: false};
let ax = 0, ay = 1, current = null;

function unescapeText(s) {  // the plain label, for the page's own text (textContent, options)
  const t = document.createElement("textarea"); t.innerHTML = s; return t.value;
}
// Every label reaches plotly escaped, as plotly shows entities as characters and
// reads tags as formatting; the page's own text gets the plain label.

function fillSelect(id, names, chosen) {
  const select = document.getElementById(id);
  names.forEach((name, k) => {
    const option = document.createElement("option");
    option.value = k; option.textContent = unescapeText(name); select.appendChild(option);
  });
  select.value = chosen;
  return select;
}

function pointTraces() {
  const groups = D.groups === null ? [null] : D.groupNames.map((_, k) => k);
  return groups.map(g => {
    const rows = [];
    D.units.forEach((_, u) => { if (g === null || D.groups[u] === g) rows.push(u); });
    const text = rows.map(u => {
      let t = "unit: " + (D.units[u]);
      if (g !== null) t += "<br>group: " + (D.groupNames[g]);
      if (D.lines !== null) t += "<br>lines: " + D.lines[u];
      return t + "<br>" + (D.axes[ax]) + ": " + D.points[u][ax].toPrecision(4) +
        "<br>" + (D.axes[ay]) + ": " + D.points[u][ay].toPrecision(4);
    });
    return {type: "scatter", mode: "markers", name: g === null ? "units" : D.groupNames[g],
            x: rows.map(u => D.points[u][ax]), y: rows.map(u => D.points[u][ay]),
            customdata: rows, text: text, hovertemplate: "%{text}<extra></extra>",
            marker: {size: D.units.length > 200 ? 6 : 9, opacity: 0.75,
                     color: g === null ? "#777" : D.colors[g]}};
  });
}

function axisLayout(extra) {
  return Object.assign({margin: {l: 60, r: 20, t: 30, b: 50}, hovermode: "closest",
    xaxis: {title: {text: D.axisLabels[ax]}, zeroline: true},
    yaxis: {title: {text: D.axisLabels[ay]}, zeroline: true, scaleanchor: "x"},
    legend: {orientation: "h"}}, extra || {});
}

function drawPoints() {
  const div = document.getElementById("points");
  Plotly.react(div, pointTraces(), axisLayout(), config);
}

function edgeTraces(weights, colorOf, faint) {
  // Edges in a few width classes, one trace each: thousands of edges stay one draw call.
  let largest = 0;
  weights.forEach(w => { largest = Math.max(largest, Math.abs(w)); });
  if (largest === 0) return [];
  const classes = {};
  weights.forEach((w, k) => {
    if (w === 0) return;
    const share = Math.abs(w) / largest, level = Math.min(5, Math.floor(share * 6));
    const key = level + "|" + colorOf(w);
    if (!(key in classes)) classes[key] = {x: [], y: [], level: level, color: colorOf(w)};
    const [i, j] = D.pairs[k];
    classes[key].x.push(D.nodes[i][ax], D.nodes[j][ax], null);
    classes[key].y.push(D.nodes[i][ay], D.nodes[j][ay], null);
  });
  return Object.values(classes).sort((a, b) => a.level - b.level).map(c => ({
    type: "scatter", mode: "lines", x: c.x, y: c.y, hoverinfo: "skip", showlegend: false,
    line: {color: c.color, width: 1 + 1.4 * c.level}, opacity: faint ? 0.5 : 0.4 + 0.1 * c.level}));
}

function nodeTrace() {
  return {type: "scatter", mode: "markers+text", x: D.nodes.map(n => n[ax]),
          y: D.nodes.map(n => n[ay]), text: D.codes, textposition: "top center",
          hoverinfo: "text", showlegend: false,
          marker: {size: 11, color: "white", line: {color: "#333", width: 1.2}}};
}

function faintPoints() {
  return {type: "scatter", mode: "markers", x: D.points.map(p => p[ax]),
          y: D.points.map(p => p[ay]), hoverinfo: "skip", showlegend: false,
          marker: {size: 5, color: "#bbb", opacity: 0.5}};
}

function drawNetwork(id, weights, colorOf, heading) {
  const traces = [faintPoints()].concat(edgeTraces(weights, colorOf), [nodeTrace()]);
  Plotly.react(document.getElementById(id), traces,
               axisLayout({title: {text: heading, font: {size: 13}}}), config);
}

function drawUnit(u) {
  current = u;
  const color = D.groups === null ? "#0072B2" : D.colors[D.groups[u]];
  const title = D.units[u] + (D.groups === null ? "" : " (" + D.groupNames[D.groups[u]] + ")");
  document.getElementById("unit-title").textContent = "Network of " + unescapeText(title) +
    (D.empty.indexOf(D.units[u]) >= 0 ? ": empty (no connections)" : "");
  drawNetwork("unit-network", D.weights[u], () => color, "Network of " + title);
}

function drawDifference() {
  const a = +document.getElementById("diff-a").value, b = +document.getElementById("diff-b").value;
  const diff = D.means[a].map((w, k) => w - D.means[b][k]);
  drawNetwork("difference", diff, w => (w > 0 ? D.colors[a] : D.colors[b]),
              D.groupNames[a] + " − " + D.groupNames[b] +
              ": coloured by the stronger group");
}

// The network figures are drawn when they scroll into view: the page opens with the
// points alone, however many units and codes it carries.
const waiting = new Map();
const observer = new IntersectionObserver(entries => entries.forEach(entry => {
  const draw = waiting.get(entry.target.id);
  if (entry.isIntersecting && draw !== undefined) {
    waiting.delete(entry.target.id); observer.unobserve(entry.target); draw();
  }
}));
function whenVisible(id, draw) {
  waiting.set(id, draw); observer.observe(document.getElementById(id));
}

function drawAll() {
  drawPoints();
  drawNetworks();
}

function drawNetworks() {
  if (D.weights === null) return;
  whenVisible("unit-network", () => {
    if (current !== null) drawUnit(current);
    else Plotly.react(document.getElementById("unit-network"), [faintPoints(), nodeTrace()],
                      axisLayout(), config);
  });
  if (D.means !== null) {
    const box = document.getElementById("group-means");
    box.innerHTML = "";
    // Every panel in place before the first is drawn, so each takes its final width.
    D.means.forEach((m, g) => {
      const div = document.createElement("div");
      div.id = "group-mean-" + g; div.className = "panel"; box.appendChild(div);
    });
    D.means.forEach((m, g) => whenVisible("group-mean-" + g, () =>
      drawNetwork("group-mean-" + g, m, () => D.colors[g], "Mean network of " + D.groupNames[g])));
    whenVisible("difference", drawDifference);
  }
}

const summary = D.units.length + " units" +
  (D.groups === null ? ", no groups" : " in " + D.groupNames.length + " groups (" +
   D.groupNames.map(unescapeText).join(", ") + ")") +
  "; axes: " + D.axisLabels.map(unescapeText).join(", ") + ".";
document.getElementById("summary").textContent = summary;
fillSelect("axis-x", D.axes, 0).addEventListener("change", e => { ax = +e.target.value; drawAll(); });
fillSelect("axis-y", D.axes, 1).addEventListener("change", e => { ay = +e.target.value; drawAll(); });
if (D.means !== null) {
  fillSelect("diff-a", D.groupNames, 0).addEventListener("change", drawDifference);
  fillSelect("diff-b", D.groupNames, Math.min(1, D.groupNames.length - 1))
    .addEventListener("change", drawDifference);
}
drawPoints();
document.getElementById("points").on("plotly_click", event => {
  if (D.weights === null || !event.points.length) return;
  const u = event.points[0].customdata;
  if (u !== undefined) { waiting.delete("unit-network"); drawUnit(u); }
});
drawNetworks();
document.body.dataset.ready = "true";
"""
