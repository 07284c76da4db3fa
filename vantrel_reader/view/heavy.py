"""Helper processes for the viewer's heavy requests.

The properties of an event with 65,535 frames, a tree of 100,000 processes
or a summary can take long on a hostile capture. Python work in a thread
cannot be stopped, so these requests run in helper processes, each with
the capture open on its own: when the request goes past its time or its
browser goes away, the helper is killed, its work stops at once, and the
next request starts a new helper. A helper opens the same file with the
same options and checks that it is still the file the viewer opened.
"""

from __future__ import annotations

import multiprocessing
import os
import signal
import threading
from typing import Any, Dict, List, Optional, Tuple

from .details import Details, SummaryError

POLL_SECONDS = 0.1
# What a helper answers: the methods of `Details` the heavy requests call.
CALLS = ("event", "process_tree", "summary")
# Waiting for a helper to start (an interpreter, the package, the capture).
START_SECONDS = 60.0


class Cancelled(Exception):
    """The request gave up (its time is over or its browser went away); the
    helper doing its work was stopped."""


class HelperFailed(RuntimeError):
    """A helper ended without an answer (killed from outside, out of memory)."""


def file_identity(path: str) -> Tuple[int, int, int, int]:
    st = os.stat(path)
    return (st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns)


def capture_options(cap: Any) -> Optional[Dict[str, Any]]:
    """What a helper needs to open the capture as the viewer did, or None
    when it cannot (a capture that is not one file on disk)."""
    try:
        path = cap.path
        store = cap.symbols
        return {
            "path": path,
            "identity": file_identity(path),
            "tz": cap.tz_offset,
            "salvage": cap.salvage_report is not None,
            "symbols": list(store.folders) if store is not None else None,
        }
    except (AttributeError, OSError):
        return None


class _Helper:
    def __init__(self, ctx: Any, options: Dict[str, Any]):
        parent, child = ctx.Pipe()
        self.proc = ctx.Process(
            target=serve, args=(child, options), name="vantrel-view-helper", daemon=True
        )
        self.proc.start()
        child.close()
        self.conn = parent

    def call(self, name: str, args: tuple, stop: threading.Event) -> Any:
        self.conn.send((name, args))
        while not self.conn.poll(POLL_SECONDS):
            if stop.is_set():
                raise Cancelled
            if not self.proc.is_alive() and not self.conn.poll(0):
                raise HelperFailed(f"the viewer's helper process ended ({self.proc.exitcode})")
        try:
            status, value = self.conn.recv()
        except (EOFError, OSError) as exc:
            raise HelperFailed("the viewer's helper process ended without an answer") from exc
        if status == "ok":
            return value
        kind, message = value
        if kind == "SummaryError":
            raise SummaryError(message)
        raise RuntimeError(message)

    def kill(self) -> None:
        if self.proc.is_alive():
            self.proc.kill()
        self.proc.join(5)
        self.conn.close()


class HeavyPool:
    """At most `size` helpers, started as requests need them."""

    def __init__(self, options: Dict[str, Any], size: int = 2):
        self.options = options
        self._ctx = multiprocessing.get_context("spawn")
        self._slots = threading.BoundedSemaphore(size)
        self._lock = threading.Lock()
        self._idle: List[_Helper] = []
        self._busy: List[_Helper] = []
        self._closed = False

    def call(self, name: str, args: tuple, stop: threading.Event) -> Any:
        """`Details.<name>(*args)` in a helper; Cancelled (and the helper
        killed) as soon as `stop` is set."""
        while not self._slots.acquire(timeout=POLL_SECONDS):
            if stop.is_set():
                raise Cancelled
        try:
            helper = self._take()
            try:
                result = helper.call(name, args, stop)
            except (Cancelled, HelperFailed, OSError, EOFError):
                self._drop(helper)
                raise
            except BaseException:
                self._give_back(helper)
                raise
            self._give_back(helper)
            return result
        finally:
            self._slots.release()

    def warm(self) -> None:
        """Start one helper ahead of the first request."""
        with self._lock:
            if self._closed or self._idle or self._busy:
                return
            self._idle.append(_Helper(self._ctx, self.options))

    @property
    def pids(self) -> List[int]:
        with self._lock:
            return [h.proc.pid for h in self._idle + self._busy if h.proc.pid is not None]

    def _take(self) -> _Helper:
        with self._lock:
            if self._closed:
                raise RuntimeError("the viewer is stopping")
            helper = self._idle.pop() if self._idle else _Helper(self._ctx, self.options)
            self._busy.append(helper)
            return helper

    def _give_back(self, helper: _Helper) -> None:
        with self._lock:
            self._busy.remove(helper)
            if self._closed:
                helper.kill()
            else:
                self._idle.append(helper)

    def _drop(self, helper: _Helper) -> None:
        with self._lock:
            self._busy.remove(helper)
        helper.kill()

    def close(self) -> None:
        with self._lock:
            self._closed = True
            helpers = self._idle + self._busy
            self._idle = []
        for helper in helpers:
            helper.kill()


def _die_with_parent() -> None:
    # A helper must not outlive the viewer, even one killed without notice.
    try:
        import ctypes

        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
    except (OSError, AttributeError):
        pass


def serve(conn: Any, options: Dict[str, Any]) -> None:
    """A helper's life: open the capture, then answer requests until the
    viewer closes the pipe."""
    _die_with_parent()
    try:  # the viewer's own light requests (pages, statuses) come first
        os.nice(10)
    except OSError:
        pass
    signal.signal(signal.SIGINT, signal.SIG_IGN)  # Ctrl+C is the viewer's to handle
    # the folders given are the viewer's whole list (its environment's included)
    os.environ.pop("VANTREL_SYMBOLS", None)
    details: Optional[Details] = None
    failure = None
    try:
        from ..capture import Capture

        cap = Capture(
            options["path"],
            tz=options["tz"],
            salvage=options["salvage"],
            symbols=options["symbols"],
        )
        if file_identity(options["path"]) != tuple(options["identity"]):
            failure = "the capture was truncated or replaced on disk since the viewer opened it"
        else:
            details = Details(cap, cap.tz_offset)
    except Exception as exc:  # answered to every request
        failure = str(exc) or type(exc).__name__
    while True:
        try:
            name, args = conn.recv()
        except (EOFError, OSError):
            return
        if details is None or name not in CALLS:
            reply: Tuple[str, Any] = ("error", ("RuntimeError", failure or f"no call {name!r}"))
        else:
            try:
                reply = ("ok", getattr(details, name)(*args))
            except Exception as exc:
                reply = ("error", (type(exc).__name__, str(exc) or type(exc).__name__))
        try:
            conn.send(reply)
        except (OSError, ValueError):
            return
