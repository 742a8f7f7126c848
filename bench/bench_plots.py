"""The figures and the report, against what a user would draw or write by hand.

The pictures: a network drawn at given node positions, one matplotlib line
per connection (what a user writes without norv), against plot_network with
its legend and label placement. The report: plotly's own HTML export of the
points alone, against norv.report with the points, every unit's network, the
group networks and a table. Also the time a headless Chromium takes to open
the report at 1,000 units (printed, when chromium is here).
"""
import os
import shutil
import tempfile
import time

import numpy as np
import pandas as pd

import norv
from harness import Case


def hand_network(ax, weights, positions, codes):
    pairs = norv.connection_indices(len(codes))
    largest = np.abs(weights).max()
    for k in range(len(weights)):
        a, b = positions[codes[pairs[0, k]]], positions[codes[pairs[1, k]]]
        ax.plot([a[0], b[0]], [a[1], b[1]], color="tab:blue", linewidth=8 * weights[k] / largest)
    for code, (x, y) in positions.items():
        ax.annotate(code, (x, y))


def hand_arrows(ax, weights, positions, codes):
    """One matplotlib arrow per ordered pair, opposite ones bent apart."""
    from matplotlib.patches import FancyArrowPatch
    largest = np.abs(weights).max()
    ordered = [(a, b) for a in codes for b in codes if a != b]
    for k, (a, b) in enumerate(ordered):
        ax.add_patch(FancyArrowPatch(positions[a], positions[b], arrowstyle="-|>",
                                     connectionstyle="arc3,rad=0.14", mutation_scale=10,
                                     linewidth=8 * weights[k] / largest, color="tab:blue"))
    for code, (x, y) in positions.items():
        ax.annotate(code, (x, y))


def study(units, n_codes, seed=0):
    rng = np.random.default_rng(seed)
    codes = [f"code number {k}" for k in range(n_codes)]
    networks = pd.DataFrame(rng.poisson(1.0, size=(units, len(norv.connection_names(codes))))
                            .astype(float),
                            index=pd.Index([f"unit {k}" for k in range(units)], name="unit"),
                            columns=norv.connection_names(codes))
    return codes, networks, norv.project(networks, groups=["a", "b"] * (units // 2))


def plotly_points(space, path):
    import plotly.express as px
    frame = space.points.assign(group=space.groups).reset_index()
    px.scatter(frame, x=space.axis_names[0], y=space.axis_names[1], color="group",
               hover_name="unit").write_html(path, include_plotlyjs=True)


def open_seconds(path):
    """Seconds from navigation to the report open (its points drawn, the network
    figures waiting to scroll into view), in headless Chromium; the best of three."""
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium")
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu"):
        options.add_argument(argument)
    driver = webdriver.Chrome(service=Service(shutil.which("chromedriver")), options=options)
    try:
        best = np.inf
        for _ in range(3):
            driver.get("about:blank")
            start = time.perf_counter()
            driver.get(path.resolve().as_uri())
            while driver.execute_script("return document.body.dataset.ready") != "true":
                time.sleep(0.005)
            best = min(best, time.perf_counter() - start)
        return best
    finally:
        driver.quit()


def cases():
    import matplotlib
    matplotlib.use("Agg")
    from matplotlib.figure import Figure
    folder = tempfile.mkdtemp(prefix="norv-bench-")
    for n_codes in (10, 20):
        codes, networks, space = study(200, n_codes)
        positions = norv.circle_layout(codes)
        weights = networks.mean()

        directed = pd.Series(np.random.default_rng(n_codes).poisson(1.0, n_codes * (n_codes - 1))
                             .astype(float),
                             index=[f"{a} -> {b}" for a in codes for b in codes if a != b])
        for name, network, hand, peer in (("plot_network", weights, hand_network,
                                           "matplotlib line per edge"),
                                          ("plot_network (directed)", directed, hand_arrows,
                                           "matplotlib arrow per edge")):
            def ours(w=network, p=positions):
                ax = Figure().add_subplot()
                norv.plot_network(w, positions=p, ax=ax)
                ax.figure.savefig(os.devnull, format="png", dpi=60)

            def by_hand(w=network.to_numpy(), p=positions, c=codes, draw=hand):
                ax = Figure().add_subplot()
                draw(ax, w, p, c)
                ax.figure.savefig(os.devnull, format="png", dpi=60)

            yield Case(name, f"{n_codes} codes", ours, by_hand, peer)

    codes, networks, space = study(1000, 20)
    table = norv.compare_groups(space)
    target = os.path.join(folder, "report.html")
    yield Case("report", "1,000 units x 20 codes",
               lambda: norv.report(space, target, networks=networks, comparison=table),
               lambda: plotly_points(space, os.path.join(folder, "points.html")),
               "plotly express points to HTML")
    if shutil.which("chromium") and shutil.which("chromedriver"):
        from pathlib import Path
        path = norv.report(space, target, networks=networks, comparison=table)
        print(f"report at 1,000 units x 20 codes: {path.stat().st_size / 1e6:.1f} MB, open in "
              f"headless Chromium after {open_seconds(Path(path)):.2f} s")
