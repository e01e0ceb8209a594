"""Defaults that the command line shows in its help, kept apart from the modules that use them:
building the parser must not import Dask's or the diff's machinery for every command."""

# Rows per Dask task and file (`tables.dask`). Large enough that a task's scheduling costs vanish
# next to its pricing (a few milliseconds against about a second), small enough that two workers
# finish a 50-million-row table within a partition of each other. Memory does not depend on it:
# a range streams batch by batch.
DEFAULT_PARTITION_ROWS = 2_000_000

# Rows `diff` compares per step (`jobs.diff`): large enough that the per-batch work (a few dozen
# Arrow kernels) is small against the rows', small enough that memory stays a few tens of MiB.
DIFF_CHUNK_ROWS = 262_144
