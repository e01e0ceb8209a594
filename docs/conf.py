# Sphinx configuration of the Calvora documentation. The API reference documents the installed
# package (the native module cannot be imported from the source tree); signatures come from the
# stubs (docs/_ext/stubdoc.py). Every code example runs under `sphinx-build -b doctest`.

import sys
from pathlib import Path

import Calvora

sys.path.insert(0, str(Path(__file__).parent / "_ext"))

project = "Calvora"
author = "The Calvora developers"
copyright = "the Calvora developers"
release = version = Calvora.__version__

extensions = [
    "sphinx.ext.autodoc",
    "sphinx.ext.doctest",
    "stubdoc",
]

html_theme = "furo"
html_title = f"Calvora {release}"
exclude_patterns = ["_build"]

autodoc_member_order = "bysource"
# execute_many and the aliases have no docstring of their own, yet belong in the reference.
autodoc_default_options = {"undoc-members": True}
autodoc_typehints = "signature"
autodoc_preserve_defaults = True
python_display_short_literal_types = True
python_maximum_signature_line_length = 88

# Every page's examples start from the same imports; `find_spec` lets an example of an optional
# library (`:skipif: find_spec("polars") is None`) be skipped where it is not installed.
doctest_global_setup = """
from datetime import datetime, timedelta
from importlib.util import find_spec
from Calvora import *
"""

# The runtime's signature lines carry annotations that inspect refuses, so autodoc finds no
# signature for most Program methods and docs/_ext/stubdoc.py supplies the stub's. Sphinx's
# newer autodoc fails on a signature supplied where it found none; the class-based one takes it.
autodoc_use_legacy_class_based = True
