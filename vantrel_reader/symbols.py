"""Function names for stack frames from offline symbol files.

A symbol folder is either a symbol store in the two-tier layout

    ntdll.dll/<TIMESTAMP><SIZEOFIMAGE>/ntdll.dll      the binary
    ntdll.pdb/<GUID><AGE>/ntdll.pdb                   its PDB

or a plain folder of binaries and PDB files. The module's file name, image
size and (where the capture has one) link time stamp select the binary; the
debug directory of the binary names its PDB and the build (GUID and age)
the PDB must carry. A binary or PDB that does not match is refused, and
`report` says why. Without a matching PDB the binary's exports name what
they can.

Files are read by a child process (`_symbol_worker`) under an address-space
ceiling and a time limit per file, once per module; its lookup tables are
kept for the session, within a byte budget. Nothing here runs on the
threads that scan the capture. Folders are listed when a module is first
looked up, not when the capture is opened.

    with vantrel_reader.open("trace.pml", symbols=["/srv/symbols"]) as cap:
        for frame in cap.stack(8):
            print(frame, frame.source)
"""

from __future__ import annotations

import collections
import importlib.util
import json
import os
import select
import shutil
import subprocess
import sys
import tempfile
import weakref
from typing import Any, Dict, List, Mapping, Optional, Sequence, Tuple

from .errors import ArgumentError
from .processes import module_name

ENV_VAR = "VANTREL_SYMBOLS"
# The child that reads symbol files may use this much address space...
WORKER_MEMORY_BYTES = 2 << 30
# ... and this long for one file.
FILE_SECONDS = 60.0
# Lookup tables kept in this process at once (the rest are read again from
# the session's temporary folder when needed).
CACHE_BYTES = 512 << 20


def env_folders() -> List[str]:
    """The folders of VANTREL_SYMBOLS (separated by os.pathsep)."""
    return [f for f in os.environ.get(ENV_VAR, "").split(os.pathsep) if f.strip()]


def short_name(name: str) -> str:
    """A function name without its parameter list: "f(int, char*)" -> "f"."""
    if not name.endswith(")") or name.endswith("operator()"):
        return name
    depth = 0
    for i in range(len(name) - 1, -1, -1):
        c = name[i]
        if c == ")":
            depth += 1
        elif c == "(":
            depth -= 1
            if depth == 0:
                return name[:i] if i else name
    return name


class SymbolFolderError(FileNotFoundError, ArgumentError):
    """A symbols folder that does not exist."""


class _Module:
    """What was found for one module (by name, size and time stamp)."""

    def __init__(self, name: str, size: int, timestamp: int):
        self.name = name
        self.size = size
        self.timestamp = timestamp
        self.binary: Optional[str] = None
        self.pdb: Optional[str] = None
        self.table: Optional[str] = None  # the lookup table's file
        self.kind = ""  # "PDB" or "exports"
        self.refused: List[Tuple[str, str]] = []
        self.notes: List[str] = []
        self.names: Dict[int, Optional[Dict[str, Any]]] = {}


class SymbolStore:
    """Symbol folders and what they gave for each module asked about."""

    def __init__(self, folders: Sequence[Any]):
        paths = []
        for folder in folders:
            path = os.fsdecode(folder)
            if not os.path.isdir(path):
                raise SymbolFolderError(f"symbols folder not found: {path}")
            paths.append(path)
        if not paths:
            raise ArgumentError("no symbol folders given")
        for package in ("symbolic", "pefile"):
            if importlib.util.find_spec(package) is None:
                raise ImportError(
                    f"symbol folders need the optional package {package!r}: "
                    "pip install 'vantrel-reader[symbols]'"
                )
        self.folders = paths
        self._listings: Dict[str, Dict[str, str]] = {}
        self._modules: Dict[Tuple[str, int, int], _Module] = {}
        self._by_path: Dict[Tuple[str, int, int], _Module] = {}
        self._loaded: "collections.OrderedDict[str, Tuple[Any, int]]" = collections.OrderedDict()
        self._loaded_bytes = 0
        self._worker: Optional[subprocess.Popen] = None
        self._asked = 0
        self._tmp: Optional[str] = None
        self._finalizer: Optional[weakref.finalize] = None

    @classmethod
    def from_folders(cls, folders: Optional[Sequence[Any]]) -> Optional["SymbolStore"]:
        """The store of these folders and those of VANTREL_SYMBOLS; None
        when there are none."""
        if isinstance(folders, (str, bytes, os.PathLike)):
            folders = [folders]
        every = list(folders or []) + env_folders()
        return cls(every) if every else None

    # -- life cycle ----------------------------------------------------------------

    def close(self) -> None:
        """Stop the reading child and remove the session's lookup tables."""
        self._loaded.clear()
        self._loaded_bytes = 0
        if self._finalizer is not None:
            self._finalizer()
            self._finalizer = None
        self._worker = None
        self._tmp = None

    def _session(self) -> str:
        if self._tmp is None:
            self._tmp = tempfile.mkdtemp(prefix="vantrel-symbols-")
            self._finalizer = weakref.finalize(self, _clean_up, self._tmp, [None])
        return self._tmp

    # -- lookups -------------------------------------------------------------------

    def lookup(self, module: Mapping[str, Any], offset: int) -> Optional[Dict[str, Any]]:
        """The Frame fields (function, function_offset, source_file, line,
        inlined) for an offset in a module, or None when no symbols name it."""
        entry = self.module(module)
        if entry.table is None:
            return None
        if offset in entry.names:
            return entry.names[offset]
        found = self._name(entry, offset)
        if len(entry.names) < 1_000_000:
            entry.names[offset] = found
        return found

    def module(self, module: Mapping[str, Any]) -> _Module:
        """What the folders hold for a module of the capture (looked for
        once per name, size and time stamp)."""
        path_key = (module["path"], module["size"], module.get("timestamp") or 0)
        entry = self._by_path.get(path_key)
        if entry is None:
            name = module_name(module["path"])
            key = (name.casefold(), int(module["size"]), int(module.get("timestamp") or 0))
            entry = self._modules.get(key)
            if entry is None:
                entry = self._modules[key] = _Module(name, key[1], key[2])
                if name:
                    self._find(entry)
            if len(self._by_path) < 100_000:
                self._by_path[path_key] = entry
        return entry

    def _name(self, entry: _Module, offset: int) -> Optional[Dict[str, Any]]:
        from .processes import InlineFrame

        table = self._table(entry)
        if table is None or offset >= 1 << 64:
            return None
        try:
            places = table.lookup(offset)
        except Exception:  # a table the library cannot search names nothing
            return None
        if not places:
            return None
        outer = places[-1]
        if not outer.symbol:
            return None
        start = outer.sym_addr if outer.sym_addr <= offset else offset
        inlined = tuple(
            InlineFrame(short_name(p.symbol or "?"), p.full_path or None, p.line or None)
            for p in places[:-1]
        )
        return {
            "function": short_name(outer.symbol),
            "function_offset": offset - start,
            "source_file": outer.full_path or None,
            "line": outer.line or None,
            "inlined": inlined,
        }

    def _table(self, entry: _Module) -> Any:
        path = entry.table
        if path is None:
            return None
        if path in self._loaded:
            self._loaded.move_to_end(path)
            return self._loaded[path][0]
        import symbolic

        try:
            size = os.path.getsize(path)
            table = symbolic.SymCache.open(path)  # type: ignore[attr-defined]
        except Exception as exc:
            entry.notes.append(f"lookup table unreadable: {exc}")
            entry.table = None
            return None
        self._loaded[path] = (table, size)
        self._loaded_bytes += size
        while self._loaded_bytes > CACHE_BYTES and len(self._loaded) > 1:
            _, (_, dropped) = self._loaded.popitem(last=False)
            self._loaded_bytes -= dropped
        return table

    # -- finding files ---------------------------------------------------------------

    def _entry(self, folder: str, name: str) -> Optional[str]:
        """The entry of `folder` called `name`, letter case ignored."""
        listing = self._listings.get(folder)
        if listing is None:
            listing = {}
            try:
                with os.scandir(folder) as it:
                    for e in it:
                        listing.setdefault(e.name.casefold(), e.name)
            except OSError:
                pass
            self._listings[folder] = listing
        real = listing.get(name.casefold())
        return os.path.join(folder, real) if real else None

    def _candidates(self, name: str, build: Optional[str]) -> Tuple[List[str], List[str]]:
        """Files called `name` in the folders: in a store under the build's
        key, or plain. Also the store's entries for other builds."""
        found: List[str] = []
        others: List[str] = []
        for folder in self.folders:
            top = self._entry(folder, name)
            if top is None:
                continue
            if os.path.isfile(top):
                found.append(top)
                continue
            keyed = self._entry(top, build) if build else None
            path = self._entry(keyed, name) if keyed else None
            if path and os.path.isfile(path):
                found.append(path)
            others.extend(
                os.path.join(top, d)
                for d in sorted(self._listing(top))
                if not build or d.casefold() != build.casefold()
            )
        return found, others

    def _listing(self, folder: str) -> List[str]:
        self._entry(folder, "")
        return list(self._listings[folder].values())

    def _find(self, entry: _Module) -> None:
        build = f"{entry.timestamp:08X}{entry.size:x}" if entry.timestamp else None
        binaries, others = self._candidates(entry.name, build)
        for other in others[:5]:
            entry.refused.append(
                (
                    other,
                    "store entry of another build"
                    + ("" if build else " (the capture has no time stamp)"),
                )
            )
        if not build:  # without the time stamp every entry of the size may do
            for other in others:
                for d in self._listing(other):
                    if d.casefold() == entry.name.casefold():
                        binaries.append(os.path.join(other, d))
        for path in binaries:
            info = self._ask("pe", path)
            if "error" in info:
                entry.refused.append((path, info["error"]))
                continue
            if info["size"] != entry.size:
                entry.refused.append(
                    (path, f"image size 0x{info['size']:x}, the module has 0x{entry.size:x}")
                )
                continue
            if entry.timestamp and info["timestamp"] != entry.timestamp:
                entry.refused.append(
                    (
                        path,
                        f"time stamp 0x{info['timestamp']:08x}, "
                        f"the module has 0x{entry.timestamp:08x}",
                    )
                )
                continue
            entry.binary, entry.table, entry.kind = path, info["out"], "exports"
            if info.get("debug_error"):
                entry.notes.append(info["debug_error"])
            if info.get("pdb_name") and info.get("debug_id"):
                self._find_pdb(entry, info["pdb_name"], info["debug_id"])
            return

    def _find_pdb(self, entry: _Module, pdb_name: str, debug_id: str) -> None:
        guid, _, age = debug_id.rpartition("-")
        build = guid.replace("-", "").upper() + age.upper()
        pdbs, others = self._candidates(pdb_name, build)
        for other in others[:5]:
            entry.refused.append((other, "store entry of another build"))
        for path in pdbs:
            info = self._ask("pdb", path)
            if "error" in info:
                entry.refused.append((path, info["error"]))
            elif info["debug_id"] != debug_id:
                entry.refused.append(
                    (
                        path,
                        f"another build of {pdb_name} (debug id "
                        f"{info['debug_id']}, the binary wants {debug_id})",
                    )
                )
            else:
                entry.pdb, entry.table, entry.kind = path, info["out"], "PDB"
                return
        if not pdbs:
            entry.notes.append(f"{pdb_name} ({build}) not found")

    # -- the reading child ---------------------------------------------------------

    def _ask(self, op: str, path: str) -> Dict[str, Any]:
        tmp = self._session()
        self._asked += 1
        out = os.path.join(tmp, f"{self._asked}.symcache")
        worker = self._worker
        if worker is None or worker.poll() is not None:
            script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "_symbol_worker.py")
            worker = self._worker = subprocess.Popen(
                [sys.executable, "-P", script, str(WORKER_MEMORY_BYTES)],
                stdin=subprocess.PIPE,
                stdout=subprocess.PIPE,
                stderr=subprocess.DEVNULL,
                text=True,
                encoding="utf-8",
            )
            if self._finalizer is not None:
                self._finalizer.detach()
            self._finalizer = weakref.finalize(self, _clean_up, tmp, [worker])
        stdin, stdout = worker.stdin, worker.stdout
        assert stdin is not None and stdout is not None
        line: Optional[str]
        try:
            stdin.write(json.dumps({"op": op, "path": path, "out": out}) + "\n")
            stdin.flush()
            ready, _, _ = select.select([stdout], [], [], FILE_SECONDS)
            line = stdout.readline() if ready else None
        except (OSError, ValueError):
            line = ""
        if line is None:
            _stop(worker)
            return {"error": f"reading it took longer than {FILE_SECONDS:g} s"}
        if not line:
            _stop(worker)
            return {
                "error": f"reading it ended the symbol reader (exit status {worker.returncode})"
            }
        info = json.loads(line)
        if "error" not in info:
            info["out"] = out
        return info

    # -- the report ------------------------------------------------------------------

    def report(self) -> List[Dict[str, Any]]:
        """For each module looked up: what was found, what was used, and why
        anything was refused."""
        rows = []
        for entry in self._modules.values():
            rows.append(
                {
                    "module": entry.name,
                    "size": entry.size,
                    "timestamp": entry.timestamp,
                    "binary": entry.binary,
                    "pdb": entry.pdb,
                    "names_from": entry.kind or None,
                    "refused": [{"path": p, "reason": r} for p, r in entry.refused],
                    "notes": list(entry.notes),
                }
            )
        return rows

    def report_lines(self) -> List[str]:
        lines = []
        for row in self.report():
            head = f"{row['module']} (size 0x{row['size']:x}"
            if row["timestamp"]:
                head += f", time stamp 0x{row['timestamp']:08x}"
            head += "): "
            if row["pdb"]:
                head += f"names from {row['pdb']} (binary {row['binary']})"
            elif row["binary"]:
                head += f"names from the exports of {row['binary']}"
            else:
                head += "no matching binary, frames without names"
            lines.append(head)
            for r in row["refused"]:
                lines.append(f"  refused {r['path']}: {r['reason']}")
            for note in row["notes"]:
                lines.append(f"  {note}")
        if not lines:
            lines.append("no frame needed symbols")
        return lines


def _stop(worker: subprocess.Popen) -> None:
    try:
        worker.kill()
    except OSError:
        pass
    worker.wait()


def _clean_up(tmp: str, workers: List[Optional[subprocess.Popen]]) -> None:
    for worker in workers:
        if worker is not None and worker.poll() is None:
            try:
                if worker.stdin is not None:
                    worker.stdin.close()
            except OSError:
                pass
            try:
                worker.wait(timeout=2)
            except subprocess.TimeoutExpired:
                _stop(worker)
    shutil.rmtree(tmp, ignore_errors=True)


# -- command line ----------------------------------------------------------------

SYMBOLS_HELP = (
    "a folder of symbol files (a symbol store or plain binaries and PDB files) "
    "that names the functions of stack frames; repeatable; the folders of "
    f"{ENV_VAR} are added"
)


def add_options(p: Any) -> None:
    """--symbols FOLDER (repeatable) and --symbols-report."""
    p.add_argument("--symbols", action="append", metavar="FOLDER", help=SYMBOLS_HELP)
    p.add_argument(
        "--symbols-report",
        action="store_true",
        help="tell on stderr, per module, which symbol files were used and why others were refused",
    )


def check_folders(folders: Optional[Sequence[str]]) -> None:
    """A missing folder of --symbols or VANTREL_SYMBOLS fails with its name
    before anything is read."""
    for folder in list(folders or []) + env_folders():
        if not os.path.isdir(folder):
            raise SymbolFolderError(f"symbols folder not found: {folder}")


def write_report(cap: Any, args: Any, out: Any = None) -> None:
    """The --symbols-report of a capture, on stderr."""
    if not getattr(args, "symbols_report", False):
        return
    out = out or sys.stderr
    store = cap.symbols
    if store is None:
        out.write(f"symbols: none given (--symbols FOLDER or {ENV_VAR})\n")
        return
    out.write("symbols:\n")
    from .text import printable

    for line in store.report_lines():
        out.write("  " + printable(line) + "\n")
