"""Several captures as one: files of many computers read side by side, or
the consecutive files of one computer read as one sequence ("rolled").

    with vantrel_reader.CaptureSet(["captures/*.pml"], jobs=4) as cs:
        print(cs.count("computer"))
        table = cs.to_arrow('operation == "RegSetValue"', ["timestamp", "path"])

    with vantrel_reader.CaptureSet(["Logfile.PML", "Logfile-1.PML"], rolled=True) as cs:
        for ev in cs.events('operation == "TCP Connect"'):
            print(ev["capture"], ev["timestamp"], ev["path"])

Side by side, every capture is read in a process of its own (``jobs`` at a
time) and a capture that cannot be read is reported in the results, not
raised (unless ``strict``); rolled, the files must be of one computer and
events come in time order across them.
"""

from __future__ import annotations

import itertools
import os
from typing import Any, Callable, Dict, Iterator, List, Optional, Sequence, Tuple

from . import fleet
from .capture import Capture, Fields, PathLike, Where
from .rolled import CaptureSequence
from .tz import TzLike


class CaptureSet:
    """Captures named by paths and glob patterns, read as one."""

    def __init__(
        self,
        paths: Sequence[PathLike],
        tz: TzLike = None,
        *,
        rolled: bool = False,
        jobs: Optional[int] = None,
        strict: bool = False,
    ):
        if isinstance(paths, (str, bytes, os.PathLike)):
            paths = [paths]
        self.paths: List[str] = fleet.expand_captures(list(paths))
        self.tz = tz
        self.rolled = rolled
        self.jobs = jobs
        self.strict = strict
        self.results: List[fleet.CaptureResult] = []  # of the last side-by-side read
        self._sequence: Optional[CaptureSequence] = None
        if rolled:
            self._sequence = CaptureSequence(self.paths, tz)
            self.paths = self._sequence.paths

    # -- life cycle ------------------------------------------------------

    def close(self) -> None:
        if self._sequence is not None:
            self._sequence.close()

    def __enter__(self) -> "CaptureSet":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __repr__(self) -> str:
        kind = "rolled files" if self.rolled else "captures"
        return f"<CaptureSet of {len(self.paths)} {kind}>"

    def __len__(self) -> int:
        return len(self.paths)

    @property
    def sequence(self) -> CaptureSequence:
        """The rolled files as one sequence (rolled sets only)."""
        if self._sequence is None:
            raise TypeError("only a rolled CaptureSet is one sequence")
        return self._sequence

    # -- per capture -----------------------------------------------------

    def map(
        self,
        func: Callable[..., Any],
        *args: Any,
        on_result: Optional[Callable[[fleet.CaptureResult], None]] = None,
    ) -> List[fleet.CaptureResult]:
        """``func(path, *args)`` for every capture, ``jobs`` processes at a
        time; the results in the order of the paths (see
        `fleet.run_captures`)."""
        self.results = fleet.run_captures(
            func, self.paths, args=args, jobs=self.jobs, strict=self.strict, on_result=on_result
        )
        return self.results

    # -- events ----------------------------------------------------------

    def count(
        self, by: str, where: Where = None, top: Optional[int] = None, *, threads: int = 0
    ) -> List[Tuple[Any, int]]:
        """How often each value of ``by`` (a field, or "capture" or
        "computer") occurs among the matching events, most frequent first."""
        if self._sequence is not None:
            if by == fleet.COMPUTER_COLUMN:
                n = sum(n for _, n in self._sequence.count("event_class", where, threads=threads))
                return [(self._sequence.computer, n)] if n else []
            return self._sequence.count(by, where, top, threads=threads)
        pairs, self.results = fleet.count_many(
            self.paths, by, where, jobs=self.jobs, strict=self.strict, tz=self.tz
        )
        return pairs[:top] if top is not None else pairs

    def events(
        self, where: Where = None, fields: Fields = None, *, limit: Optional[int] = None
    ) -> Iterator[Dict[str, Any]]:
        """Matching events as dicts with their "capture" (file name) and
        "computer" after "event_index": rolled, in time order across the
        files; else capture by capture in the order of the paths (read in
        this process, one capture open at a time)."""
        if self._sequence is not None:
            computer = self._sequence.computer
            out: Iterator[Dict[str, Any]] = (
                dict(ev, computer=computer) for ev in self._sequence.events(where, fields)
            )
        else:
            out = self._each_events(where, fields)
        return itertools.islice(out, limit) if limit is not None else out

    def _each_events(self, where: Where, fields: Fields) -> Iterator[Dict[str, Any]]:
        for path in self.paths:
            with Capture(path, self.tz) as cap:
                tags = {
                    fleet.CAPTURE_COLUMN: fleet.capture_name(path),
                    fleet.COMPUTER_COLUMN: fleet.computer_name(cap),
                }
                for ev in cap.events(where, fields):
                    yield {"event_index": ev["event_index"], **tags, **ev}

    def to_arrow(self, where: Where = None, fields: Fields = None) -> Any:
        """Matching events as Arrow record batches with ``capture`` and
        ``computer`` columns (rolled: in time order across the files)."""
        if self._sequence is not None:
            return self._sequence.to_arrow(where, fields)
        import pyarrow as pa

        table, self.results = fleet.read_many(
            self.paths, where, fields, tz=self.tz, jobs=self.jobs, strict=self.strict
        )
        return pa.RecordBatchReader.from_batches(table.schema, table.to_batches())
