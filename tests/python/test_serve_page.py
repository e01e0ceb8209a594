"""The workbench page in a real browser: Debian's chromium, driven through chromium-driver by
Selenium, against `calvora serve` started on a free loopback port as a user would start it.

The waits are for what the page shows (a price, a banner), with generous limits: the page polls
the server's health every second, and the server looks at the file every tenth of a second.

Set CALVORA_SCREENSHOT=FILE.png to keep the screenshot of a draft's impact on the freight
tariff (docs/workbench.png is made that way)."""

from __future__ import annotations

import csv
import io
import os
import re
import shutil
import socket
import subprocess
import sys
import time
import urllib.request
from datetime import datetime
from pathlib import Path

import pytest

pytest.importorskip("starlette")
webdriver = pytest.importorskip("selenium.webdriver")

from selenium.webdriver.chrome.options import Options  # noqa: E402
from selenium.webdriver.chrome.service import Service  # noqa: E402
from selenium.common.exceptions import NoAlertPresentException  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support.select import Select  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402

import Calvora  # noqa: E402


from serve_fixtures import PARCEL, box, broken  # noqa: E402
from test_booleans import PALLET  # noqa: E402

CHROMIUM = shutil.which("chromium")
DRIVER = shutil.which("chromedriver")
pytestmark = pytest.mark.skipif(not (CHROMIUM and DRIVER),
                                reason="needs Debian's chromium and chromium-driver (scripts/setup.sh installs them)")
WAIT = 300  # seconds: a bound for a broken build only; a loaded machine may take long to start a server


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return int(s.getsockname()[1])


class Server:
    def __init__(self, description: Path, *options: str) -> None:
        self.port = free_port()
        self.url = f"http://127.0.0.1:{self.port}"
        self.process = subprocess.Popen(
            [sys.executable, "-m", "Calvora", "serve", str(description), "--port", str(self.port), "--reload",
             "--reload-interval", "0.1", "--log-level", "warning", *options],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + WAIT
        while True:
            try:
                with urllib.request.urlopen(self.url + "/healthz", timeout=5):
                    return
            except OSError:
                if self.process.poll() is not None or time.monotonic() > deadline:
                    self.stop()
                    raise RuntimeError(f"calvora serve did not start: {self.output()}")
                time.sleep(0.1)

    def output(self) -> str:
        return self.process.stdout.read().decode(errors="replace") if self.process.stdout else ""

    def stop(self) -> None:
        self.process.terminate()
        try:
            self.process.wait(timeout=WAIT)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


@pytest.fixture(scope="module")
def browser():
    os.environ.setdefault("SE_OFFLINE", "true")  # never let Selenium look for a driver online
    options = Options()
    options.binary_location = CHROMIUM
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                     "--window-size=1280,1500"):
        options.add_argument(argument)
    driver = webdriver.Chrome(service=Service(DRIVER), options=options)
    yield driver
    driver.quit()


@pytest.fixture
def box_server(tmp_path):
    path = tmp_path / "box.toml"
    path.write_text(box())
    server = Server(path)
    server.path = path
    yield server
    server.stop()


def text_of(browser, element_id: str) -> str:
    return str(browser.find_element(By.ID, element_id).text)


def wait_for(browser, condition, message: str) -> None:
    WebDriverWait(browser, WAIT, poll_frequency=0.1).until(lambda _: condition(), message)


def enter(browser, field: str, value: str) -> None:
    """Type `value` into the form's field as a user would; a date field's typing order follows
    the browser's locale, so a date is set as its picker sets it (value, then an input event)."""
    control = browser.find_element(By.ID, f"field-{field}")
    if control.get_attribute("type") in ("date", "datetime-local"):
        browser.execute_script("arguments[0].value = arguments[1];"
                               "arguments[0].dispatchEvent(new Event('input', {bubbles: true}));", control, value)
        return
    control.clear()
    control.send_keys(value)


def test_choose_a_product_price_a_demand_and_follow_edits(browser, box_server):
    browser.get(box_server.url + "/")
    Select(browser.find_element(By.ID, "product")).select_by_value("note")
    wait_for(browser, lambda: text_of(browser, "price") == "1.5", "the note's constant price")

    Select(browser.find_element(By.ID, "product")).select_by_value("box")
    wait_for(browser, lambda: browser.find_elements(By.ID, "field-attr.size"), "the box's form")
    enter(browser, "attr.size", "L")
    enter(browser, "attr.weight", "3")
    wait_for(browser, lambda: text_of(browser, "price") == "12", "the price of a large box of 3")
    tree = text_of(browser, "explanation")
    # As the command line's tree words it: the formula with its values, the branch's test.
    assert "price (formula) = 12\nformula base * kg = 4 * 3" in tree
    assert "by_size (branch) = 4; took branch 2 (size = L)" in tree

    enter(browser, "attr.size", "S")
    wait_for(browser, lambda: text_of(browser, "price") == "7.5", "the price of a small box of 3")

    # An edit of the file: the page picks up the new version and prices again.
    box_server.path.write_text(box(small=3.0))
    wait_for(browser, lambda: text_of(browser, "price") == "9", "the edited price")
    assert text_of(browser, "version") == "2"

    # A broken edit: the banner shows, with the problem, and the prices stay those of version 2.
    box_server.path.write_text(broken())
    wait_for(browser, lambda: browser.find_element(By.ID, "banner").is_displayed(), "the reload-failure banner")
    assert "did not compile" in text_of(browser, "banner")
    assert 'unknown source "larg"' in text_of(browser, "problems")
    enter(browser, "attr.weight", "2")
    wait_for(browser, lambda: text_of(browser, "price") == "6", "the old catalogue's price after the failed edit")


def test_with_a_token_the_page_asks_for_it_before_it_shows_the_catalogue(browser, tmp_path):
    path = tmp_path / "box.toml"
    path.write_text(box())
    server = Server(path, "--token", "s3cret")
    try:
        browser.get(server.url + "/")
        assert not browser.find_elements(By.ID, "product") and "box" not in browser.page_source.replace("token-box", "")
        browser.find_element(By.ID, "token").send_keys("wrong\n")
        wait_for(browser, lambda: "does not accept" in text_of(browser, "token-note"), "the refusal of a wrong token")
        token = browser.find_element(By.ID, "token")
        token.clear()
        token.send_keys("s3cret\n")
        wait_for(browser, lambda: browser.find_elements(By.ID, "product"), "the workbench after the token")
        Select(browser.find_element(By.ID, "product")).select_by_value("note")  # a new page load: the tab keeps the token
        wait_for(browser, lambda: browser.find_elements(By.ID, "price") and text_of(browser, "price") == "1.5",
                 "the note's price with the kept token")
    finally:
        browser.execute_script("sessionStorage.clear()")
        server.stop()


def test_page_through_a_table_and_chart_the_parcel_tariff(browser, tmp_path):
    path = tmp_path / "parcel.toml"
    shutil.copy(PARCEL, path)
    server = Server(path)
    try:
        browser.get(server.url + "/?product=parcel")
        for field, value in (("date", "2027-03-01"), ("attr.zone", "eu"), ("attr.service", "express"),
                             ("attr.weight", "2.5"), ("quantity", "5")):
            enter(browser, field, value)
        expected = Calvora.load(PARCEL).price("parcel", Calvora.DemandData(
            Calvora.DemandData().date.replace(year=2027, month=3), 5, attrs={"zone": "eu", "service": "express",
                                                                                 "weight": 2.5}))
        wait_for(browser, lambda: text_of(browser, "price") == f"{expected:g}", "the parcel price")
        assert "tariff_h1 (matrix)" in text_of(browser, "explanation")

        wait_for(browser, lambda: "of 10920" in text_of(browser, "table-where"), "the first page of the table")
        assert text_of(browser, "table-where") == "rows 1–50 of 10920"
        first = browser.find_elements(By.CSS_SELECTOR, "#table tbody tr")
        assert len(first) == 50
        browser.find_element(By.ID, "table-next").click()
        wait_for(browser, lambda: text_of(browser, "table-where") == "rows 51–100 of 10920", "the second page")
        assert browser.find_element(By.CSS_SELECTOR, "#table tbody tr td").text == "51"  # numbered from 1
        Select(browser.find_element(By.ID, "table-n")).select_by_index(1)
        wait_for(browser, lambda: text_of(browser, "table-where") == "rows 1–50 of 10920", "the eu table")

        Select(browser.find_element(By.ID, "chart-x")).select_by_value("date")
        Select(browser.find_element(By.ID, "chart-series")).select_by_value("zone")
        wait_for(browser, lambda: len(browser.find_elements(By.CSS_SELECTOR, "#chart svg path")) == 3,
                 "one line per zone")
        wait_for(browser, lambda: "zone" not in text_of(browser, "chart-note").split(".")[0], "the chart's caption")
        shot = screenshot(browser, tmp_path, "section.demand")
        assert shot.stat().st_size > 10_000
    finally:
        server.stop()


def screenshot(browser, folder: Path, top: str, height: int = 900) -> Path:
    """The page as the docs show it, 1280 pixels wide, from the element `top` down."""
    browser.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                            {"width": 1280, "height": height, "deviceScaleFactor": 1, "mobile": False})
    browser.execute_script("document.querySelector(arguments[0]).scrollIntoView()", top)
    shot = folder / "workbench.png"
    try:
        browser.save_screenshot(str(shot))
    finally:
        browser.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})
    return shot


def test_the_docs_page_lists_the_operations_and_sends_one(browser, box_server):
    browser.get(box_server.url + "/docs")
    wait_for(browser, lambda: "/v1/products/{product}/tables/{n}" in text_of(browser, "operations"), "the operations")
    health = next(s for s in browser.find_elements(By.CSS_SELECTOR, "section.op") if "/healthz" in s.text)
    health.find_element(By.TAG_NAME, "button").click()
    wait_for(browser, lambda: '"status": "ready"' in health.find_element(By.TAG_NAME, "pre").text, "the health answer")
    assert health.find_element(By.TAG_NAME, "pre").text.startswith("200")


@pytest.fixture
def parcel_server(tmp_path):
    path = tmp_path / "parcel.toml"
    shutil.copy(PARCEL, path)
    server = Server(path)
    server.path = path
    yield server
    server.stop()


def chart_steps(browser) -> list[tuple[float, float]]:
    """The corners of the chart's first line, (x, y) in the drawing's units."""
    d = browser.find_element(By.CSS_SELECTOR, "#chart svg path.line").get_attribute("d")
    return [(float(a), float(b)) for a, b in re.findall(r"[ML]([-\d.]+),([-\d.]+)", d)]


def test_the_chart_holds_the_forms_values_and_places_x_by_value(browser, parcel_server):
    browser.get(parcel_server.url + "/?product=parcel")
    Select(browser.find_element(By.ID, "chart-x")).select_by_value("quantity")
    for field, value in (("date", "2027-03-01"), ("attr.zone", "eu"), ("attr.service", "standard"),
                         ("attr.weight", "2.5"), ("quantity", "5")):
        enter(browser, field, value)
    held = ("date = 2027-03-01", "zone = eu", "service = standard", "weight = 2.5")
    wait_for(browser, lambda: all(h in text_of(browser, "chart-note") for h in held), "the form's values held")
    standard = chart_steps(browser)

    enter(browser, "attr.service", "express")
    wait_for(browser, lambda: "service = express" in text_of(browser, "chart-note"), "the changed service held")
    express = chart_steps(browser)
    assert express != standard
    # Quantities run from 1 to 100 and the first discount starts at 5: by value that step is at
    # 4/99 of the axis (60 to 750 in the drawing), where by sample position it would be at 2/6.
    first_step = next(x for (x, y), (_, before) in zip(express[1:], express) if y != before)
    assert first_step == pytest.approx(60 + 690 * 4 / 99, abs=1.0)

    # The world zone has no tariff from July: that stretch is shaded and names its reason.
    Select(browser.find_element(By.ID, "chart-x")).select_by_value("date")
    enter(browser, "attr.zone", "world")
    # Two stretches: before the first tariff, and the second half-year.
    wait_for(browser, lambda: "zone = world" in text_of(browser, "chart-note")
             and len(browser.find_elements(By.CSS_SELECTOR, "#chart svg rect.undefined")) == 2, "the world zone held")
    bands = browser.find_elements(By.CSS_SELECTOR, "#chart svg rect.undefined")
    titles = [b.find_element(By.TAG_NAME, "title").get_attribute("textContent") for b in bands]
    assert all(t.startswith("price: no price (") for t in titles), titles
    later = float(bands[1].get_attribute("x"))
    assert later == pytest.approx(60 + 690 * 212 / 365, abs=1.0)  # 2027-07-01 on a 2026-12-01..2027-12-01 axis


def parcel_price(date: str, quantity: float, **attrs) -> str:
    day = datetime.fromisoformat(date)
    return f"{Calvora.load(PARCEL).price('parcel', Calvora.DemandData(day, quantity, attrs=attrs)):g}"


def field_value(browser, field: str) -> str:
    return str(browser.find_element(By.ID, f"field-{field}").get_attribute("value"))


def test_any_demand_is_priced_and_kept_in_the_address(browser, parcel_server):
    browser.get(parcel_server.url + "/?product=parcel")
    for field, value in (("date", "2027-03-15"), ("attr.zone", "eu"), ("attr.service", "express"),
                         ("quantity", "11"), ("attr.weight", "2.35")):
        enter(browser, field, value)
    expected = parcel_price("2027-03-15", 11, zone="eu", service="express", weight=2.35)
    wait_for(browser, lambda: text_of(browser, "price") == expected, "the price of 11 parcels of 2.35 kg")
    assert "attr.weight=2.35" in browser.current_url and "quantity=11" in browser.current_url

    # The product's bare address opens the demand as it was left.
    browser.get(parcel_server.url + "/?product=parcel")
    wait_for(browser, lambda: text_of(browser, "price") == expected, "the kept demand priced again")
    assert field_value(browser, "attr.weight") == "2.35" and field_value(browser, "date") == "2027-03-15"

    # A shared link: its demand wins over the one kept, the last day of a tariff included.
    link = "/?product=parcel&date=2027-12-31&quantity=3&attr.zone=domestic&attr.service=economy&attr.weight=0.8"
    browser.get(parcel_server.url + link)
    expected = parcel_price("2027-12-31", 3, zone="domestic", service="economy", weight=0.8)
    wait_for(browser, lambda: text_of(browser, "price") == expected, "the linked demand's price")
    assert field_value(browser, "date") == "2027-12-31" and field_value(browser, "attr.zone") == "domestic"

    # A date before every tariff has no price, and says why.
    enter(browser, "date", "2026-12-31")
    wait_for(browser, lambda: text_of(browser, "price").startswith("no price ("), "no price before the tariffs")


def test_filter_sort_and_download_a_table(browser, parcel_server):
    browser.get(parcel_server.url + "/?product=parcel")
    wait_for(browser, lambda: "of 10920" in text_of(browser, "table-where"), "the first table")
    Select(browser.find_element(By.ID, "table-n")).select_by_index(1)  # the eu table
    for column, text in (("service", "express"), ("weight", ">= 9.5")):
        browser.find_element(By.CSS_SELECTOR, f'tr.filters input[data-column="{column}"]').send_keys(text)
    # Three weights from 9.5 kg, thirteen months, seven quantities.
    wait_for(browser, lambda: text_of(browser, "table-where") == "rows 1–50 of 273 matching (10920 in the table)",
             "the rows kept by the filters")
    price_header = browser.find_element(By.CSS_SELECTOR, 'th[data-column="price"]')
    price_header.click()
    wait_for(browser, lambda: "asc" in price_header.get_attribute("class"), "the sort by price")
    price_header.click()
    wait_for(browser, lambda: "desc" in price_header.get_attribute("class"), "the sort by price, highest first")
    wait_for(browser, lambda: first_row(browser)[6] == "42.77", "the highest price first")
    assert first_row(browser)[0] != "1"  # the row keeps its number in the table

    with urllib.request.urlopen(browser.find_element(By.CSS_SELECTOR, '#downloads a[data-format="csv"]')
                                .get_attribute("href"), timeout=WAIT) as answer:
        rows = list(csv.DictReader(io.StringIO(answer.read().decode())))
    assert len(rows) == 273 and {r["zone"] for r in rows} == {"eu"} and {r["service"] for r in rows} == {"express"}
    assert min(float(r["weight"]) for r in rows) == 9.5 and rows[0]["price"] == "42.77"
    pq = pytest.importorskip("pyarrow.parquet")
    with urllib.request.urlopen(browser.find_element(By.CSS_SELECTOR, '#downloads a[data-format="parquet"]')
                                .get_attribute("href"), timeout=WAIT) as answer:
        table = pq.read_table(io.BytesIO(answer.read()))
    assert table.num_rows == 273 and table.column("price").to_pylist() == [float(r["price"]) if r["price"] else None
                                                                          for r in rows]


def first_row(browser) -> list[str]:
    return [td.text for td in browser.find_elements(By.CSS_SELECTOR, "#table tbody tr:first-child td")]


HOSTILE = """
[products."<img src=x onerror=alert(1)>"]
entry = "<b>price</b>"

[products."<img src=x onerror=alert(1)>".sources]
"<b>price</b>" = { kind = "formula", formula = "base * kg", inputs = { base = "by_size", kg = "weight" } }
weight = { kind = "attribute", attribute = "weight" }
small = { kind = "constant", value = 2.5 }
none = { kind = "undefined", title = "<img src=y onerror=alert(3)>" }

[products."<img src=x onerror=alert(1)>".sources.by_size]
kind = "branch"
on = "attribute"
attribute = "size"
branches = [{ equals = "<script>alert(2)</script>", source = "small" }]
otherwise = "none"

[products."<img src=x onerror=alert(1)>".table]
seed = { date = 2027-01-01T00:00:00 }
attributes = [{ name = "size", domains = ["<script>alert(2)</script>", "<i>L</i>"] }, { name = "weight", domains = [1, 2] }]
"""


def test_names_values_and_messages_from_a_description_show_as_text(browser, tmp_path):
    path = tmp_path / "hostile.toml"
    path.write_text(HOSTILE)
    server = Server(path)
    try:
        browser.get(server.url + "/")
        wait_for(browser, lambda: text_of(browser, "price") == "2.5", "the price of the first size")
        enter(browser, "attr.size", "<i>L</i>")
        wait_for(browser, lambda: text_of(browser, "price") == "no price (<img src=y onerror=alert(3)>)",
                 "the undefined title as text")
        assert "<b>price</b> (formula) no price (<img src=y onerror=alert(3)>)" in text_of(browser, "explanation")
        Select(browser.find_element(By.ID, "chart-x")).select_by_value("weight")
        wait_for(browser, lambda: "size = <i>L</i>" in text_of(browser, "chart-note"), "the held value as text")
        wait_for(browser, lambda: "<script>alert(2)</script>" in text_of(browser, "table"), "a sample in the table")
        assert Select(browser.find_element(By.ID, "product")).first_selected_option.text == "<img src=x onerror=alert(1)>"
        # Nothing from the description became an element, and nothing ran.
        assert browser.execute_script("return document.querySelectorAll('img, b, i, main script').length") == 0
        assert browser.execute_script("return document.title") == "Calvora workbench: <img src=x onerror=alert(1)>"
        with pytest.raises(NoAlertPresentException):
            browser.switch_to.alert.text
    finally:
        server.stop()


def edit_draft(browser, old: str, new: str) -> None:
    """Change the draft's text as typing would (the page sends it once the typing pauses)."""
    browser.execute_script("const t = document.getElementById('draft-text');"
                           "t.value = t.value.replace(arguments[0], arguments[1]);"
                           "t.dispatchEvent(new Event('input', {bubbles: true}));", old, new)


def test_a_draft_is_checked_priced_beside_the_live_version_and_published(browser, tmp_path):
    path = tmp_path / "box.toml"
    path.write_text(box())
    server = Server(path, "--token", "s3cret")
    try:
        browser.get(server.url + "/?product=box")
        browser.find_element(By.ID, "token").send_keys("s3cret\n")
        wait_for(browser, lambda: browser.find_elements(By.ID, "field-attr.size"), "the workbench after the token")
        enter(browser, "attr.size", "L")
        enter(browser, "attr.weight", "3")
        wait_for(browser, lambda: text_of(browser, "price") == "12", "the live price")

        browser.find_element(By.ID, "draft-take").click()
        wait_for(browser, lambda: "[products.box]" in browser.find_element(By.ID, "draft-text").get_attribute("value"),
                 "the draft's text")
        edit_draft(browser, 'source = "large"', 'source = "larg"')
        wait_for(browser, lambda: 'unknown source "larg"' in text_of(browser, "draft-problems"), "the draft's problem")
        assert not browser.find_element(By.ID, "draft-publish").is_enabled()
        edit_draft(browser, 'source = "larg"', 'source = "large"')
        edit_draft(browser, "value = 4.0", "value = 4.2")
        wait_for(browser, lambda: text_of(browser, "draft-price") == "draft: 12.6 (+0.6, +5%)", "the draft's price")
        assert text_of(browser, "price") == "12" and "value = 4.2" not in path.read_text()  # nothing served changed

        browser.find_element(By.ID, "draft-publish").click()
        wait_for(browser, lambda: text_of(browser, "price") == "12.6", "the published price served")
        assert "published" in text_of(browser, "draft-note").lower() and "value = 4.2" in path.read_text()

        # A draft taken before someone else's edit is not published over it.
        wait_for(browser, lambda: not browser.find_element(By.ID, "draft-text").is_displayed(), "the draft closed")
        browser.find_element(By.ID, "draft-take").click()
        wait_for(browser, lambda: "value = 4.2" in browser.find_element(By.ID, "draft-text").get_attribute("value"),
                 "a new draft")
        path.write_text(box(small=3.0).replace("value = 4.0", "value = 4.2"))
        edit_draft(browser, "value = 4.2", "value = 5.0")
        wait_for(browser, lambda: text_of(browser, "draft-price").startswith("draft: 15 "), "the second draft's price")
        browser.find_element(By.ID, "draft-publish").click()
        wait_for(browser, lambda: "was changed after this draft was taken" in text_of(browser, "draft-note"),
                 "the conflict")
        assert "small = { kind = \"constant\", value = 3.0 }" in path.read_text() and "value = 5.0" not in path.read_text()
    finally:
        browser.execute_script("sessionStorage.clear()")
        server.stop()


FREIGHT = Path(__file__).resolve().parents[2] / "examples" / "freight_parcels.toml"


def test_a_freight_analyst_raises_the_2027_rates_sees_the_impact_and_publishes(browser, tmp_path):
    for name in ("freight_parcels.toml", "freight_parcels_orders.csv", "freight_parcels.expected.csv"):
        shutil.copy(FREIGHT.with_name(name), tmp_path / name)
    path = tmp_path / "freight_parcels.toml"
    server = Server(path, "--token", "s3cret")
    try:
        browser.get(server.url + "/?product=parcel")
        browser.find_element(By.ID, "token").send_keys("s3cret\n")
        wait_for(browser, lambda: browser.find_elements(By.ID, "field-attr.kg"), "the workbench after the token")
        for field, value in (("date", "2027-03-01"), ("attr.zone", "domestic"), ("attr.kg", "0.9")):
            enter(browser, field, value)
        wait_for(browser, lambda: text_of(browser, "price") == "7.20 EUR", "the minimum charge served")

        browser.find_element(By.ID, "draft-take").click()
        wait_for(browser, lambda: "rise_2027" in browser.find_element(By.ID, "draft-text").get_attribute("value"),
                 "the draft's text")
        edit_draft(browser, 'rise_2027 = { kind = "constant", value = 1.0 }',
                   'rise_2027 = { kind = "constant", value = 1.049 }')
        # 6.40 * 1.049 * 1.08 = 7.25: the minimum of 7.20 takes up most of the 4.9% on a parcel under 1 kg.
        wait_for(browser, lambda: text_of(browser, "draft-price") == "draft: 7.25 EUR (+0.05, +0.69%)",
                 "the draft's price beside the served one")

        browser.find_element(By.ID, "impact-tables").click()
        wait_for(browser, lambda: "rows compared" in text_of(browser, "impact-result"), "the impact on the tables")
        tables = text_of(browser, "impact-result")
        # 54 rows: 2 zones x 3 months x 9 weights; the December 2026 rows and the domestic parcels
        # of up to half a kilo (held at the minimum) do not move.
        assert "54 rows compared, 32 up, 0 down, 22 unchanged, 0 newly priced, 0 newly unpriced" in tables
        assert "36.72 EUR 38.52 EUR +1.80 EUR +4.90%" in tables

        browser.find_element(By.ID, "impact-by").send_keys("zone")
        browser.find_element(By.ID, "impact-file").send_keys(str(tmp_path / "freight_parcels_orders.csv"))
        wait_for(browser, lambda: "orders" in text_of(browser, "orders-result")
                 and "working" not in text_of(browser, "orders-result"), "the impact on the order file")
        orders = text_of(browser, "orders-result")
        assert ("freight_parcels_orders.csv: 20 orders, 226.62 EUR revenue served, 236.44 EUR with the draft, "
                "+9.82 EUR (+4.33%)") in orders
        assert "17 up, 0 down, 2 unchanged, 0 newly priced, 0 newly unpriced, 1 without a price in either" in orders
        assert "domestic 14 114.96 EUR 119.30 EUR +4.34 EUR +3.78%" in orders
        assert "7.20 EUR 7.25 EUR +0.05 EUR 2 date=2027-01-19 zone=domestic kg=0.9" in orders
        assert "with_minimum (max)" in orders  # what held the two lightest parcels

        browser.find_element(By.ID, "draft-test").click()
        wait_for(browser, lambda: "cases" in text_of(browser, "test-result")
                 and "working" not in text_of(browser, "test-result"), "the expected prices")
        tests = text_of(browser, "test-result")
        assert "freight_parcels.expected.csv: 5 cases, 2 passed, 3 failed" in tests
        assert "FAILED 3 date=2027-03-01 zone=domestic kg=1.5 7.34 EUR 7.70 EUR" in tests
        assert path.read_text().count("value = 1.049") == 0  # nothing served changed
        assert text_of(browser, "price") == "7.20 EUR"

        # The docs' picture: the edit in view above what it changes.
        browser.execute_script("const t = document.getElementById('draft-text');"
                               "t.style.minHeight = '0'; t.style.height = '9em';"
                               "const line = t.value.slice(0, t.value.indexOf('rise_2027 =')).split('\\n').length - 2;"
                               "t.scrollTop = line * parseFloat(getComputedStyle(t).lineHeight);")
        shot = screenshot(browser, tmp_path, "section.draft", height=1640)
        if os.environ.get("CALVORA_SCREENSHOT"):
            shutil.copy(shot, os.environ["CALVORA_SCREENSHOT"])

        browser.find_element(By.ID, "draft-publish").click()
        wait_for(browser, lambda: text_of(browser, "price") == "7.25 EUR", "the published price served")
        assert "value = 1.049" in path.read_text()
    finally:
        browser.execute_script("sessionStorage.clear()")
        server.stop()




def test_true_and_false_are_a_choice(browser, tmp_path):
    path = tmp_path / "pallet.toml"
    path.write_text(PALLET)
    server = Server(path)
    try:
        browser.get(server.url + "/?product=pallet")
        choice = Select(browser.find_element(By.ID, "field-attr.tail_lift"))
        assert [o.text for o in choice.options] == ["(absent)", "true", "false"]
        wait_for(browser, lambda: text_of(browser, "price") == "80", "the price with a tail lift, the first sample")
        choice.select_by_visible_text("false")
        wait_for(browser, lambda: text_of(browser, "price") == "60", "the price without")
        assert "attr.tail_lift=false" in browser.current_url
    finally:
        server.stop()
