"""Working under an address-space limit (ulimit -v, RLIMIT_AS).

Arrow's default memory pool and glibc's per-thread malloc arenas reserve
far more address space than they use (a small report reserves 2.2 GB to
use 220 MB), and so fail under a limit that the work itself fits in. When
the process has such a limit, the package asks for the system allocator in
Arrow, two malloc arenas and one BLAS thread; without a limit nothing is
changed."""

from __future__ import annotations

import os
import sys


def address_limit() -> int | None:
    """The soft address-space limit of the process in bytes, or None."""
    try:
        import resource
    except ImportError:  # not a POSIX system
        return None
    soft, _ = resource.getrlimit(resource.RLIMIT_AS)
    return None if soft == resource.RLIM_INFINITY else soft


def fit_address_limit() -> None:
    """Allocators that reserve little, when the process has a limit."""
    if address_limit() is None:
        return
    os.environ.setdefault("ARROW_DEFAULT_MEMORY_POOL", "system")
    os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
    if "pyarrow" in sys.modules:  # imported before the package: switch now
        import pyarrow

        pyarrow.set_memory_pool(pyarrow.system_memory_pool())
    try:
        import ctypes

        ctypes.CDLL(None).mallopt(-8, 2)  # M_ARENA_MAX
    except (OSError, AttributeError):
        pass
