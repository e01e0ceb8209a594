"""The record of what was served: the description's content hash, the request id and version hash
on answers, and the decision log of every answered demand (JSON and Arrow, priced, without a
price, refused), its rotation and what a crash or a full disk leaves in it."""

from __future__ import annotations

import errno
import json
import logging
from datetime import datetime

import pytest

pytest.importorskip("starlette")
pytest.importorskip("httpx2")

import pyarrow as pa  # noqa: E402
from starlette.testclient import TestClient  # noqa: E402

import Calvora  # noqa: E402
from Calvora.catalog.version import content_hash  # noqa: E402
from Calvora.serve import create_app  # noqa: E402
from Calvora.serve.app import ARROW_STREAM, Settings  # noqa: E402
from Calvora.serve.decisions import DecisionLog, decision_lines  # noqa: E402
from Calvora.serve.live import LiveCatalog  # noqa: E402

from serve_fixtures import arrow_body, box, box_file, live  # noqa: E402, F401  (fixtures)


@pytest.fixture
def log_file(tmp_path):
    return tmp_path / "decisions.jsonl"


def served(live, log_file, **settings):
    return TestClient(create_app(live, Settings(decision_log=str(log_file), **settings)))


def records(path):
    return [json.loads(line) for line in path.read_bytes().splitlines()]


# ---- the content hash ----------------------------------------------------------------------------


def test_the_hash_follows_what_prices_not_the_file(tmp_path):
    path = tmp_path / "box.toml"
    path.write_text(box())
    first = content_hash(Calvora.read_description(path)[0])
    path.write_text("# a comment, and the same description\n" + box().replace(" = ", "   =   "))
    assert content_hash(Calvora.read_description(path)[0]) == first
    path.write_text(box(small=2.6))
    assert content_hash(Calvora.read_description(path)[0]) != first


def test_the_hash_covers_the_files_a_description_reads(tmp_path):
    description = Calvora.read_description(Calvora.loads(box()))[0]
    grid = tmp_path / "grid.csv"
    grid.write_text("zone,price\neu,1\n")
    with_grid = content_hash(description, [grid])
    assert with_grid != content_hash(description)
    assert content_hash(description, [grid, str(grid)]) == with_grid  # one file, named twice
    grid.write_text("zone,price\neu,2\n")
    assert content_hash(description, [grid]) != with_grid
    with pytest.raises(Calvora.DescriptionError, match="cannot read .*missing.csv"):
        content_hash(description, [tmp_path / "missing.csv"])


def test_a_catalogue_s_hash_covers_its_grid_files_wherever_its_folder_is(tmp_path):
    import shutil

    from Calvora.catalog.version import catalog_hash

    folder = tmp_path / "tariff"
    folder.mkdir()
    (folder / "zones.csv").write_text("zone,price\nDE,5\n")
    (folder / "box.toml").write_text('[products.box]\nentry = "price"\n[products.box.sources.price]\n'
                                     'kind = "lookup"\nattribute = "zone"\nfile = "zones.csv"\n'
                                     'key = "zone"\nvalue = "price"\n')
    first = catalog_hash(Calvora.load(folder / "box.toml"))
    shutil.copytree(folder, tmp_path / "copy")
    assert catalog_hash(Calvora.load(tmp_path / "copy" / "box.toml")) == first
    (folder / "zones.csv").write_text("zone,price\nDE,6\n")
    assert catalog_hash(Calvora.load(folder / "box.toml")) != first


def test_a_reload_changes_the_hash_only_when_the_description_changes(live, box_file):
    import os

    first = live.current.hash
    stamp = box_file.stat().st_mtime_ns + 10**9
    os.utime(box_file, ns=(stamp, stamp))  # touched
    live.check()
    assert live.current.hash == first
    box_file.write_text(box(small=3.0))
    os.utime(box_file, ns=(stamp + 10**9, stamp + 10**9))
    assert live.check() is True
    assert live.current.hash != first and len(live.current.hash) == 64


# ---- answers and the log -----------------------------------------------------------------------


@pytest.mark.parametrize("dates", [
    pytest.param([datetime(2027, 1, 1)] * 3, id="native"),  # priced from the columns
    pytest.param(["2027-01-01"] * 3, id="per-row"),  # converted demand by demand
])
def test_an_arrow_request_is_logged_with_the_id_and_hash_its_answer_carried(live, log_file, dates):
    client = served(live, log_file)
    table = pa.table({"date": dates, "size": ["S", "L", "XL"], "weight": [2.0, 1.0, 1.0]})
    response = client.post("/v1/price?product=box", content=arrow_body(table), headers={"content-type": ARROW_STREAM})
    assert response.status_code == 200
    answer = pa.ipc.open_stream(response.content).read_all()
    rid, version = response.headers["x-request-id"], response.headers["x-calvora-version-hash"]
    assert version == live.current.hash
    metadata = answer.schema.metadata
    assert {k: metadata[k] for k in (b"calvora.version_hash", b"calvora.request_id")} == {
        b"calvora.version_hash": version.encode(), b"calvora.request_id": rid.encode()}
    assert set(metadata) <= {b"calvora.version_hash", b"calvora.request_id", b"calvora.warnings"}
    logged = records(log_file)
    assert [(r["request_id"], r["version"], r["route"], r["product"]) for r in logged] == [(rid, version, "price", "box")] * 3
    assert [r["demand"]["attrs"] for r in logged] == [{"size": "S", "weight": 2.0}, {"size": "L", "weight": 1.0},
                                                      {"size": "XL", "weight": 1.0}]
    assert logged[0]["demand"]["date"].startswith("2027-01-01")
    assert [(r["price"], r["reason"], r["outcome"]) for r in logged] == [
        (5.0, None, "priced"), (4.0, None, "priced"), (None, "no such size", "no price")]


@pytest.mark.parametrize("count", [1, 100])  # demand by demand, and from columns (64 or more)
def test_a_json_request_is_logged_demand_by_demand_with_its_reasons(live, log_file, count):
    client = served(live, log_file)
    demands = [{"date": "2027-01-01", "attrs": {"size": "S", "weight": 2}}] * count + [
        {"date": "2027-01-01", "attrs": {"size": "M", "weight": 1}},
        {"date": "2027-01-01", "attrs": {"size": "S", "weight": "heavy"}}]
    response = client.post("/v1/price", json={"product": "box", "demands": demands},
                           headers={"x-request-id": "order-4711"})
    body = response.json()
    assert response.headers["x-request-id"] == "order-4711"
    assert body["version_hash"] == response.headers["x-calvora-version-hash"] == live.current.hash
    logged = records(log_file)
    assert len(logged) == count + 2 and {r["request_id"] for r in logged} == {"order-4711"}
    assert [r["demand"] for r in logged] == demands
    assert [r["price"] for r in logged] == body["prices"]
    assert logged[-2]["reason"] == "no such size" and logged[-2]["outcome"] == "no price"
    refused = logged[-1]
    assert refused["outcome"] == "refused" and refused["price"] is None
    assert refused["reason"].startswith(f"demands[{count + 1}].attrs.weight: ")


@pytest.mark.parametrize("given, kept", [
    ("order-4711", True), ("a" * 128, True), ("a" * 129, False), ("two words", False),
    ("evil\x1b[2J", False), ("", False)])
def test_a_callers_request_id_is_kept_only_when_well_formed(live, log_file, given, kept):
    client = served(live, log_file)
    response = client.post("/v1/price", json={"product": "note", "demand": {"date": "2027-01-01"}},
                           headers={"x-request-id": given})
    rid = response.headers["x-request-id"]
    assert (rid == given) is kept and rid == records(log_file)[0]["request_id"]
    assert client.get("/healthz").headers["x-request-id"] != rid  # every answer gets its own


def test_a_page_of_another_origin_may_send_and_read_the_request_id(live, log_file):
    client = served(live, log_file, cors_origins=["https://shop.example"])
    origin = {"origin": "https://shop.example"}
    preflight = client.options("/v1/price", headers={**origin, "access-control-request-method": "POST",
                                                     "access-control-request-headers": "x-request-id"})
    assert preflight.status_code == 200
    answer = client.post("/v1/price", json={"product": "note", "demand": {"date": "2027-01-01"}},
                         headers={**origin, "x-request-id": "cart-7"})
    assert answer.headers["x-request-id"] == "cart-7"
    exposed = answer.headers["access-control-expose-headers"].lower()
    assert "x-request-id" in exposed and "x-calvora-version-hash" in exposed


def test_explain_is_logged_and_refused_requests_are_not(live, log_file):
    client = served(live, log_file)
    explained = client.post("/v1/explain", json={"product": "box", "demand": {"date": "2027-01-01",
                                                                              "attrs": {"size": "L", "weight": 2}}})
    assert explained.json()["version_hash"] == live.current.hash
    assert client.post("/v1/price", json={"product": "nope", "demands": []}).status_code == 404
    assert client.post("/v1/price", json={"product": "box", "strict": True, "demands": [
        {"date": "2027-01-01", "attrs": {"size": "S", "weight": "x"}}]}).status_code == 422
    [logged] = records(log_file)
    assert (logged["route"], logged["price"], logged["request_id"]) == ("explain", 8.0, explained.headers["x-request-id"])


def test_the_page_s_explanations_are_logged_and_a_draft_s_are_not(live, log_file):
    client = served(live, log_file, token="s3cret")
    auth = {"Authorization": "Bearer s3cret"}
    demand = {"product": "box", "demand": {"date": "2027-01-01", "attrs": {"size": "L", "weight": 2}}}
    shown = client.post("/v1/explanation", headers=auth, json=demand)
    assert shown.headers["x-calvora-version-hash"] == live.current.hash
    draft = client.post("/v1/drafts", headers=auth).json()
    assert client.post(f"/v1/drafts/{draft['id']}/explanation", headers=auth, json=demand).status_code == 200
    [logged] = records(log_file)
    assert (logged["route"], logged["price"], logged["request_id"], logged["version"]) == (
        "explanation", 8.0, shown.headers["x-request-id"], live.current.hash)


def test_values_that_drive_a_terminal_are_escaped_in_the_log(live, log_file):
    client = served(live, log_file)
    client.post("/v1/price", json={"product": "box", "demands": [
        {"date": "2027-01-01", "attrs": {"size": "S\x1b[2J\u009b31m\x07", "weight": 1}}]})
    raw = log_file.read_bytes()
    assert b"\x1b" not in raw and b"\xc2\x9b" not in raw and b"\x07" not in raw
    assert records(log_file)[0]["demand"]["attrs"]["size"] == "S\x1b[2J\u009b31m\x07"


def test_a_log_that_cannot_be_written_refuses_the_answer(live, log_file, monkeypatch, caplog):
    client = served(live, log_file)

    def full(self, lines):
        raise OSError(errno.ENOSPC, "No space left on device")

    monkeypatch.setattr(DecisionLog, "write", full)
    with caplog.at_level(logging.ERROR, logger="calvora.serve"):
        response = client.post("/v1/price", json={"product": "note", "demand": {"date": "2027-01-01"}})
    assert response.status_code == 503 and "decision log" in response.json()["error"]
    assert "No space left on device" in caplog.text
    assert client.get("/healthz").status_code == 200  # the service stays up


def test_log_values_now_covers_arrow_requests(live, caplog):
    client = TestClient(create_app(live, Settings(log_values=True)))
    table = pa.table({"date": [datetime(2027, 1, 1)], "size": ["S"], "weight": [1234.5]})
    with caplog.at_level(logging.INFO, logger="calvora.serve"):
        client.post("/v1/price?product=box", content=arrow_body(table), headers={"content-type": ARROW_STREAM})
    assert "1234.5" in caplog.text and "box version 1 demand" in caplog.text


# ---- the file ----------------------------------------------------------------------------------


def lines_of(count, request="r"):
    return bytes(decision_lines(request, "price", "box", "h" * 64, [{"n": i} for i in range(count)], [1.0] * count,
                                [None] * count))


def test_rotation_keeps_whole_lines_and_the_newest_files(log_file):
    decisions = DecisionLog(log_file, max_bytes=2000, keep=2)
    for batch in range(40):
        decisions.write(lines_of(batch % 7 + 1, request=f"r{batch}"))
    decisions.close()
    names = sorted(p.name for p in log_file.parent.iterdir())
    assert names == ["decisions.1.jsonl", "decisions.2.jsonl", "decisions.jsonl"]
    batches = []
    for name in ("decisions.2.jsonl", "decisions.1.jsonl", "decisions.jsonl"):
        path = log_file.parent / name
        assert path.stat().st_size <= 2000 and path.read_bytes().endswith(b"\n")
        batches += [r["request_id"] for r in records(path)]
    # Whole requests, in order, ending with the last one: a request's lines never straddle files.
    requests = list(dict.fromkeys(batches))
    assert requests == [f"r{b}" for b in range(40 - len(requests), 40)]
    assert all(batches.count(f"r{b}") == b % 7 + 1 for b in range(40 - len(requests), 40))


def test_a_batch_larger_than_the_limit_gets_a_file_of_its_own(log_file):
    decisions = DecisionLog(log_file, max_bytes=100, keep=1)
    decisions.write(lines_of(1, "first"))
    decisions.write(lines_of(5, "big"))
    assert {r["request_id"] for r in records(log_file)} == {"big"}
    assert {r["request_id"] for r in records(log_file.with_name("decisions.1.jsonl"))} == {"first"}


def test_a_line_cut_by_a_crash_does_not_spoil_the_next(log_file):
    log_file.write_bytes(lines_of(2) + b'{"request_id": "cut sho')
    decisions = DecisionLog(log_file)
    decisions.write(lines_of(1, "after"))
    lines = log_file.read_bytes().splitlines()
    assert len(lines) == 4 and json.loads(lines[-1])["request_id"] == "after"


@pytest.mark.parametrize("make", [lambda p: p.mkdir(), lambda p: p.symlink_to(p.with_name("elsewhere"))])
def test_the_log_is_only_ever_a_regular_file(log_file, make):
    make(log_file)
    with pytest.raises(Calvora.CalvoraError, match="cannot open the decision log"):
        DecisionLog(log_file)



DEEP = [[[]]]
for _ in range(300):
    DEEP = [DEEP]


@pytest.mark.parametrize("demand, logged", [
    pytest.param([{"demand": 1}, {"demand": 2}], [{"demand": 1}, {"demand": 2}], id="holds-the-separator"),
    pytest.param({"x": '},{"demand":'}, {"x": '},{"demand":'}, id="separator-in-a-text"),
    pytest.param(DEEP, str(DEEP), id="deeper-than-orjson-writes"),
    pytest.param({"date": datetime(2027, 1, 1), "weight": 1.5}, {"date": "2027-01-01T00:00:00", "weight": 1.5},
                 id="an-arrow-row"),
])
def test_every_demand_gets_exactly_one_line_of_its_own(demand, logged):
    data = decision_lines("r1", "price", "box", "h" * 64, [{"n": 0}, demand, {"n": 2}], [1.0, None, 2.0],
                          [None, "why, then", None], [False, True, False])
    lines = [json.loads(line) for line in bytes(data).splitlines()]
    assert bytes(data).endswith(b"}\n")
    assert [(r["demand"], r["outcome"], r["reason"]) for r in lines] == [
        ({"n": 0}, "priced", None), (logged, "refused", "why, then"), ({"n": 2}, "priced", None)]
    assert {r["request_id"] for r in lines} == {"r1"} and {r["version"] for r in lines} == {"h" * 64}


def test_a_price_served_over_arrow_is_found_by_its_request_id_with_duckdb(live, log_file):
    duckdb = pytest.importorskip("duckdb")
    client = served(live, log_file, decision_log_max_bytes=600, decision_log_keep=10)  # a file every request or two
    answers = []
    for weight in (1.0, 2.0, 3.0):
        table = pa.table({"date": [datetime(2027, 1, 1)], "size": ["L"], "weight": [weight]})
        answers.append(client.post("/v1/price?product=box", content=arrow_body(table),
                                   headers={"content-type": ARROW_STREAM}))
    assert len(list(log_file.parent.glob("decisions*.jsonl"))) > 1
    wanted = answers[1].headers["x-request-id"]
    found = duckdb.sql(f"SELECT price, version, demand.attrs.weight FROM read_json_auto('{log_file.parent}/decisions*.jsonl') "
                       f"WHERE request_id = '{wanted}'").fetchall()
    assert found == [(8.0, answers[1].headers["x-calvora-version-hash"], 2.0)]


def test_with_fsync_each_answer_waits_for_the_disk_off_the_event_loop(live, log_file, monkeypatch):
    import asyncio
    import os

    def on_the_loop():
        try:
            asyncio.get_running_loop()
        except RuntimeError:
            return False
        return True

    synced = []
    real = os.fsync
    monkeypatch.setattr(os, "fsync", lambda fd: (synced.append(on_the_loop()), real(fd)))
    client = served(live, log_file, decision_log_fsync=True)
    client.post("/v1/price", json={"product": "note", "demand": {"date": "2027-01-01"}})
    client.post("/v1/explain", json={"product": "note", "demand": {"date": "2027-01-01"}})
    assert synced == [False, False] and len(records(log_file)) == 2
