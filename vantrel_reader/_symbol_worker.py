"""The child process that reads symbol files.

Binaries and PDB files come from machines under investigation, so they are
read here, in a process of their own under an address-space ceiling, and
never in the reader's process: a file that makes the readers loop, fail or
grow ends this child, and the parent reports that file and goes on. The
parent sends one JSON request per line on stdin and reads one JSON answer
per line on stdout:

    {"op": "pe", "path": ..., "out": ...}   the image's link time stamp, size
        of image, PDB name and debug id (from its debug directory), and the
        lookup table of its exports written to "out"
    {"op": "pdb", "path": ..., "out": ...}  the PDB's debug id, and the lookup
        table of its functions, lines and inline frames written to "out"

An answer carries "error" (text) when the file cannot be used.
"""

from __future__ import annotations

import json
import os
import resource
import sys
from typing import Any, Dict

# Files larger than this are not read at all.
MAX_FILE_BYTES = 1 << 30


def _debug_id(obj: Any) -> str:
    return str(obj.debug_id or "").lower()


def _one_object(symbolic: Any, path: str, kind: str) -> Any:
    archive = symbolic.Archive.open(path)
    for obj in archive.iter_objects():
        if obj.file_format == kind:
            return obj
    raise ValueError(f"not a {kind.upper()} file")


def _write_cache(obj: Any, out: str) -> None:
    cache = obj.make_symcache()
    tmp = out + ".part"
    with open(tmp, "wb") as f:
        cache.dump_into(f)
    os.replace(tmp, out)


def pe_info(path: str, out: str) -> Dict[str, Any]:
    import pefile
    import symbolic

    pe = pefile.PE(path, fast_load=True)
    try:
        answer: Dict[str, Any] = {
            "timestamp": pe.FILE_HEADER.TimeDateStamp,
            "size": pe.OPTIONAL_HEADER.SizeOfImage,
            "pdb_name": None,
            "debug_id": None,
        }
        try:
            pe.parse_data_directories(
                directories=[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_DEBUG"]]
            )
        except pefile.PEFormatError as exc:
            answer["debug_error"] = f"damaged debug directory: {exc}"
        for entry in getattr(pe, "DIRECTORY_ENTRY_DEBUG", ()):
            record = entry.entry
            name = getattr(record, "PdbFileName", None)
            if name:
                name = name.split(b"\0", 1)[0].decode("utf-8", "replace")
                answer["pdb_name"] = name.replace("/", "\\").rsplit("\\", 1)[-1]
                break
        if answer["pdb_name"] is None and "debug_error" not in answer:
            answer["debug_error"] = "no PDB named in the debug directory"
    finally:
        pe.close()
    obj = _one_object(symbolic, path, "pe")
    answer["debug_id"] = _debug_id(obj) or None
    _write_cache(obj, out)
    return answer


def pdb_info(path: str, out: str) -> Dict[str, Any]:
    import symbolic

    obj = _one_object(symbolic, path, "pdb")
    _write_cache(obj, out)
    return {"debug_id": _debug_id(obj)}


def answer(request: Dict[str, Any]) -> Dict[str, Any]:
    path = request["path"]
    try:
        if os.path.getsize(path) > MAX_FILE_BYTES:
            return {"error": f"larger than {MAX_FILE_BYTES >> 20} MiB"}
        if request["op"] == "pe":
            return pe_info(path, request["out"])
        return pdb_info(path, request["out"])
    except MemoryError:
        return {"error": "needs more memory than symbol loading may use"}
    except Exception as exc:  # any failure of the readers is this file's problem
        text = str(exc).strip().splitlines()
        return {"error": f"cannot be read: {text[0] if text else type(exc).__name__}"}


def main() -> None:
    limit = int(sys.argv[1]) if len(sys.argv) > 1 else 0
    if limit:
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    for line in sys.stdin:
        reply = answer(json.loads(line))
        sys.stdout.write(json.dumps(reply) + "\n")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
