"""Descriptions as their authors write them: the schema of products and sources, reading TOML,
JSON and Python dicts into it, the problems found there with their places and lines, and the
warnings about what is valid but almost certainly a mistake. Nothing here needs the engine."""

from .document import (
    MAX_NESTING,
    dumps,
    format_of,
    loads,
    parse_text,
    read_description,
    read_description_in_full,
    read_description_text,
    to_data,
    validate,
    validate_in_full,
)
from .schema import Description

__all__ = [
    "MAX_NESTING", "Description", "dumps", "format_of", "loads", "parse_text", "read_description",
    "read_description_in_full", "read_description_text", "to_data", "validate", "validate_in_full",
]
