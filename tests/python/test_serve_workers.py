"""`calvora serve --workers 2` on a free loopback port: both workers answer, /metrics on either
counts both, an edit reaches every worker and a broken one none, a killed worker is replaced,
SIGTERM stops them all; and the decision log shared by several writers. Every wait polls with a
generous bound (for a broken build only): nothing here depends on how fast the machine is."""

from __future__ import annotations

import http.client
import json
import os
import re
import signal
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

pytest.importorskip("starlette")
pytest.importorskip("uvicorn")

from Calvora.serve.decisions import DecisionLog, decision_lines  # noqa: E402
from serve_fixtures import box, broken  # noqa: E402

WAIT = 300  # seconds


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return int(s.getsockname()[1])


def poll(what, message: str):
    """`what()` once it is true (not None, not False), polled until WAIT runs out."""
    deadline = time.monotonic() + WAIT
    while True:
        found = what()
        if found:
            return found
        if time.monotonic() > deadline:
            raise AssertionError(f"never: {message}")
        time.sleep(0.05)


class Workers:
    def __init__(self, description: Path, *options: str) -> None:
        self.port = free_port()
        self.process = subprocess.Popen(
            [sys.executable, "-m", "Calvora", "serve", str(description), "--port", str(self.port), "--workers", "2",
             "--idle-timeout", "3600", "--log-level", "warning", *options],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        poll(lambda: self.process.poll() is not None or self.health() is not None, "the server answered")
        assert self.process.poll() is None, self.process.stdout.read()

    def connection(self) -> http.client.HTTPConnection:
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)

    def health(self, conn: http.client.HTTPConnection | None = None) -> dict | None:
        try:
            return get(conn or self.connection(), "/healthz")
        except OSError:
            return None

    def pinned(self) -> dict[int, http.client.HTTPConnection]:
        """Kept-alive connections to each of the two workers, by pid."""
        found: dict[int, http.client.HTTPConnection] = {}

        def both() -> bool:
            conn = self.connection()
            pid = get(conn, "/healthz")["worker"]["pid"]
            if pid in found:
                conn.close()
            else:
                found[pid] = conn
            return len(found) == 2

        poll(both, "a connection to each worker")
        return found

    def stop(self) -> int:
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        return self.process.wait(timeout=WAIT)


TOKEN = "t0ken"
AUTHORIZED = {"authorization": f"Bearer {TOKEN}", "content-type": "application/json"}


def send(conn: http.client.HTTPConnection, method: str, path: str, data=None):
    conn.request(method, path, None if data is None else json.dumps(data), AUTHORIZED)
    response = conn.getresponse()
    body = response.read()
    return json.loads(body) if path != "/metrics" else body.decode()


def get(conn: http.client.HTTPConnection, path: str):
    return send(conn, "GET", path)


def price(conn: http.client.HTTPConnection, demands: list[dict]) -> dict:
    return send(conn, "POST", "/v1/price", {"product": "box", "demands": demands})


def counter(text: str, name: str) -> float:
    match = re.search(rf"^{re.escape(name)} (\S+)$", text, re.M)
    return float(match.group(1)) if match else -1.0


GOOD = {"date": "2027-03-01", "attrs": {"size": "S", "weight": 2}}
BAD = {"date": "2027-03-01", "attrs": {"size": "S", "weight": "heavy"}}


def replace(path: Path, text: str) -> None:
    part = path.with_suffix(".part")
    part.write_text(text)
    os.replace(part, path)


@pytest.fixture
def served(tmp_path):
    description = tmp_path / "box.toml"
    description.write_text(box())
    server = Workers(description, "--reload", "--reload-interval", "0.05", "--token", TOKEN,
                     "--decision-log", str(tmp_path / "decisions.jsonl"))
    yield server, description, tmp_path / "decisions.jsonl"
    server.stop()


def test_both_workers_answer_and_metrics_count_both(served):
    server, _, log_file = served
    (a, one), (b, other) = server.pinned().items()
    # Different counts on each worker: a sum of one worker's counters alone cannot match.
    for _ in range(3):
        assert price(one, [GOOD, BAD])["prices"] == [5.0, None]
    for _ in range(5):
        assert price(other, [GOOD])["prices"] == [5.0]

    def summed(conn):
        text = get(conn, "/metrics")
        return counter(text, "calvora_demands_priced_total") == 8 and text
    for conn in (one, other):  # each worker's /metrics: its own counters and the other's file
        text = poll(lambda: summed(conn), "/metrics summing both workers")
        assert counter(text, "calvora_demands_refused_total") == 3
        assert counter(text, 'calvora_requests_total{route="price",status="200"}') == 8
    # The decision log: every answered demand, each line whole, from both workers.
    records = [json.loads(line) for line in log_file.read_text().splitlines()]
    assert sorted(r["outcome"] for r in records) == ["priced"] * 8 + ["refused"] * 3

    # A killed worker is replaced, serving the same version; what it had counted stays counted.
    version = server.health(other)["version"]
    os.kill(b, signal.SIGKILL)

    def replaced():
        health = server.health()
        return health is not None and health["worker"]["pid"] not in (a, b) and health
    assert poll(replaced, "a new worker in place of the killed one")["version"] == version
    assert counter(get(server.connection(), "/metrics"), "calvora_demands_priced_total") >= 8
    assert server.stop() == 0

    def gone() -> bool:
        try:
            return "State:\tZ" in Path(f"/proc/{a}/status").read_text()
        except FileNotFoundError:
            return True
    poll(gone, "the worker stopped with its supervisor")


def test_workers_reload_together_and_keep_the_old_version_on_a_broken_edit(served):
    server, description, _ = served
    workers = server.pinned()
    replace(description, box(small=3.0))

    def moved():
        return all(price(conn, [GOOD])["prices"] == [6.0] for conn in workers.values())
    poll(moved, "every worker pricing the edit")
    assert {server.health(conn)["version"] for conn in workers.values()} == {2}

    replace(description, broken())
    poll(lambda: all(server.health(conn)["status"] == "degraded" for conn in workers.values()),
         "every worker reporting the broken edit")
    for conn in workers.values():
        assert price(conn, [GOOD])["prices"] == [6.0]
        assert server.health(conn)["version"] == 2
    # A worker started while the file is broken starts from the served version, not from the file.
    os.kill(next(iter(workers)), signal.SIGKILL)

    def new_worker():
        conn = server.connection()
        health = server.health(conn)
        return health is not None and health["worker"]["pid"] not in workers and (conn, health)
    conn, health = poll(new_worker, "a new worker")
    assert (health["version"], health["status"]) == (2, "degraded")
    assert price(conn, [GOOD])["prices"] == [6.0]


def test_a_draft_is_the_same_on_every_worker_and_published_to_all(tmp_path):
    # Without --reload: only the publishing worker's word reaches the other one.
    description = tmp_path / "box.toml"
    description.write_text(box())
    server = Workers(description, "--token", TOKEN)
    try:
        (one, other) = server.pinned().values()
        draft = send(one, "POST", "/v1/drafts")
        assert draft["compiles"]
        edited = send(other, "PUT", f"/v1/drafts/{draft['id']}", {"text": box(small=4.0)})
        assert edited["compiles"] and send(one, "GET", f"/v1/drafts/{draft['id']}")["text"] == box(small=4.0)
        assert send(other, "PUT", f"/v1/drafts/{draft['id']}", {"text": broken()})["compiles"] is False
        assert send(one, "GET", f"/v1/drafts/{draft['id']}")["compiles"] is False
        send(other, "PUT", f"/v1/drafts/{draft['id']}", {"text": box(small=4.0)})
        assert send(one, "POST", f"/v1/drafts/{draft['id']}/publish")["published"]
        poll(lambda: all(price(conn, [GOOD])["prices"] == [8.0] for conn in (one, other)),
             "every worker pricing the published draft")
        assert {server.health(conn)["version"] for conn in (one, other)} == {2}
        send(other, "DELETE", f"/v1/drafts/{draft['id']}")
        one.request("GET", f"/v1/drafts/{draft['id']}", headers=AUTHORIZED)
        assert one.getresponse().status == 404
    finally:
        server.stop()


def test_a_draft_one_worker_lets_go_of_stays_for_the_others_while_they_use_it(tmp_path):
    # Two workers' drafts over one folder, in one process. Worker b loads a's draft, then takes
    # enough of its own to let it go from its memory; a used it since, so it is kept for both,
    # and the folder holds at most the bound, the least recently used going first.
    from Calvora.serve.drafts import MAX_DRAFTS, Drafts
    from Calvora.serve.live import LiveCatalog

    description = tmp_path / "box.toml"
    description.write_text(box())
    folder = tmp_path / "shared"
    folder.mkdir()
    a, b = (Drafts(LiveCatalog(description), str(folder)) for _ in range(2))
    kept = a.take().id
    b.get(kept)
    first = [b.take().id for _ in range(MAX_DRAFTS - 1)]
    a.get(kept)
    b.take()  # b lets go of its copy of `kept`, and the folder of b's first draft
    assert a.get(kept).text == b.get(kept).text == box()
    assert len(list(folder.glob("draft-*.json"))) == MAX_DRAFTS
    with pytest.raises(Exception, match="no such draft"):
        a.get(first[0])


def test_a_shared_decision_log_keeps_every_line_whole_across_rotations(tmp_path):
    # Two writers (as two workers are), each with its own descriptor, rotating often: a writer
    # that went on writing into a file the other had rotated away would overfill it or lose lines.
    path = tmp_path / "decisions.jsonl"
    logs = [DecisionLog(path, max_bytes=3000, keep=1000, shared=True) for _ in range(2)]

    def write(w: int) -> None:
        for k in range(150):
            logs[w].write(decision_lines(f"w{w}-{k}", "price", "box", "h" * 64, [{"n": i} for i in range(1 + k % 4)],
                                         [1.0] * (1 + k % 4), [None] * (1 + k % 4)))
    threads = [threading.Thread(target=write, args=(w,)) for w in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for log in logs:
        log.close()
    files = sorted(tmp_path.glob("decisions*.jsonl"))
    assert len(files) > 10
    seen: dict[str, set[str]] = {}
    for file in files:
        data = file.read_bytes()
        assert len(data) <= 3000 and data.endswith(b"\n")
        for line in data.splitlines():
            seen.setdefault(json.loads(line)["request_id"], set()).add(file.name)
    assert len(seen) == 300 and all(len(names) == 1 for names in seen.values())
