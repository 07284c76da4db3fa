"""vantrel_reader: read Windows Process Monitor captures (PML v9) from Python."""

from ._pml_core import VantrelReaderCore

__all__ = ["VantrelReaderCore"]
