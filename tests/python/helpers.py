"""Small builders shared by several test modules."""

import threading

from Calvora import Program


def slow_program(depth=600):
    """A program slow enough per demand (a chain of identities) that a batch of many demands
    keeps the pool busy long enough for another thread to meet its hold."""
    p = Program()
    p.add_constant_procedure(0, 1.0)
    for i in range(1, depth):
        p.add_identity_procedure(i, i - 1)
    return p


def run_with_intruder(work, probe, on_held):
    """Runs `work` over and over on one thread while another calls `probe` until it raises
    RuntimeError (a hold refused; ValueError means the object was free and changed nothing), then
    calls `on_held` and records what it saw. A round counts only when no run of `work` ended
    between the refusal and the end of `on_held`, so that what `on_held` saw happened while that
    run held the object, and `on_held` did not return None (its own sign of a round that does
    not count); rounds repeat until one counts. Nothing here depends on how fast either
    thread is: a slow machine takes more rounds. Returns {"probe", "held", "result"}, the last
    being what the last run of `work` returned."""
    stop = threading.Event()
    finished = [0]
    seen = {}

    def worker():
        try:
            # A bound on runs, not on time: 200 runs without one caught by the intruder means the
            # work takes no hold at all.
            while not stop.is_set() and finished[0] < 200:
                seen["result"] = work()
                finished[0] += 1
        finally:
            stop.set()

    def intruder():
        try:
            while not stop.is_set():
                before = finished[0]
                try:
                    probe()
                except ValueError:
                    continue
                except RuntimeError as error:
                    held = on_held()
                    if held is not None and finished[0] == before:
                        seen.update(probe=str(error), held=held)
                        return
        finally:
            stop.set()

    threads = [threading.Thread(target=worker), threading.Thread(target=intruder)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert "probe" in seen, "no run of the work was caught holding the object (or a thread failed: see its error)"
    return seen
