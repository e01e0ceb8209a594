"""Tables priced by their structure give the same output as tables priced row by row.

Random programs over random tables are priced through every table path (generate_table,
iter_table_chunks with a random chunk size, table_stream over random row ranges with reasons) in
two processes: one with the engine's reuse of kept outcomes (the default) and one with it switched
off by CALVORA_TABLE_REUSE=0. Every price, undefined reason, chunk boundary and error must agree.
Run as a script, this file prints one process's output.
"""

import json
import os
import random
import re
import subprocess
import sys
from datetime import datetime

import pytest

SEEDS = 60


def random_program(rng: random.Random):
    from Calvora import MatrixProcedure, MatrixRow, Program

    p = Program()
    made: list[int] = []

    def any_procedure() -> int:
        # Mostly one of the last few: long chains, and procedures shared by several callers.
        return rng.choice(made[-4:] if rng.random() < 0.7 else made)

    def month() -> datetime:
        return datetime(2024, rng.randint(1, 12), 1)

    def add(kind: int, index: int) -> None:
        if kind == 0:
            p.add_constant_procedure(index, rng.randint(0, 40) / 4)
        elif kind == 1:
            p.add_undefined_procedure(index, rng.choice([None, "no price", "not sold"]))
        elif kind == 2:
            p.add_getattr_procedure(index, rng.choice(["weight", "weight", "zone"]))
        elif kind == 3:
            p.add_varname_procedure(index, rng.choice("ab"), 2.0)
        elif kind == 4:
            p.add_setenv_procedure(index, {rng.choice("ab"): rng.randint(0, 9) / 2}, any_procedure())
        elif kind == 5:
            p.add_setfallback_procedure(index, {"a": 3.0}, any_procedure())
        elif kind == 6:
            p.add_round_procedure(index, rng.randint(0, 2), rng.choice(["UP", "DOWN", "HALF-UP"]), any_procedure())
        elif kind == 7:
            code = rng.choice(["#1 + #2 * a", "#1 * 0.35 + #2", "#1 / #2 - b"])
            p.add_formula_procedure(index, code, [any_procedure(), any_procedure()])
        elif kind == 8:
            branches = [(month(), rng.choice([None, month()]), any_procedure()) for _ in range(rng.randint(1, 3))]
            p.add_branching_procedure_with_validity_pred(index, branches, rng.choice([None, any_procedure()]),
                                                         rng.random() < 0.5)
        elif kind == 9:
            branches = [(rng.randint(0, 20) / 2, None, any_procedure()) for _ in range(rng.randint(1, 3))]
            p.add_branching_procedure_with_quantity_pred(index, branches, None, rng.random() < 0.5)
        elif kind == 10:
            branches = [("zone", f"Z{rng.randint(0, 5)}", any_procedure()) for _ in range(rng.randint(1, 3))]
            p.add_branching_procedure_with_match_attr_pred(index, branches, rng.choice([None, any_procedure()]),
                                                           rng.random() < 0.5)
        elif kind == 11:
            branches = [("weight", rng.randint(0, 80) / 4, None, any_procedure()) for _ in range(rng.randint(1, 3))]
            p.add_branching_procedure_with_attr_in_range_pred(index, branches, None, rng.random() < 0.5)
        elif kind == 12:
            branches = [(None, month(), any_procedure()) for _ in range(rng.randint(1, 2))]
            p.add_branching_procedure_with_execution_pred(index, branches, any_procedure(), rng.random() < 0.5)
        elif kind == 16:
            p.add_quantity_procedure(index)
        elif kind == 17:
            selection = p.add_min_procedure if rng.random() < 0.5 else p.add_max_procedure
            selection(index, [any_procedure() for _ in range(rng.randint(1, 3))])
        elif kind == 18:
            branches = [(rng.choice([None, rng.randint(0, 20) / 2]), rng.choice([None, rng.randint(10, 40) / 2]),
                         any_procedure()) for _ in range(rng.randint(1, 3))]
            p.add_branching_procedure_with_value_pred(index, any_procedure(), branches,
                                                      rng.choice([None, any_procedure()]), rng.random() < 0.5)
        elif kind == 19:
            code = rng.choice(["#1 + #2 * a", "#1 * 0.35 + #2", "#1 / #2 - b"])
            p.add_decimal_formula_procedure(index, code, [any_procedure(), any_procedure()],
                                            rng.choice([None, 0, 1, 2]), rng.choice(["UP", "DOWN", "HALF-UP"]))
        else:
            matrix = MatrixProcedure()
            for _ in range(rng.randint(1, 10)):
                row = MatrixRow()
                for _ in range(rng.randint(0, 3)):
                    condition = rng.randint(0, 4)
                    if condition == 0:
                        row.add_condition_attr_is("zone", f"Z{rng.randint(0, 5)}")
                    elif condition == 1:
                        low = rng.randint(0, 80) / 4
                        row.add_condition_attr_in_range("weight", low, low + rng.randint(1, 40) / 4)
                    elif condition == 2:
                        row.add_condition_quantity_in_range(rng.randint(0, 10), rng.randint(10, 20))
                    elif condition == 3:
                        row.add_condition_start_date_in_range(month(), month())
                    else:
                        row.add_condition_demand_date_in_range(month(), month())
                row.add_variable("base", rng.randint(1, 9))
                if rng.random() < 0.5:
                    row.add_default("a", 1.5)
                matrix.add_row(row, "base * a" if rng.random() < 0.6 else rng.randint(0, 40) / 2)
            if kind == 20:
                p.add_decimal_matrix_procedure(index, matrix, rng.choice([None, 1, 2]), "HALF-UP")
            else:
                p.add_matrix_procedure(index, matrix)

    p.add_constant_procedure(1, 1.5)
    p.add_getattr_procedure(2, "weight")
    made += [1, 2]
    for index in range(3, rng.randint(8, 20)):
        add(rng.randint(0, 20), index)
        made.append(index)
    entry = made[-1] + 1
    p.add_formula_procedure(entry, "#1 + #2 * #3", [any_procedure() for _ in range(3)])
    return p


def random_attributes(rng: random.Random) -> list:
    def domains(samples: list) -> list:
        out = [(rng.random() < 0.9, s) for s in samples]
        i = rng.randrange(len(out))
        out[i] = (True, out[i][1])
        return out

    dates: list = [datetime(2024, m, rng.randint(1, 28)) for m in range(1, 13, rng.randint(1, 4))]
    if rng.random() < 0.1:
        dates.append("bad")  # a sample that does not fit: the table's first such row fails
    starts: list = [datetime(2024, m, 1) for m in range(1, 13, rng.randint(2, 5))]
    if rng.random() < 0.3:
        starts.append(None)  # the start date follows the date
    zones: list = [f"Z{rng.randint(0, 5)}" for _ in range(rng.randint(2, 6))] + ([None] if rng.random() < 0.5 else [])
    weights: list = [rng.randint(0, 120) / 4 for _ in range(rng.randint(3, 20))]
    attrs = [
        ("demand", "date", domains(dates)),
        ("commodity", "start_date", domains(starts)),
        ("request", "quantity", domains([rng.randint(0, 30) / 2 for _ in range(rng.randint(2, 5))])),
        ("commodity", "zone", domains(zones)),
        ("commodity", "weight", domains(weights)),
    ]
    rng.shuffle(attrs)
    return attrs


def outcome(call) -> object:
    try:
        return repr(call())
    except Exception as error:  # the error is part of the output compared
        return f"{type(error).__name__}: {error}"


def price_random_tables(first_seed: int, count: int) -> list:
    import pyarrow as pa

    from Calvora import TableSpec, UnitaryDemand

    out = []
    for seed in range(first_seed, first_seed + count):
        rng = random.Random(seed)
        spec = TableSpec()
        spec.add_product(random_program(rng), random_attributes(rng), [], [])
        demand = UnitaryDemand(datetime(2024, 3, 1), 1.0, datetime(2024, 1, 1), {"weight": 2.0})
        size = spec.table_size(0)
        chunk = rng.randint(1, max(1, size // 3))
        ranges = sorted(rng.sample(range(size + 1), 2)) if size else [0, 0]
        out.append({
            "table": outcome(lambda: spec.generate_table(0, demand)),
            "chunks": outcome(lambda: list(spec.iter_table_chunks(0, demand, chunk))),
            "range": outcome(lambda: pa.RecordBatchReader.from_stream(
                spec.table_stream(0, demand, start=ranges[0], stop=ranges[1], chunk_size=chunk, reasons=True)
            ).read_all().to_pylist()),
        })
    return out


def run(reuse: bool) -> list:
    env = dict(os.environ)
    env.pop("CALVORA_TABLE_REUSE", None)
    if not reuse:
        env["CALVORA_TABLE_REUSE"] = "0"
    done = subprocess.run([sys.executable, __file__, "1", str(SEEDS)], env=env, capture_output=True, text=True,
                          check=True)
    return json.loads(done.stdout)


def test_tables_are_the_same_with_and_without_reuse():
    pytest.importorskip("pyarrow")
    with_reuse, without = run(True), run(False)
    assert len(with_reuse) == SEEDS
    for seed, (got, want) in enumerate(zip(with_reuse, without), start=1):
        assert got == want, f"seed {seed}"
    # The comparison means something only where tables had prices and some failed.
    assert sum(bool(re.search(r"\], -?\d", t["table"])) for t in without) > SEEDS // 4
    assert any(t["table"].startswith("ValueError") for t in without)


if __name__ == "__main__":
    print(json.dumps(price_random_tables(int(sys.argv[1]), int(sys.argv[2]))))
