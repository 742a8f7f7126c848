"""The interactive report: one self-contained file that a real browser opens
without errors, with one point per unit, a click that draws that unit's
network, names shown as text (never as markup), and bad input refused
before anything is written."""
import html.parser
import os
import shutil
import sys
import time

import numpy as np
import pandas as pd
import pytest

import norv

pytest.importorskip("plotly")
report = norv.report

CHROMIUM = shutil.which("chromium")
DRIVER = shutil.which("chromedriver")


@pytest.fixture(scope="module")
def example():
    lines = norv.load_example()
    c = norv.EXAMPLE_COLUMNS
    networks = norv.unit_networks(lines, units=c["units"], conversations=c["conversations"],
                                  codes=c["codes"])
    space = norv.project(networks, groups="condition")
    return networks, space


def hostile_study():
    """Units and codes named with markup, one unit with an empty network."""
    rng = np.random.default_rng(4)
    codes = ["<b>A</b>", "B&C", "D"]
    units = pd.Index([f"<img src=x onerror=alert({k})>" for k in range(10)], name="unit")
    weights = rng.poisson(2.0, size=(10, 3)).astype(float)
    weights[3] = 0.0
    networks = pd.DataFrame(weights, index=units, columns=norv.connection_names(codes))
    return networks, codes


class Tags(html.parser.HTMLParser):
    def __init__(self):
        super().__init__()
        self.tags = []

    def handle_starttag(self, tag, attrs):
        self.tags.append((tag, dict(attrs)))


def test_the_file_is_self_contained(example, tmp_path):
    networks, space = example
    path = report(space, tmp_path / "r.html", networks=networks,
                  comparison=norv.compare_groups(space))
    assert path == tmp_path / "r.html" and sorted(os.listdir(tmp_path)) == ["r.html"]
    parser = Tags()
    parser.feed(path.read_text(encoding="utf-8"))
    loaded = [(tag, attrs) for tag, attrs in parser.tags
              if "src" in attrs or (tag == "link" and "href" in attrs)]
    assert loaded == []
    assert path.stat().st_size < 15e6


@pytest.mark.filterwarnings("ignore::norv.SmallUnitsWarning")  # random data holds empty networks
def test_names_are_escaped_in_the_file(tmp_path):
    networks, _ = hostile_study()
    space = norv.project(networks, groups=["x"] * 5 + ["y"] * 5)
    page = report(space, tmp_path / "r.html", networks=networks,
                  title="<script>alert(1)</script>").read_text(encoding="utf-8")
    assert "<img src=x" not in page and "<script>alert(1)</script>" not in page
    assert "&lt;img src=x onerror=alert(0)&gt;" in page
    assert "1 unit(s) have empty networks" in page


def test_one_thousand_units_stay_under_15_mb(tmp_path):
    rng = np.random.default_rng(2)
    codes = [f"code number {k}" for k in range(20)]
    networks = pd.DataFrame(rng.poisson(1.0, size=(1000, 190)).astype(float),
                            index=pd.Index([f"unit {k}" for k in range(1000)], name="unit"),
                            columns=norv.connection_names(codes))
    space = norv.project(networks, groups=["a", "b"] * 500)
    path = report(space, tmp_path / "big.html", networks=networks)
    assert path.stat().st_size < 15e6


def test_bad_input_is_refused_before_writing(example, tmp_path):
    networks, space = example
    (tmp_path / "file.txt").write_text("x")
    cases = [
        (dict(space=space.points, path=tmp_path / "r.html"), TypeError,
         "space must be a ProjectionResult"),
        (dict(space=space, path=tmp_path), ValueError, "path: .* is a folder"),
        (dict(space=space, path=tmp_path / "missing" / "r.html"), ValueError,
         "path: the folder .* does not exist"),
        (dict(space=space, path=tmp_path / "file.txt" / "r.html"), ValueError,
         "path: .*file.txt' is a file, not a folder"),
        (dict(space=space, path=3), TypeError, "path must be a file name"),
        (dict(space=space, path=tmp_path / "r.html", networks=networks.iloc[::-1]), ValueError,
         "networks must be indexed by the units of the projection"),
        (dict(space=space, path=tmp_path / "r.html", networks=networks.to_numpy()), TypeError,
         "networks must be a DataFrame"),
        (dict(space=space, path=tmp_path / "r.html", networks=(networks, networks.index)),
         ValueError, "the line counts must be a Series indexed by the units"),
        (dict(space=space, path=tmp_path / "r.html", networks=pd.DataFrame(
            1.0, index=networks.index, columns=["A -> B", "B -> A"])), ValueError,
         r"networks: the report draws undirected networks, got directed ones \('i -> j'\)"),
        (dict(space=space, path=tmp_path / "r.html", comparison=[1, 2]), TypeError,
         "comparison must be a DataFrame"),
        (dict(space=space, path=tmp_path / "r.html", comparison={"t": 1}), TypeError,
         "comparison: 't' must be a DataFrame"),
        (dict(space=space, path=tmp_path / "r.html", title=5), TypeError, "title must be a str"),
    ]
    for kwargs, error, message in cases:
        with pytest.raises(error, match=message):
            report(kwargs.pop("space"), kwargs.pop("path"), **kwargs)
    assert sorted(os.listdir(tmp_path)) == ["file.txt"]


def test_without_plotly_the_error_names_the_extra(example, tmp_path, monkeypatch):
    networks, space = example
    monkeypatch.setitem(sys.modules, "plotly", None)
    monkeypatch.setitem(sys.modules, "plotly.offline", None)
    with pytest.raises(ImportError, match=r'pip install "norv\[report\]"'):
        report(space, tmp_path / "r.html", networks=networks)
    assert os.listdir(tmp_path) == []


# ---------------------------------------------------------------- in a browser

@pytest.fixture(scope="module")
def browser():
    if CHROMIUM is None or DRIVER is None:
        if os.environ.get("CI"):
            pytest.fail("CI must run the browser tests: chromium and chromium-driver are missing")
        pytest.skip("chromium and chromium-driver are not installed")
    webdriver = pytest.importorskip("selenium.webdriver")
    from selenium.webdriver.chrome.service import Service
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu",
                     "--disable-dev-shm-usage", "--window-size=1300,1800"):
        options.add_argument(argument)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    # The browser runs on its own: a sanitizer preloaded into this interpreter
    # (scripts/sanitize.sh) must not be preloaded into the driver and browser.
    env = {key: value for key, value in os.environ.items()
           if key not in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS",
                          "PYTHONMALLOC")}
    driver = webdriver.Chrome(service=Service(DRIVER, env=env), options=options)
    yield driver
    driver.quit()


def open_report(browser, path):
    browser.get(path.resolve().as_uri())
    for _ in range(100):
        if browser.execute_script("return document.body.dataset.ready") == "true":
            break
        time.sleep(0.05)
    errors = [entry for entry in browser.get_log("browser") if entry["level"] == "SEVERE"]
    assert errors == []


def show(browser, div):
    """Scroll a figure into view and wait until it is drawn (they draw when seen)."""
    browser.execute_script("document.getElementById(arguments[0]).scrollIntoView()", div)
    for _ in range(100):
        if browser.execute_script("return (document.getElementById(arguments[0]).data || [])"
                                  ".length > 0", div):
            return
        time.sleep(0.05)
    raise AssertionError(f"{div} was not drawn")


def click_point(browser, k):
    from selenium.webdriver.common.action_chains import ActionChains
    points = browser.find_elements("css selector", "#points .scatterlayer .point")
    ActionChains(browser).move_to_element(points[k]).click().perform()
    return points[k]


def drawn_edges(browser, div):
    """Connections drawn in a plot: the segments of its line traces."""
    return browser.execute_script(
        "return document.getElementById(arguments[0]).data"
        ".filter(t => t.mode === 'lines').reduce((n, t) => n + t.x.length / 3, 0)", div)


def clicked_unit(browser, k):
    """The unit index behind the k-th drawn point (plotly keeps trace order)."""
    return browser.execute_script(
        "const traces = document.getElementById('points').data; let k = arguments[0];"
        "for (const t of traces) { if (k < t.customdata.length) return t.customdata[k];"
        " k -= t.customdata.length; } return null;", k)


def test_the_report_shows_every_unit_and_a_clicked_units_network(example, browser, tmp_path):
    networks, space = example
    c = norv.EXAMPLE_COLUMNS
    _, counts = norv.unit_networks(norv.load_example(), units=c["units"],
                                   conversations=c["conversations"], codes=c["codes"],
                                   return_line_counts=True)
    path = report(space, tmp_path / "r.html", networks=(networks, counts),
                  comparison=norv.compare_groups(space), title="Example study")
    open_report(browser, path)
    points = browser.find_elements("css selector", "#points .scatterlayer .point")
    assert len(points) == len(networks)
    assert browser.find_element("id", "title").text == "Example study"
    for k in (0, 30):
        browser.execute_script("window.scrollTo(0, 0)")
        click_point(browser, k)
        time.sleep(0.2)
        unit = clicked_unit(browser, k)
        name = " / ".join(networks.index[unit])
        assert browser.find_element("id", "unit-title").text.startswith(f"Network of {name} (")
        assert drawn_edges(browser, "unit-network") == np.count_nonzero(networks.iloc[unit])
        hover = browser.execute_script(
            "for (const t of document.getElementById('points').data) {"
            " const k = t.customdata.indexOf(arguments[0]); if (k >= 0) return t.text[k]; }",
            unit)
        assert f"lines: {counts.loc[networks.index[unit]]}<br>" in hover
    # Both group means and their difference are drawn; the comparison table is shown.
    assert browser.execute_script("return document.querySelectorAll('#group-means .panel')"
                                  ".length") == 2
    show(browser, "group-mean-1")
    show(browser, "difference")
    means = norv.mean_networks(networks, "condition")
    assert drawn_edges(browser, "difference") == np.count_nonzero(means.iloc[0] - means.iloc[1])
    assert "pvalue_t" in browser.find_element("css selector", "table.table").text


@pytest.mark.filterwarnings("ignore::norv.SmallUnitsWarning")  # random data holds empty networks
def test_names_with_markup_show_as_text_in_the_browser(browser, tmp_path):
    networks, codes = hostile_study()
    space = norv.project(networks, groups=["<i>x</i>"] * 5 + ["y"] * 5)
    path = report(space, tmp_path / "r.html", networks=networks, title="<script>alert(1)</script>")
    open_report(browser, path)
    assert browser.find_element("id", "title").text == "<script>alert(1)</script>"
    assert browser.execute_script("return document.querySelectorAll('img, i, b').length") == 0
    click_point(browser, 0)
    time.sleep(0.2)
    unit = clicked_unit(browser, 0)
    assert browser.find_element("id", "unit-title").text.startswith(
        f"Network of {networks.index[unit]} (<i>x</i>)")
    assert "1 unit(s) have empty networks" in browser.find_element("id", "empty-note").text
    labels = browser.execute_script(
        "return Array.from(document.querySelectorAll('#unit-network .textpoint'))"
        ".map(t => t.textContent)")
    assert sorted(labels) == sorted(codes)


def test_a_projection_without_groups_or_networks_still_opens(example, browser, tmp_path):
    networks, _ = example
    space = norv.project(networks)
    open_report(browser, report(space, tmp_path / "r.html"))
    assert len(browser.find_elements("css selector", "#points .scatterlayer .point")) == \
        len(networks)
    assert browser.execute_script("return document.getElementById('points').data.length") == 1
    assert browser.find_elements("id", "unit-network") == []
    open_report(browser, report(space, tmp_path / "n.html", networks=networks))
    assert "no fitted node positions" in browser.page_source or \
        getattr(space, "nodes", None) is not None
    assert browser.find_elements("id", "group-means") == []


def test_k_groups_offer_any_two_for_the_difference(example, browser, tmp_path):
    networks, _ = example
    labels = np.array(["a", "b", "c"] * 16, dtype=object)
    space = norv.project(networks, groups=labels)
    open_report(browser, report(space, tmp_path / "r.html", networks=networks))
    assert browser.execute_script("return document.getElementById('points').data.length") == 3
    from selenium.webdriver.support.ui import Select
    Select(browser.find_element("id", "diff-b")).select_by_visible_text("c")
    show(browser, "difference")
    means = norv.mean_networks(networks, labels)
    assert drawn_edges(browser, "difference") == np.count_nonzero(means.loc["a"] - means.loc["c"])
    title = browser.execute_script(
        "return document.getElementById('difference').layout.title.text")
    assert title.startswith("a − c")
