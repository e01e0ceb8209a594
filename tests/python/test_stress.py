"""Eight threads mixing every operation on shared objects (tests/reliability/stress.py), in a
subprocess so that a deadlock ends in a timeout instead of a hung suite. A few seconds per
commit; CALVORA_STRESS_SECONDS sets a long run. The script gives every operation a completed turn
and reads the shared generator to its end however slow the machine is, so the counts below
never depend on the load."""

import os
import subprocess
import sys
from pathlib import Path

import pytest

pytest.importorskip("pyarrow")

SCRIPT = Path(__file__).resolve().parents[1] / "reliability" / "stress.py"
OPERATIONS = ["execute_many", "execute", "register_shared", "copy_and_register", "add_product",
              "advance_generator", "generate_table", "table_stream", "half_read_stream"]


def test_eight_threads_agree_with_one():
    seconds = float(os.environ.get("CALVORA_STRESS_SECONDS", "6"))
    # The script reports a deadlock itself (no operation finishing for two minutes); the timeout
    # only guards against the script hanging outside its threads.
    run = subprocess.run([sys.executable, str(SCRIPT), "--seconds", str(seconds)], capture_output=True,
                         text=True, timeout=seconds + 1800)
    assert run.returncode == 0, run.stdout + run.stderr
    counted = {line.split(None, 1)[1]: int(line.split()[0]) for line in run.stdout.splitlines()[:-1]}
    # Every kind of operation got through at least once, and the shared generator was read to
    # the end by several threads at least once.
    assert all(counted.get(op, 0) > 0 for op in OPERATIONS), run.stdout
    assert counted.get("whole tables from shared chunks", 0) > 0, run.stdout
