"""The command line: a thin shell over the public API. `main.py` holds the
parser and the exit status, `options.py` the options every command shares,
`output.py` the one way out, and one module per command turns its options
into calls of `Capture` (or of a set of captures) and writes the result."""

from .main import build_parser, main

__all__ = ["build_parser", "main"]
