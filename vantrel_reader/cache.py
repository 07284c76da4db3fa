"""A cache of work done per input file, kept in the user's cache folder
($XDG_CACHE_HOME/vantrel_reader, else ~/.cache/vantrel_reader).

One cache file holds, for each input file (by absolute path), the file's
size, modification time and content digest and a JSON value computed
from it. The cache file is JSON, never code: it is read only when it is a
regular file owned by the user in a folder owned by the user that no one
else may write, and only when its own digest checks out; anything else is
ignored and written anew. It is written to a temporary file and renamed
into place, so two runs at once each see a whole file (the last one's).
"""

from __future__ import annotations

import contextlib
import hashlib
import json
import os
import stat
import tempfile
from typing import Any, Dict, Optional, Tuple

FOLDER_NAME = "vantrel_reader"
# A cache file larger than this is not read (it is rebuilt).
MAX_CACHE_FILE = 512 << 20
FORMAT = 1


def cache_folder() -> str:
    """$XDG_CACHE_HOME/vantrel_reader, or ~/.cache/vantrel_reader when that
    variable is unset or not an absolute path."""
    base = os.environ.get("XDG_CACHE_HOME", "")
    if not os.path.isabs(base):
        base = os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(base, FOLDER_NAME)


def _private(st: os.stat_result) -> bool:
    """Owned by this user and writable by no one else."""
    return st.st_uid == os.getuid() and not st.st_mode & (stat.S_IWGRP | stat.S_IWOTH)


def file_stamp(path: str, content: bytes) -> Dict[str, Any]:
    """What an input file is recognised by: size, modification time and
    the digest of the content read."""
    st = os.stat(path)
    return {
        "size": st.st_size,
        "mtime_ns": st.st_mtime_ns,
        "sha256": hashlib.sha256(content).hexdigest(),
    }


class FileCache:
    """Values per input file under one `key` (the versions and anything
    else the values depend on): `get`, `put`, then `save`."""

    def __init__(self, name: str, key: str, folder: Optional[str] = None):
        self.folder = folder or cache_folder()
        digest = hashlib.sha256(key.encode("utf-8", "surrogatepass")).hexdigest()[:24]
        self.path = os.path.join(self.folder, f"{name}-{digest}.json")
        self.key = key
        self._old: Dict[str, Any] = self._load()
        self._new: Dict[str, Any] = {}

    def _load(self) -> Dict[str, Any]:
        try:
            if not _private(os.stat(self.folder)):
                return {}
            fd = os.open(self.path, os.O_RDONLY | getattr(os, "O_NOFOLLOW", 0))
        except OSError:
            return {}
        try:
            with os.fdopen(fd, "rb") as f:
                st = os.fstat(f.fileno())
                if not stat.S_ISREG(st.st_mode) or not _private(st) or st.st_size > MAX_CACHE_FILE:
                    return {}
                data = f.read(MAX_CACHE_FILE + 1)
            digest, _, body = data.partition(b"\n")
            if hashlib.sha256(body).hexdigest().encode() != digest:
                return {}
            doc = json.loads(body)
            if (
                not isinstance(doc, dict)
                or doc.get("format") != FORMAT
                or doc.get("key") != self.key
                or not isinstance(doc.get("entries"), dict)
            ):
                return {}
            return doc["entries"]
        except (OSError, ValueError, RecursionError):
            return {}

    def get(self, path: str, stamp: Dict[str, Any]) -> Tuple[bool, Any]:
        """(True, value) when the file was seen as it is now."""
        entry = self._old.get(os.path.abspath(path))
        if isinstance(entry, dict) and entry.get("stamp") == stamp and "value" in entry:
            self._new[os.path.abspath(path)] = entry
            return True, entry["value"]
        return False, None

    def put(self, path: str, stamp: Dict[str, Any], value: Any) -> None:
        self._new[os.path.abspath(path)] = {"stamp": stamp, "value": value}

    def save(self) -> None:
        """Write the entries of this run, and those earlier ones whose file
        is unchanged in size and time; a failure leaves the cache as it was
        (it is only a cache)."""
        entries = dict(self._new)
        for path, entry in self._old.items():
            if path in entries or not isinstance(entry, dict):
                continue
            try:
                st = os.stat(path)
            except OSError:
                continue
            s = entry.get("stamp") or {}
            if s.get("size") == st.st_size and s.get("mtime_ns") == st.st_mtime_ns:
                entries[path] = entry
        if entries == self._old:
            return
        try:
            body = json.dumps(
                {"format": FORMAT, "key": self.key, "entries": entries}, separators=(",", ":")
            ).encode("utf-8", "surrogatepass")
        except (TypeError, ValueError, RecursionError):
            return
        data = hashlib.sha256(body).hexdigest().encode() + b"\n" + body
        tmp = None
        try:
            os.makedirs(self.folder, mode=0o700, exist_ok=True)
            if not _private(os.stat(self.folder)):
                return
            fd, tmp = tempfile.mkstemp(prefix=".rules-", suffix=".part", dir=self.folder)
            with os.fdopen(fd, "wb") as f:
                f.write(data)
            os.replace(tmp, self.path)
            tmp = None
        except OSError:
            pass
        finally:
            if tmp is not None:
                with contextlib.suppress(OSError):
                    os.unlink(tmp)
