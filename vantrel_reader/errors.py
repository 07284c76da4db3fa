"""The errors the reader raises, by what went wrong.

Each derives from the built-in type that callers caught before these types
existed, and keeps its message:

- :class:`CaptureError` (a ``RuntimeError``): the file is not a usable
  capture, is damaged, or changed while open ("Capture file was truncated
  while open."). When opening fails in the operating system, the error is
  also the matching ``OSError`` (``FileNotFoundError``, ``PermissionError``,
  ``IsADirectoryError``) and carries ``errno``.
- :class:`FilterError` (a ``ValueError``): a filter that cannot be compiled;
  :class:`PatternError` is also a ``RuntimeError``, for a pattern the
  regular-expression engine refuses or gives up on. :class:`FieldError` (a
  ``ValueError``): an unknown field name. :class:`ArgumentError` (a
  ``ValueError``): any other argument the call cannot take.
- :class:`ScanCancelled` (a ``RuntimeError``): the capture was closed while a
  scan ran; :class:`ScanTimeout` (a ``TimeoutError``): the scan ran past the
  call's ``timeout``. Ctrl-C during a scan raises ``KeyboardInterrupt``.
"""

from __future__ import annotations

import errno as _errno
import os as _os
from typing import Optional


class CaptureError(RuntimeError):
    """The capture cannot be read: not a capture, damaged, or changed while open."""

    errno: Optional[int] = None


class CaptureNotFoundError(FileNotFoundError, CaptureError):
    """The capture file does not exist."""


class CapturePermissionError(PermissionError, CaptureError):
    """The capture file may not be read."""


class CaptureIsADirectoryError(IsADirectoryError, CaptureError):
    """The path names a directory."""


class CaptureOSError(OSError, CaptureError):
    """Any other failure of the operating system while opening."""


class FilterError(ValueError):
    """A filter (expression, tree, field or value) that cannot be compiled."""


class FieldError(ValueError):
    """A field name the reader does not know."""


class ArgumentError(ValueError):
    """An argument the call cannot take: a count, a choice, an option that
    does not fit the rest."""


class PatternError(FilterError, RuntimeError):
    """A pattern the regular-expression engine refuses or cannot finish."""


class ScanCancelled(RuntimeError):
    """The capture was closed while a scan was running."""


class ScanTimeout(TimeoutError):
    """A scan ran past the time budget of its call."""


_OPEN_ERRORS = {
    _errno.ENOENT: CaptureNotFoundError,
    _errno.ENOTDIR: CaptureNotFoundError,
    _errno.EACCES: CapturePermissionError,
    _errno.EPERM: CapturePermissionError,
    _errno.EISDIR: CaptureIsADirectoryError,
}


class UsageError(Exception):
    """Bad arguments or a bad filter on the command line: exit status 2."""


class OpenError(Exception):
    """A capture the command line cannot open: exit status 1."""


def cannot_open(path: str, exc: BaseException) -> str:
    """The one line a command writes when a capture does not open."""
    if isinstance(exc, IsADirectoryError):
        reason = (
            "this is a folder, not a capture file (for the captures in it, give "
            f"{_os.path.join(path, '*.pml')})"
        )
    else:
        reason = str(exc)
    return f"cannot open {path}: {reason}"


def open_error(message: str, error_number: int) -> CaptureError:
    """The error for a failed open: the message as the core wrote it, the
    class and ``errno`` from the operating system's error number."""
    exc = _OPEN_ERRORS.get(error_number, CaptureOSError)(message)
    exc.errno = error_number  # str(exc) stays the message alone
    return exc
