"""vantrel_reader: read Windows activity captures (PML captures, version 9) from Python.

import vantrel_reader
with vantrel_reader.open("trace.pml", tz="+02:00") as cap:
    for ev in cap.events('operation == "RegSetValue"'):
        print(ev["timestamp"], ev["path"])
"""

from .limits import fit_address_limit

fit_address_limit()  # before Arrow and NumPy are loaded

from ._version import __version__
from .capture import Capture, open
from .errors import (
    CaptureError,
    FieldError,
    FilterError,
    PatternError,
    ScanCancelled,
    ScanTimeout,
)
from .expr import parse_where
from .fields import DEFAULT_FIELDS, FIELD_NAMES
from .processes import Frame, InlineFrame, ProcessNode
from .tz import parse_tz

__all__ = [
    "__version__",
    "Capture",
    "open",
    "parse_where",
    "parse_tz",
    "DEFAULT_FIELDS",
    "FIELD_NAMES",
    "Frame",
    "InlineFrame",
    "ProcessNode",
    "CaptureSequence",
    "CaptureSet",
    "open_many",
    "CaptureError",
    "FieldError",
    "FilterError",
    "PatternError",
    "ScanCancelled",
    "ScanTimeout",
]


def __getattr__(name: str):
    # The raw native class stays reachable under its old name without making
    # the package import the native module before it is needed.
    if name == "VantrelReaderCore":
        from ._pml_core import VantrelReaderCore

        return VantrelReaderCore
    if name in ("open_many", "CaptureSequence"):  # many captures, imported when used
        from . import rolled

        return getattr(rolled, name)
    if name == "CaptureSet":
        from .captureset import CaptureSet

        return CaptureSet
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
