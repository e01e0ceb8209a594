"""The pricing service against hostile requests: Arrow bodies whose buffers lie or that unpack far
past their size, numbers no integer can hold, a product name with a slash, terminal escapes in
the URL, slow clients; the token's rules, the page's silence without the token, and every answer
(errors and failures too) counted in the metrics."""

from __future__ import annotations

import asyncio
import logging
import os
import resource
import socket
import struct
import subprocess
import sys
import time
import urllib.request
from datetime import datetime

import pytest

pytest.importorskip("starlette")
pytest.importorskip("httpx2")

import pyarrow as pa  # noqa: E402
from starlette.testclient import TestClient  # noqa: E402

from Calvora.errors import CalvoraError  # noqa: E402
from Calvora.serve import create_app  # noqa: E402
from Calvora.serve.app import ARROW_STREAM, Settings, _Api  # noqa: E402
from Calvora.serve.live import LiveCatalog  # noqa: E402

from serve_fixtures import box, box_file, live  # noqa: E402, F401  (fixtures)


def client_for(live, **settings):
    return TestClient(create_app(live, Settings(**settings)), raise_server_exceptions=False)


@pytest.fixture
def client(live):
    return client_for(live)


def ipc(batch, **options):
    sink = pa.BufferOutputStream()
    with pa.ipc.new_stream(sink, batch.schema, options=pa.ipc.IpcWriteOptions(**options) if options else None) as w:
        w.write_batch(batch)
    return sink.getvalue().to_pybytes()


def post_arrow(client, body, product="box"):
    return client.post(f"/v1/price?product={product}", content=body, headers={"content-type": ARROW_STREAM})


DATES = pa.array([datetime(2027, 1, 1)] * 2, pa.timestamp("us"))


def offsets_past_the_text():
    # The last offset fits the text, so the stream reads; the middle one points far beyond it.
    size = pa.Array.from_buffers(pa.string(), 2, [None, pa.py_buffer(struct.pack("<iii", 0, 1 << 30, 2)),
                                                  pa.py_buffer(b"SS")])
    return ipc(pa.record_batch([DATES, size, pa.array([1.0, 2.0])], names=["date", "size", "weight"]))


def rows_without_buffers():
    # One row of buffers under a batch that says it has 900,000: the batch's length and its
    # column's length are the only 8-byte ones in the stream.
    body = bytearray(ipc(pa.record_batch([pa.array([datetime(2027, 1, 1)], pa.timestamp("us"))], names=["date"])))
    one = struct.pack("<q", 1)
    places = [i for i in range(len(body) - 7) if body[i:i + 8] == one]
    assert len(places) == 2
    for i in places:
        body[i:i + 8] = struct.pack("<q", 900_000)
    return bytes(body)


def sizes_by_index(*indices):
    size = pa.DictionaryArray.from_arrays(pa.array(indices, pa.int8()), pa.array(["S", "L"]), safe=False)
    return ipc(pa.record_batch([DATES, size, pa.array([1.0, 2.0])], names=["date", "size", "weight"]))


def half_floats(column):
    values = pa.array([1.0, 2.0], pa.float16())
    other = pa.array([1.0, 2.0])
    columns = {"date": DATES, "size": pa.array(["S", "L"]), "weight": other, "quantity": other, column: values}
    return ipc(pa.record_batch(list(columns.values()), names=list(columns)))


@pytest.mark.parametrize("body, place, message", [
    (offsets_past_the_text, "size", 'column "size": the Arrow data is invalid: '),
    (rows_without_buffers, "date", 'column "date": the Arrow data is invalid: '),
    (lambda: sizes_by_index(0, -1), "size", 'column "size": row 1 has the index -1, beyond its dictionary of 2'),
    (lambda: sizes_by_index(2, 0), "size", 'column "size": row 0 has the index 2, beyond its dictionary of 2'),
    (lambda: half_floats("weight"), "weight", 'column "weight": expected integers, float32 or float64 numbers, got halffloat'),
    (lambda: half_floats("quantity"), "quantity",
     'column "quantity": expected integers, float32 or float64 numbers, got halffloat'),
], ids=["offsets past the text", "rows without buffers", "negative index", "index past the end", "float16 attribute",
        "float16 quantity"])
def test_broken_arrow_bodies_are_refused_at_their_column(client, body, place, message):
    response = post_arrow(client, body())
    assert response.status_code == 400
    answer = response.json()
    assert answer["error"].startswith(message) and answer["place"] == place
    good = ipc(pa.record_batch([DATES, pa.array(["S", "L"]), pa.array([1.0, 2.0])], names=["date", "size", "weight"]))
    assert pa.ipc.open_stream(post_arrow(client, good).content).read_all()["price"].to_pylist() == [2.5, 8.0]


def test_the_library_refuses_broken_arrow_demands_before_pricing(live):
    from Calvora.tables.arrow_input import check_arrow

    program = live.current.catalog.product("box").program
    table = pa.ipc.open_stream(sizes_by_index(0, -1)).read_all()
    with pytest.raises(ValueError, match='column "size": row 1 has the index -1, beyond its dictionary of 2'):
        check_arrow(table)
    with pytest.raises(ValueError, match="column 'size': row 1 has the index -1"):
        program.execute_arrow(table)


def test_a_body_that_unpacks_past_the_limit_is_refused(live, monkeypatch):
    # 8 MB of text that zstd packs into a few kilobytes.
    batch = pa.record_batch([pa.array([datetime(2027, 1, 1)] * 64, pa.timestamp("us")),
                             pa.array(["S" * 131_072] * 64)], names=["date", "size"])
    body = ipc(batch, compression="zstd")
    assert len(body) < 64 * 1024
    client = client_for(live, max_body_bytes=64 * 1024)
    with monkeypatch.context() as patch:
        patch.setattr(pa.ipc, "open_stream", None)  # refused from the headers, before anything is unpacked
        response = post_arrow(client, body)
    assert response.status_code == 413
    assert response.json()["error"].startswith("the Arrow body unpacks to more than 262,144 bytes")
    roomy = client_for(live, max_body_bytes=64 * 1024, max_decoded_bytes=16 * 1024 * 1024)
    assert post_arrow(roomy, body).status_code == 200


def test_damaged_arrow_bodies_are_refused_never_failed(client):
    # Every fifth byte of a small compressed body with a dictionary, spoilt in turn.
    batch = pa.record_batch([DATES, pa.array(["S", "L"]).dictionary_encode(), pa.array([1.0, 2.0])],
                            names=["date", "size", "weight"])
    body = ipc(batch, compression="lz4")
    statuses = set()
    for at in range(0, len(body), 5):
        damaged = bytearray(body)
        damaged[at] ^= 0xA5
        statuses.add(post_arrow(client, bytes(damaged)).status_code)
    assert statuses <= {200, 400, 413} and 400 in statuses


@pytest.mark.parametrize("url, place", [
    ("/v1/products/box/tables/%C2%B2", "n"),
    ("/v1/products/box/tables/" + "9" * 5000, "n"),
    ("/v1/products/box/tables/0?start=%C2%B2", "start"),
    ("/v1/products/box/tables/0?stop=" + "7" * 5000, "stop"),
    ("/v1/products/box/tables/0?start=" + "1" * 5000, "start"),
])
def test_numbers_no_table_has_are_refused_at_their_place(client, url, place):
    response = client.get(url)
    assert response.status_code == 400, response.text
    assert response.json()["place"] == place and "expected a whole number" in response.json()["error"]


def test_every_answer_is_counted_failures_too(live, monkeypatch, caplog):
    def fail(*args):
        raise RuntimeError("a fault of the server")

    monkeypatch.setattr(_Api, "products", fail)
    monkeypatch.setattr(_Api, "price_body", fail)
    client = client_for(live, token="s3cret")
    auth = {"authorization": "Bearer s3cret"}
    with caplog.at_level(logging.ERROR, logger="calvora.serve"):
        for response in (client.get("/v1/products", headers=auth),
                         client.post("/v1/price", json={"product": "box", "demands": []}, headers=auth)):
            assert response.status_code == 500
            assert response.json() == {"error": "internal error"}
    assert "a fault of the server" in caplog.text  # the operator sees the cause; the client does not
    client.get("/v1/products")  # refused by the token
    client.get("/nowhere")
    text = client.get("/metrics", headers=auth).text
    for route, status in [("products", 500), ("price", 500), ("products", 401), ("other", 404)]:
        assert f'calvora_requests_total{{route="{route}",status="{status}"}} 1' in text, (route, status)


def asgi(app, method, path, headers=(), body=None):
    """The status and body `app` answers a request whose headers are sent as given (the test
    client re-encodes them), and whose body is `body`, or never comes when None."""
    sent = []

    async def receive():
        if body is None:
            await asyncio.Event().wait()  # the client sends its headers and then nothing
        return {"type": "http.request", "body": body, "more_body": False}

    async def send(message):
        sent.append(message)

    scope = {"type": "http", "asgi": {"version": "3.0"}, "http_version": "1.1", "method": method, "scheme": "http",
             "path": path, "raw_path": path.encode(), "query_string": b"", "root_path": "", "headers": list(headers),
             "client": ("127.0.0.1", 1), "server": ("127.0.0.1", 80)}
    asyncio.run(app(scope, receive, send))
    return sent[0]["status"], b"".join(m.get("body", b"") for m in sent[1:])


def test_a_body_that_stops_arriving_is_answered_408(live):
    app = create_app(live, Settings(body_timeout=0.05))
    for path in ("/v1/price", "/v1/explain"):
        status, body = asgi(app, "POST", path, [(b"content-type", b"application/json")])
        assert status == 408, path
        assert b"did not arrive within 0.05 seconds" in body


# ---- the token and what it guards --------------------------------------------------------------


def test_the_page_shows_nothing_of_the_catalogue_without_the_token(tmp_path):
    path = tmp_path / "secret-tariff.toml"
    path.write_text(box() + '\n[products.hidden_thing]\nentry = "p"\nsources = { p = { kind = "attribute", '
                    'attribute = "covert_attr" } }\n')
    client = client_for(LiveCatalog(path), token="s3cret")
    locked = client.get("/?product=hidden_thing")
    assert locked.status_code == 401 and 'id="token"' in locked.text
    for secret in ("<option", "hidden_thing", "covert_attr", "weight", "size", "secret-tariff", "2027"):
        assert secret not in locked.text, secret
    assert client.get("/?product=hidden_thing", headers={"authorization": "Bearer wrong"}).text == locked.text
    opened = client.get("/?product=hidden_thing", headers={"authorization": "Bearer s3cret"})
    assert "covert_attr" in opened.text and "secret-tariff.toml" in opened.text
    assert "covert_attr" in client_for(LiveCatalog(path)).get("/?product=hidden_thing").text


@pytest.mark.parametrize("token", ["pässwörd", "s3cret ∆"])
def test_a_token_matches_as_its_bytes_are_sent(live, token):
    client = client_for(live, token=token)
    sent = {"authorization": b"Bearer " + token.encode()}
    assert client.get("/v1/products", headers=sent).status_code == 200
    assert client.post("/v1/price", json={"product": "box", "demands": []}, headers=sent).status_code == 200
    app = create_app(live, Settings(token=token))
    latin = [(b"authorization", b"Bearer " + token.encode("latin-1", "replace"))]
    assert asgi(app, "GET", "/v1/products", latin)[0] == 401
    assert asgi(app, "POST", "/v1/price", latin, b'{"product": "box", "demands": []}')[0] == 401


def test_an_empty_token_is_refused_at_start(live, box_file, monkeypatch, capsys):
    from Calvora.cli import main

    with pytest.raises(CalvoraError, match="the token is empty"):
        create_app(live, Settings(token=""))
    assert main(["serve", str(box_file), "--token", "", "--port", "0"]) == 1
    assert capsys.readouterr().err.startswith("error: the token is empty")
    monkeypatch.setenv("CALVORA_SERVE_TOKEN", "")
    assert main(["serve", str(box_file), "--port", "0"]) == 1
    assert capsys.readouterr().err.startswith("error: the token is empty")


# ---- what answers say and what the log writes ----------------------------------------------------


def test_an_unknown_product_names_the_description_not_its_folder(client, live, box_file):
    for response in (client.get("/v1/products/parcle"),
                     client.post("/v1/price", json={"product": "parcle", "demands": []}),
                     client.post("/v1/explain", json={"product": "parcle", "demand": {"date": "2027-01-01"}})):
        assert response.status_code == 404
        assert response.json()["error"] == 'box.toml: unknown product "parcle" (products: box, note)'
        assert str(box_file.parent) not in response.text
    box_file.write_text(box().replace('source = "large"', 'source = "larg"'))
    assert live.check() is False
    health = client.get("/healthz").json()
    assert health["problems"][0]["text"].startswith("box.toml:")
    assert str(box_file.parent) not in client.get("/healthz").text + client.get("/").text


def test_the_request_log_escapes_terminal_controls(client, caplog):
    with caplog.at_level(logging.INFO, logger="calvora.serve"):
        client.get("/v1/products/%1B%5B2J%1B%5D0;owned%07x")
        client.get("/v1/products/box/tables/0?format=%1B")
    assert "\x1b" not in caplog.text and "\x07" not in caplog.text
    assert "GET /v1/products/\\x1b[2J\\x1b]0;owned\\x07x 404" in caplog.text


def test_a_product_with_a_slash_in_its_name_is_reachable(tmp_path):
    path = tmp_path / "slash.toml"
    path.write_text(box().replace("products.box", 'products."a/b"'))
    client = client_for(LiveCatalog(path))
    assert client.get("/v1/products/a%2Fb").json()["name"] == "a/b"
    rows = client.get("/v1/products/a%2Fb/tables/1?format=json").json()
    assert rows["product"] == "a/b" and len(rows["rows"]) == 5
    assert client.get("/v1/products/a%2fb/chart?x=weight").json()["product"] == "a/b"
    assert client.get("/v1/products/a/b").status_code == 404
    metrics = client.get("/metrics").text
    for route in ("product", "table", "chart"):
        assert f'calvora_requests_total{{route="{route}",status="200"}} 1' in metrics


# ---- a live server on the loopback interface -------------------------------------------------------


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return int(s.getsockname()[1])


class Served:
    """`calvora serve` on a free loopback port, started with the soft open-file limit at 256."""

    def __init__(self, description, *options):
        self.hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
        self.port = free_port()
        self.process = subprocess.Popen(
            [sys.executable, "-m", "Calvora", "serve", str(description), "--port", str(self.port),
             "--log-level", "warning", *options], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
            preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (256, self.hard)))
        deadline = time.monotonic() + 120  # a bound for a broken build only
        while True:
            try:
                with urllib.request.urlopen(f"http://127.0.0.1:{self.port}/healthz", timeout=5):
                    return
            except OSError:
                if self.process.poll() is not None or time.monotonic() > deadline:
                    self.stop()
                    raise RuntimeError(f"calvora serve did not start: {self.process.stdout.read()}")
                time.sleep(0.1)

    def closes(self, *sends):
        """Whether the server closes a connection that sends these and then waits."""
        with socket.create_connection(("127.0.0.1", self.port)) as client:
            try:
                for data in sends:
                    client.sendall(data)
            except (BrokenPipeError, ConnectionResetError):
                return True
            client.settimeout(120)  # a bound for a broken build only: the server closes long before
            try:
                return client.recv(1024) == b""
            except ConnectionResetError:
                return True

    def healthy(self):
        with urllib.request.urlopen(f"http://127.0.0.1:{self.port}/healthz", timeout=30) as answer:
            return answer.status == 200

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=60)


def test_the_server_raises_its_open_file_limit_and_drops_slow_or_endless_headers(box_file):
    if resource.getrlimit(resource.RLIMIT_NOFILE)[1] in (resource.RLIM_INFINITY, 256):
        pytest.skip("needs a finite hard open-file limit above 256")
    slow = Served(box_file, "--header-timeout", "0.5")
    try:
        limits = open(f"/proc/{slow.process.pid}/limits").read()
        line = next(row for row in limits.splitlines() if row.startswith("Max open files"))
        assert line.split()[3] == str(slow.hard)
        assert slow.closes(b"GET /healthz HTTP/1.1\r\nHost: x\r\n")  # and never the end of the headers
        assert slow.healthy()
    finally:
        slow.stop()
    patient = Served(box_file, "--header-timeout", "3600")
    try:
        endless = b"X-Filler: " + b"x" * 8192 + b"\r\n"
        assert patient.closes(b"GET /healthz HTTP/1.1\r\nHost: x\r\n", *[endless] * 64)
        assert patient.healthy()
    finally:
        patient.stop()


def test_the_api_document_lists_these_answers(client):
    paths = client.get("/openapi.json").json()["paths"]
    for path, method, status in [("/v1/price", "post", "408"), ("/v1/explain", "post", "408"),
                                 ("/v1/products", "get", "401"), ("/metrics", "get", "401")]:
        assert status in paths[path][method]["responses"], (path, status)
    assert all("500" in operation["responses"] for item in paths.values() for operation in item.values())


def _answers(client, count):
    """`count` whole answers read from a connection: each status line and headers, and the body
    its content-length gives."""
    data, answers = b"", []
    while len(answers) < count:
        while b"\r\n\r\n" not in data:
            chunk = client.recv(65536)
            assert chunk, f"the connection closed after {len(answers)} answers"
            data += chunk
        head, data = data.split(b"\r\n\r\n", 1)
        length = int(next(line.split(b":", 1)[1] for line in head.split(b"\r\n")
                          if line.lower().startswith(b"content-length:")))
        while len(data) < length:
            chunk = client.recv(65536)
            assert chunk, "the connection closed inside a body"
            data += chunk
        answers.append((head, data[:length]))
        data = data[length:]
    return answers, data


def test_a_kept_alive_connection_is_answered_whole_and_timed_again_for_its_next_headers(box_file):
    """Answers on one connection, asked for one by one and pipelined, come whole and in order
    (each answer's head and body go out together), a streamed table among them; after them the
    connection's next headers have their deadline again, and a client that never finishes them
    is let go."""
    import json

    body = json.dumps({"product": "box", "demand": {"date": "2027-03-01", "quantity": 2}}).encode()
    request = (b"POST /v1/price HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
               b"X-Request-Id: r%d\r\nContent-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)
    # The header deadline starts again after every answer: long enough for a loaded machine to
    # send the next request in time, short enough to wait out for the last check.
    served = Served(box_file, "--header-timeout", "3")
    try:
        with socket.create_connection(("127.0.0.1", served.port)) as client:
            client.settimeout(120)  # a bound for a broken build only
            client.sendall(request % 1)
            answers, rest = _answers(client, 1)
            assert rest == b""
            client.sendall(b"".join(request % k for k in (2, 3, 4)))
            more, rest = _answers(client, 3)
            assert rest == b""
            for k, (head, answer) in enumerate(answers + more, start=1):
                assert head.startswith(b"HTTP/1.1 200 ") and f"x-request-id: r{k}".encode() in head
                assert json.loads(answer)["product"] == "box"
            client.sendall(b"GET /healthz HTTP/1.1\r\nHost: x\r\n")  # and never the end of the headers
            try:
                assert client.recv(1024) == b""
            except ConnectionResetError:
                pass
        # A streamed answer (a table, chunked) between two others on one connection.
        import http.client

        expected = client_for(LiveCatalog(box_file)).get("/v1/products/box/tables/0?format=csv")
        assert expected.status_code == 200 and expected.content.count(b"\n") > 1
        connection = http.client.HTTPConnection("127.0.0.1", served.port, timeout=120)
        try:
            for _ in range(2):
                connection.request("GET", "/v1/products/box/tables/0?format=csv")
                table = connection.getresponse()
                assert table.getheader("transfer-encoding") == "chunked" and table.read() == expected.content
                connection.request("POST", "/v1/price", body=body, headers={"content-type": "application/json"})
                assert json.loads(connection.getresponse().read())["product"] == "box"
        finally:
            connection.close()
        assert served.healthy()
    finally:
        served.stop()
