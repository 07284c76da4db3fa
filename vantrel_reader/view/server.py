"""The viewer's web server: a Starlette application over one open capture.

Guarded as local notebook servers are: every request carries the token
made at start (in the URL of the page, then in a header of every call the
page makes), compared in constant time; the Host header must name the
address the server is bound to (a page from elsewhere that rebinds its DNS
name to 127.0.0.1 is refused); every response forbids inline script and
any origin but this one. Nothing is written anywhere; the only file opened
after start is the capture. Capture texts travel as JSON and the page
shows them as text.
"""

from __future__ import annotations

import asyncio
import collections
import concurrent.futures
import hmac
import ipaddress
import json
import os
import queue
import re
import secrets
import socket
import threading
from importlib import resources
from typing import Any, Dict, List, Optional

from starlette.applications import Starlette
from starlette.middleware import Middleware
from starlette.requests import Request
from starlette.responses import Response
from starlette.routing import Route

from ..capture import Capture
from ..expr import Filter, Node, Where, as_filter, select
from ..fields import COMPARE, FIELDS, TEXT
from ..tz import tz_key
from . import histogram
from .details import (
    MAX_PROCESSES,
    SUMMARY_KINDS,
    Details,
    SummaryError,
)
from .heavy import Cancelled, HeavyPool, capture_options
from .jobs import FilterJob

TOKEN_HEADER = "x-vantrel-token"
MAX_ROWS = 500
# Bounds of one request: its body and its time (the bounds of the answers
# are in `details`). A heavy request past its time, or whose browser went
# away, has its helper process stopped; every DISCONNECT_SECONDS it looks
# whether the browser is still there.
MAX_BODY = 1 << 20
REQUEST_SECONDS = 30.0
DISCONNECT_SECONDS = 0.5
# Rows of the table are read this many at a time, and a text of a row is
# cut to MAX_CELL characters (the event's properties give it whole): a page
# of events naming a 21 MB detail stays small.
ROW_CHUNK = 16
MAX_CELL = 4096
KEPT_JOBS = 6
STATIC_TYPES = {
    ".js": "text/javascript; charset=utf-8",
    ".css": "text/css; charset=utf-8",
    ".html": "text/html; charset=utf-8",
    ".svg": "image/svg+xml",
}
SECURITY_HEADERS = {
    "content-security-policy": (
        "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
        "connect-src 'self'; font-src 'self'; base-uri 'none'; form-action 'none'; "
        "frame-ancestors 'none'"
    ),
    "x-content-type-options": "nosniff",
    "referrer-policy": "no-referrer",
    "x-frame-options": "DENY",
    "cache-control": "no-store",
    "cross-origin-resource-policy": "same-origin",
}
_POSITION_RE = re.compile(r"\bposition (\d+)")


def _encode(value: Any) -> str:
    # ASCII-only JSON: names that are not valid Unicode travel as \udcxx
    # escapes instead of failing the response.
    return json.dumps(value, ensure_ascii=True, separators=(",", ":"), default=str)


def _json(value: Any, status: int = 200) -> Response:
    """A small answer, encoded where it is made (errors, statuses)."""
    return Response(_encode(value), status_code=status, media_type="application/json")


class Workers(concurrent.futures.Executor):
    """A fixed number of daemon threads for the requests' work: a request
    whose work outlives the server (a stack of 65,535 frames, a summary)
    never holds up its stop, and the heavy kinds of request cannot take
    the threads that the light ones (info, rows) need."""

    def __init__(self, count: int, name: str):
        self._queue: "queue.SimpleQueue[Any]" = queue.SimpleQueue()
        for i in range(count):
            threading.Thread(target=self._work, name=f"{name}-{i}", daemon=True).start()

    def _work(self) -> None:
        while True:
            future, func, args = self._queue.get()
            if not future.set_running_or_notify_cancel():
                continue  # given up before it started
            try:
                future.set_result(func(*args))
            except BaseException as exc:  # handed to the request
                future.set_exception(exc)

    def submit(self, fn: Any, /, *args: Any, **kwargs: Any) -> "concurrent.futures.Future[Any]":
        future: "concurrent.futures.Future[Any]" = concurrent.futures.Future()
        self._queue.put((future, (lambda: fn(*args, **kwargs)) if kwargs else fn, args))
        return future


def _error(message: str, status: int = 400, **extra: Any) -> Response:
    return _json({"error": message, **extra}, status)


def _load_static() -> Dict[str, bytes]:
    # Read once at start: requests never open files.
    files = {}
    for entry in resources.files(__package__).joinpath("static").iterdir():
        if entry.is_file() and os.path.splitext(entry.name)[1] in STATIC_TYPES:
            files[entry.name] = entry.read_bytes()
    return files


def allowed_hosts(host: str, port: int) -> "HostCheck":
    """What the Host header may say for a server bound to host:port."""
    return HostCheck(host, port)


class HostCheck:
    """A Host header must name the bound address (with its port). Bound to
    every address (0.0.0.0, ::), it may name any IP address of the machine
    literally, "localhost" or the machine's own name; never another DNS name,
    which is what a rebinding page would send."""

    def __init__(self, host: str, port: int):
        self.port = port
        self.wildcard = host in ("0.0.0.0", "::", "")
        shown = f"[{host}]" if ":" in host else host
        self.names = {shown.lower()}
        if host in ("127.0.0.1", "::1") or self.wildcard:
            self.names.add("localhost")
        if self.wildcard:
            self.names.update({socket.gethostname().lower(), socket.getfqdn().lower()})

    def __contains__(self, header: str) -> bool:
        name, sep, port = header.rpartition(":")
        if not sep or port != str(self.port):
            return False
        if ":" in name and not (name.startswith("[") and name.endswith("]")):
            return False  # an IPv6 address is written in brackets
        if name in self.names:
            return True
        if self.wildcard:
            try:
                ipaddress.ip_address(name.strip("[]"))
                return True
            except ValueError:
                return False
        return False


class Viewer:
    """Server-side state: the capture, the filter runs, the histogram."""

    def __init__(
        self, cap: Capture, token: Optional[str] = None, threads: int = 0, helpers: bool = True
    ):
        self.cap = cap
        self.core = cap.core
        self.tz = cap.tz_offset
        self.threads = threads
        self.token = token or secrets.token_urlsafe(24)
        self.hosts: Any = ()
        self.static = _load_static()
        self.total = len(cap)
        self._jobs: "collections.OrderedDict[str, FilterJob]" = collections.OrderedDict()
        self._by_filter: Dict[str, FilterJob] = {}
        self._dropped: List[FilterJob] = []
        self._lock = threading.Lock()
        self._everything = FilterJob(self.core, None, self.tz, self.total).start()
        self._remember(self._everything, "")
        self.details = Details(cap, self.tz)
        options = capture_options(cap) if helpers else None
        self._pool = HeavyPool(options) if options is not None else None
        self._histogram: Optional[dict] = None
        self._histogram_state = "idle"
        self._histogram_thread: Optional[threading.Thread] = None
        self._closing = False

    # -- filter runs ---------------------------------------------------------

    def _remember(self, job: FilterJob, key: str) -> None:
        self._jobs[job.id] = job
        self._by_filter[key] = job
        while len(self._jobs) > KEPT_JOBS:
            old_id, old = next(iter(self._jobs.items()))
            if old is self._everything:
                self._jobs.move_to_end(old_id)
                continue
            del self._jobs[old_id]
            old.cancel()
            if not old.done:  # still scanning: waited for at close
                self._dropped.append(old)
            self._dropped = [j for j in self._dropped if not j.done]
            for k, j in list(self._by_filter.items()):
                if j is old:
                    del self._by_filter[k]

    @property
    def everything(self) -> FilterJob:
        """The run that stands for no filter: every event in order."""
        return self._everything

    def job(self, job_id: str) -> Optional[FilterJob]:
        with self._lock:
            job = self._jobs.get(job_id)
            if job is not None:
                self._jobs.move_to_end(job_id)
            return job

    def start_filter(self, where: Where, supersede: bool = True) -> FilterJob:
        """A run for this filter (a `Filter`, a text expression or a core
        tree): the cached one when it is done or still running, else a new
        one. `supersede` stops every other running filter (highlight rules
        run beside filters without stopping them)."""
        if where is None:
            return self._everything
        flt = as_filter(where)
        key = repr(flt.node)
        with self._lock:
            job = self._by_filter.get(key)
            if job is not None and job.state in ("done", "running"):
                self._jobs.move_to_end(job.id)
            else:
                job = FilterJob(self.core, flt, self.tz, self.total, self.threads)
                self._remember(job, key)
                job.start()
            job.supersedable = job.supersedable or supersede
            if supersede:
                for other in self._jobs.values():
                    if other is not job and not other.done and other.supersedable:
                        other.cancel()
                        self._by_filter = {
                            k: j for k, j in self._by_filter.items() if j is not other
                        }
            return job

    def compile(self, parts: List[dict]) -> Optional[Filter]:
        """The viewer's filter parts as one filter (ANDed; an excluding part
        is negated), or None for no filter. Times without a zone are read
        in the viewer's zone when it runs. ValueError carries "part" and
        "position"."""
        filters = []
        for n, part in enumerate(parts):
            text = part.get("expr")
            if not isinstance(text, str) or not text.strip():
                continue
            try:
                flt = Filter.parse(text)
            except ValueError as exc:
                pos = getattr(exc, "pos", None)
                if pos is None:
                    m = _POSITION_RE.search(str(exc))
                    pos = int(m.group(1)) if m else None
                err = ValueError(str(exc))
                err.part, err.position = n, pos  # type: ignore[attr-defined]
                raise err from None
            filters.append(Filter(Node("not", (flt.node,))) if part.get("exclude") else flt)
        where = Filter.all_of(filters)
        if where is None:
            return None
        # Run it now over no event at all, so that a pattern the core
        # refuses is reported with the request, not later by the scan.
        try:
            select(self.core, where & Filter.compare("event_index", ">=", self.total), self.tz, 1)
        except (RuntimeError, ValueError, TypeError) as exc:
            message = str(exc)
            if not message.startswith("invalid filter"):
                message = f"invalid filter: {message}"
            err = ValueError(message)
            err.part, err.position = None, None  # type: ignore[attr-defined]
            raise err from None
        return where

    # -- rows ----------------------------------------------------------------

    def read(self, indices: List[int], fields: List[str]) -> List[dict]:
        """Events by index; an event the capture cannot give is a row with
        "unreadable" instead of failing its page."""
        return self.details.read(indices, fields)

    def time_span(self) -> Optional[List[str]]:
        """Time stamps of the first and the last event; None when the capture
        is empty or either event cannot be read."""
        if not self.total:
            return None
        rows = self.read([0, self.total - 1], ["timestamp"])
        if any("unreadable" in r for r in rows):
            return None
        return [rows[0]["timestamp"], rows[1]["timestamp"]]

    # -- the heavy answers -----------------------------------------------------

    def event(self, index: int) -> Optional[dict]:
        return self.details.event(index)

    def process_tree(self, start: int = 0, count: int = MAX_PROCESSES) -> dict:
        return self.details.process_tree(start, count)

    def heavy(self, name: str, args: tuple, stop: threading.Event) -> Any:
        """`Details.<name>(*args)` in a helper process, stopped when `stop`
        is set (in the viewer's own process when the capture cannot be
        opened by a helper)."""
        if self._pool is None:
            return getattr(self.details, name)(*args)
        return self._pool.call(name, args, stop)

    def warm(self) -> None:
        """Start a helper process ahead of the first heavy request."""
        if self._pool is not None:
            self._pool.warm()

    # -- histogram -----------------------------------------------------------

    def start_histogram(self) -> None:
        if self._histogram_state != "idle":
            return
        self._histogram_state = "running"
        self._histogram_thread = threading.Thread(
            target=self._compute_histogram, name="histogram", daemon=True
        )
        self._histogram_thread.start()

    def _compute_histogram(self) -> None:
        # Background work: on Linux this thread alone yields to the scans
        # and page reads the person is waiting for.
        try:
            os.setpriority(os.PRIO_PROCESS, threading.get_native_id(), 10)
        except (AttributeError, OSError):
            pass
        result = None
        try:
            result = histogram.compute(self.cap, lambda: self._closing)
        except Exception:  # a capture that cannot be read to the end: no strip
            result = None
        self._histogram = result
        self._histogram_state = "done"

    def histogram(self) -> dict:
        if self._histogram_state != "done":
            return {"state": self._histogram_state}
        return {"state": "done", "histogram": self._histogram}

    def close(self) -> None:
        """Stop every scan and wait for it: the capture must not be closed
        under a scan that still reads it."""
        self._closing = True
        with self._lock:
            jobs = list(self._jobs.values()) + list(self._dropped)
        for job in jobs:
            job.cancel()
        for job in jobs:
            job.wait()
        if self._histogram_thread is not None:
            self._histogram_thread.join()
        if self._pool is not None:
            self._pool.close()


def _fields(text: Optional[str]) -> List[str]:
    names = [f for f in (text or "").split(",") if f]
    bad = [f for f in names if f not in FIELDS]
    if bad:
        raise ValueError(f"unknown field {bad[0]!r}")
    return names or ["timestamp", "process_name", "pid", "operation", "path", "result", "detail"]


def _int(request: Request, name: str, default: Optional[int] = None) -> int:
    value = request.query_params.get(name)
    if value is None:
        if default is None:
            raise ValueError(f"missing parameter {name!r}")
        return default
    try:
        return int(value)
    except ValueError:
        raise ValueError(f"parameter {name!r} must be an integer") from None


def build_app(viewer: Viewer) -> Starlette:
    """The ASGI application. `viewer.hosts` must be filled (see
    `allowed_hosts`) before it serves anything."""

    light, heavy = Workers(4, "view-light"), Workers(4, "view-heavy")

    async def run(func, *args, pool=light):
        """The work of a request, on a worker thread, in its time."""
        future = asyncio.get_running_loop().run_in_executor(pool, func, *args)
        try:
            return await asyncio.wait_for(future, REQUEST_SECONDS)
        except asyncio.TimeoutError:
            raise RequestTimeout from None

    async def answer(value: Any, status: int = 200) -> Response:
        """JSON encoded on a worker thread: a large answer never stalls the
        others."""
        body = await run(_encode, value)
        return Response(body, status_code=status, media_type="application/json")

    async def index(request: Request) -> Response:
        page = viewer.static["index.html"].decode("utf-8")
        page = page.replace("{{token}}", viewer.token)  # url-safe base64: no escaping needed
        return Response(page, media_type=STATIC_TYPES[".html"])

    async def static(request: Request) -> Response:
        name = request.path_params["name"]
        body = viewer.static.get(name)
        if body is None or name == "index.html":
            return _plain("Not found.", 404)
        return Response(body, media_type=STATIC_TYPES[os.path.splitext(name)[1]])

    async def info(request: Request) -> Response:
        cap = viewer.cap
        span = await run(viewer.time_span)
        viewer.start_histogram()
        summaries = list(SUMMARY_KINDS) if callable(getattr(cap, "summary", None)) else []
        return await answer(
            {
                "path": cap.path,
                "events": viewer.total,
                "time_span": span,
                "tz_offset": tz_key(viewer.tz),
                "system": cap.system_details,
                "fields": [
                    {
                        "name": f.name,
                        "title": f.title,
                        "filter": f.filter_kind,
                        "value": f.value_kind,
                    }
                    for f in FIELDS.values()
                ],
                "text_fields": [f.name for f in FIELDS.values() if f.filter_kind == TEXT],
                "compare_fields": [f.name for f in FIELDS.values() if f.filter_kind == COMPARE],
                "summaries": summaries,
                "everything": viewer.everything.id,
            }
        )

    async def filter_(request: Request) -> Response:
        try:
            body = json.loads(await _body(request))
            parts = body.get("parts", [])
            if not isinstance(parts, list) or not all(isinstance(p, dict) for p in parts):
                raise TypeError
        except BodyTooLarge:
            return _error(f"the body is larger than {MAX_BODY:,} bytes", 413)
        except (ValueError, TypeError, AttributeError, RecursionError):
            return _error("the body must be {\"parts\": [{\"expr\": ..., \"exclude\": ...}]}")
        try:
            where = await run(viewer.compile, parts)
        except ValueError as exc:
            return _error(
                str(exc), part=getattr(exc, "part", None), position=getattr(exc, "position", None)
            )
        job = viewer.start_filter(where, supersede=not body.get("highlight"))
        return _json(job.status())

    async def filter_status(request: Request) -> Response:
        job = viewer.job(request.path_params["job"])
        if job is None:
            return _error("unknown filter", 404)
        return _json(job.status())

    def page(indices: List[int], fields: List[str]) -> List[dict]:
        out: List[dict] = []
        for at in range(0, len(indices), ROW_CHUNK):
            out += [
                {k: _clipped(v) for k, v in ev.items()}
                for ev in viewer.read(indices[at : at + ROW_CHUNK], fields)
            ]
        return out

    async def rows(request: Request) -> Response:
        try:
            job = viewer.job(request.query_params.get("filter", ""))
            if job is None:
                return _error("unknown filter", 404)
            start = _int(request, "start", 0)
            count = max(0, min(MAX_ROWS, _int(request, "count", 100)))
            fields = _fields(request.query_params.get("fields"))
            marks = [
                viewer.job(h) for h in request.query_params.get("highlight", "").split(",") if h
            ]
        except ValueError as exc:
            return _error(str(exc))
        indices = job.slice(start, count)
        events = await run(page, indices, fields)
        for m, mark in enumerate(marks):
            if mark is None:
                continue
            for ev, hit in zip(events, mark.contains_any(indices)):
                if hit:
                    ev.setdefault("highlight", []).append(m)
        return await answer({"start": start, "rows": events, **job.status()})

    async def locate(request: Request) -> Response:
        """Position in a filter result of an event index or a time."""
        job = viewer.job(request.query_params.get("filter", ""))
        if job is None:
            return _error("unknown filter", 404)
        if "time" in request.query_params:
            index = await run(_index_at_time, viewer, request.query_params["time"])
            if index is None:
                return _error("expected a time like 09:41:11.5, or 2024-03-14T09:41:11")
        else:
            try:
                index = _int(request, "index")
            except ValueError as exc:
                return _error(str(exc))
        return _json({"event_index": index, "position": job.position_of(index), **job.status()})

    async def in_helper(request: Request, name: str, *args: Any) -> Any:
        """A heavy request's work (see `heavy`): stopped when its time is
        over or its browser goes away."""
        stop = threading.Event()
        loop = asyncio.get_running_loop()
        future = loop.run_in_executor(heavy, viewer.heavy, name, args, stop)
        deadline = loop.time() + REQUEST_SECONDS
        try:
            while True:
                left = deadline - loop.time()
                if left <= 0:
                    raise RequestTimeout
                done, _ = await asyncio.wait({future}, timeout=min(DISCONNECT_SECONDS, left))
                if done:
                    return future.result()
                if await request.is_disconnected():
                    raise Abandoned
        finally:
            if not future.done():
                stop.set()

    async def event(request: Request) -> Response:
        result = await in_helper(request, "event", request.path_params["index"])
        if result is None:
            return _error("no such event", 404)
        return await answer(result)

    async def processes(request: Request) -> Response:
        try:
            start = _int(request, "start", 0)
            count = _int(request, "count", MAX_PROCESSES)
        except ValueError as exc:
            return _error(str(exc))
        return await answer(await in_helper(request, "process_tree", start, count))

    async def hist(request: Request) -> Response:
        viewer.start_histogram()
        return _json(viewer.histogram())

    async def summary(request: Request) -> Response:
        kind = request.path_params["kind"]
        try:
            top = max(1, min(int(request.query_params.get("top", 200)), MAX_PROCESSES))
        except ValueError:
            return _error("top must be a whole number")
        try:
            rows = await in_helper(request, "summary", kind, top)
        except SummaryError as exc:
            return _error(str(exc), 500)
        if rows is None:
            return _error("no such summary", 404)
        return await answer({"kind": kind, "rows": rows})

    routes = [
        Route("/", index),
        Route("/static/{name}", static),
        Route("/api/info", info),
        Route("/api/filter", filter_, methods=["POST"]),
        Route("/api/filter/{job}", filter_status),
        Route("/api/rows", rows),
        Route("/api/locate", locate),
        Route("/api/event/{index:int}", event),
        Route("/api/processes", processes),
        Route("/api/histogram", hist),
        Route("/api/summary/{kind}", summary),
    ]
    return Starlette(
        routes=[Route(r.path, _clean(r.endpoint), methods=r.methods) for r in routes],
        middleware=[Middleware(Guard, viewer=viewer)],
    )


class RequestTimeout(Exception):
    """A request's work went past REQUEST_SECONDS."""


class Abandoned(Exception):
    """The browser went away before the answer was ready."""


class BodyTooLarge(Exception):
    """A request body past MAX_BODY."""


async def _body(request: Request) -> bytes:
    """The request body, read only up to MAX_BODY bytes."""
    declared = request.headers.get("content-length", "")
    if declared.isdigit() and int(declared) > MAX_BODY:
        raise BodyTooLarge
    chunks, size = [], 0
    async for chunk in request.stream():
        size += len(chunk)
        if size > MAX_BODY:
            raise BodyTooLarge
        chunks.append(chunk)
    return b"".join(chunks)


def _clean(endpoint: Any) -> Any:
    """The endpoint with its failures as JSON errors, never a traceback: a
    capture truncated while open, a request past its time."""

    async def wrapped(request: Request) -> Response:
        try:
            return await endpoint(request)
        except (RequestTimeout, Cancelled):
            return _error(f"the request took longer than {REQUEST_SECONDS:g} s", 503)
        except Abandoned:
            return _error("the request was given up", 503)
        except (RuntimeError, OSError, MemoryError, RecursionError, IndexError) as exc:
            return _error(str(exc) or type(exc).__name__, 500)

    return wrapped


class Guard:
    """Token, Host and method checks before anything else; security
    headers on every response, refusals included."""

    def __init__(self, app: Any, viewer: Viewer):
        self.app = app
        self.viewer = viewer

    async def __call__(self, scope, receive, send):
        if scope["type"] != "http":
            return await self.app(scope, receive, send)
        request = Request(scope)
        send = _with_headers(send)
        host = request.headers.get("host", "").lower()
        if host not in self.viewer.hosts:
            response = _plain("Host not allowed.", 403)
        else:
            given = request.query_params.get("token") or request.headers.get(TOKEN_HEADER) or ""
            if not hmac.compare_digest(
                given.encode("utf-8", "surrogateescape"), self.viewer.token.encode()
            ):
                response = _plain("A valid token is required.", 403)
            elif request.method not in ("GET", "POST", "HEAD"):
                response = _plain("Method not allowed.", 405)
            else:
                return await self.app(scope, receive, send)
        await response(scope, receive, send)


def _plain(text: str, status: int) -> Response:
    return Response(text, status_code=status, media_type="text/plain; charset=utf-8")


def _with_headers(send):
    async def wrapped(message):
        if message["type"] == "http.response.start":
            headers = list(message.get("headers", []))
            names = {k.lower() for k, _ in headers}
            for k, v in SECURITY_HEADERS.items():
                if k.encode() not in names:
                    headers.append((k.encode(), v.encode()))
            message = {**message, "headers": headers}
        await send(message)

    return wrapped


def _clipped(value: Any) -> Any:
    """A row's value with texts past MAX_CELL cut (with "…"), in the
    detail's values too."""
    if isinstance(value, str):
        return value if len(value) <= MAX_CELL else value[:MAX_CELL] + "…"
    if isinstance(value, dict):
        return {k: _clipped(v) if isinstance(v, str) else v for k, v in value.items()}
    if isinstance(value, (list, tuple)) and len(value) > MAX_CELL:
        return list(value[:MAX_CELL])
    return value


def _index_at_time(viewer: Viewer, text: str) -> Optional[int]:
    """The first event stamped at or after the time; a time of day alone
    is taken on the day of the first event."""
    text = text.strip()
    span = viewer.time_span()
    if span is None:
        return 0
    if "T" not in text and " " not in text:
        text = span[0][:10] + "T" + text
    text = text.replace(" ", "T")
    target = histogram.ticks(text if "." in text else text + ".0")
    if target is None:
        return None

    def at(i: int) -> int:
        ev = viewer.read([i], ["timestamp"])[0]
        t = histogram.ticks(ev.get("timestamp", "")) if "unreadable" not in ev else None
        return -1 if t is None else t

    lo, hi = 0, viewer.total
    while lo < hi:  # time stamps ascend with the index in a capture
        mid = (lo + hi) // 2
        if at(mid) < target:
            lo = mid + 1
        else:
            hi = mid
    return lo


__all__ = ["Viewer", "build_app", "allowed_hosts"]
