"""Small builders shared by several test modules."""

from Calvora import Program


def slow_program(depth=600):
    """A program slow enough per demand (a chain of identities) that a batch of many demands
    keeps the pool busy long enough for another thread to meet its hold."""
    p = Program()
    p.add_constant_procedure(0, 1.0)
    for i in range(1, depth):
        p.add_identity_procedure(i, i - 1)
    return p
