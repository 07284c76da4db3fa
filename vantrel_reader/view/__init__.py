"""`vantrel-reader view CAPTURE`: browse a capture in a local web page.

The server and its page live in `server.py` and `static/`; they need the
``view`` extra (Starlette and uvicorn), imported only when the command runs.
"""

from __future__ import annotations

import ipaddress
import socket
import threading
import webbrowser
from typing import Callable, Optional, Sequence

from ..errors import ArgumentError, cannot_open

DEFAULT_HOST = "127.0.0.1"
REMOTE_WARNING = (
    "other machines can reach the viewer; the token and every capture text "
    "travel unencrypted over plain HTTP"
)


def is_loopback(host: str) -> bool:
    """True for localhost and the loopback addresses (127.0.0.0/8, ::1)."""
    if host.lower() == "localhost":
        return True
    try:
        return ipaddress.ip_address(host.strip("[]")).is_loopback
    except ValueError:
        return False


def bind(host: str, port: int) -> socket.socket:
    """A listening socket on host:port (port 0: any free one)."""
    if not 0 <= port <= 65535:
        raise ArgumentError("--port must be between 0 and 65535")
    info = socket.getaddrinfo(host, port, type=socket.SOCK_STREAM)
    family, kind, proto, _, address = info[0]
    sock = socket.socket(family, kind, proto)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(address)
    sock.listen(128)
    sock.set_inheritable(True)
    return sock


def url_of(sock: socket.socket, token: str) -> str:
    host, port = sock.getsockname()[:2]
    shown = {"0.0.0.0": "127.0.0.1", "::": "::1"}.get(host, host)  # every address: this one too
    shown = f"[{shown}]" if ":" in shown else shown
    return f"http://{shown}:{port}/?token={token}"


def serve(
    capture_path: str,
    tz: int = 0,
    host: str = DEFAULT_HOST,
    port: int = 0,
    open_browser: bool = True,
    threads: int = 0,
    announce: Optional[Callable[[str], None]] = None,
    symbols: Optional[Sequence[str]] = None,
) -> None:
    """Open the capture and serve the viewer until interrupted."""
    try:
        import uvicorn

        from .server import Viewer, allowed_hosts, build_app
    except ImportError as exc:
        raise ImportError(
            f"the viewer needs the 'view' extra (pip install 'vantrel-reader[view]'): {exc}"
        ) from exc
    from ..capture import Capture
    from ..symbols import check_folders

    check_folders(symbols)
    try:
        cap = Capture(capture_path, tz=tz, symbols=symbols)
    except (RuntimeError, OSError) as exc:
        raise RuntimeError(cannot_open(capture_path, exc)) from exc
    try:
        sock = bind(host, port)
        viewer = Viewer(cap, threads=threads)
        viewer.warm()
        bound_host, bound_port = sock.getsockname()[:2]
        viewer.hosts = allowed_hosts(bound_host, bound_port)
        url = url_of(sock, viewer.token)
        if announce is not None:
            announce(url)
        if open_browser:
            threading.Timer(0.3, webbrowser.open, (url,)).start()
        # SIGTERM or Ctrl+C: open requests get two seconds, then the server
        # stops; work still running on the viewer's daemon threads is left
        config = uvicorn.Config(
            build_app(viewer),
            log_level="warning",
            lifespan="off",
            access_log=False,
            timeout_graceful_shutdown=2,
        )
        try:
            uvicorn.Server(config).run(sockets=[sock])
        finally:
            viewer.close()
            sock.close()
    finally:
        cap.close()
