"""`python -m Calvora`: the command line."""

from .cli import main

raise SystemExit(main())
