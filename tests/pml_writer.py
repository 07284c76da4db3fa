"""The tests write captures with the package's writer: `import pml_writer`
gives `vantrel_reader.pml_writer` itself (private helpers included). Where
the native core is not built (the fuzz seeds are written before it), the
same file is loaded on its own; it needs only the standard library."""

import importlib.util
import pathlib
import sys

try:
    from vantrel_reader import pml_writer as _writer
except ImportError:
    _spec = importlib.util.spec_from_file_location(
        "vantrel_reader_pml_writer",
        pathlib.Path(__file__).resolve().parent.parent / "vantrel_reader" / "pml_writer.py",
    )
    _writer = importlib.util.module_from_spec(_spec)
    _spec.loader.exec_module(_writer)

sys.modules[__name__] = _writer
