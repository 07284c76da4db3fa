"""Captures as one Dask DataFrame, read on the workers of a Dask cluster
(needs the ``dask`` extra).

    from dask.distributed import Client
    import vantrel_reader.dask as vd

    client = Client("scheduler:8786")
    df = vd.read_captures("/shared/captures/*.pml", where='operation == "RegSetValue"',
                          fields=["timestamp", "process_name", "path", "detail"])
    df.groupby("computer").size().compute()

Each partition is one capture, or with ``partition_events`` one range of
that many events of a capture; a worker opens the capture and reads its
partition, with the filter applied in that read. So the capture paths must
be reachable, under the same names, from every worker (a shared or copied
folder). Globs are expanded where ``read_captures`` is called.
"""

from __future__ import annotations

import os
import warnings
from typing import Any, Dict, List, Optional, Sequence, Tuple, Union

from .capture import Fields, Where
from .errors import ArgumentError
from .export import require_extra
from .fleet import (
    CAPTURE_COLUMN,
    COMPUTER_COLUMN,
    CaptureError,
    arrow_schema,
    capture_info,
    checked_where,
    column_names,
    expand_captures,
    read_table,
)
from .tz import TzCode, TzLike, parse_tz

Part = Tuple[str, Optional[int], Optional[int]]


class SkippedCaptureWarning(UserWarning):
    """Some captures could not be opened and were left out."""


def _pandas(table: Any) -> Any:
    import pandas as pd
    import pyarrow as pa

    # booleans stay booleans with nulls ("virtualized" may be unknown); stack
    # traces stay lists of integers (an object column would become text)
    stack = pa.list_(pa.uint64())
    return table.to_pandas(
        types_mapper={pa.bool_(): pd.BooleanDtype(), stack: pd.ArrowDtype(stack)}.get
    )


def _read_part(part: Part, where: Any, names: List[str], tz: TzCode) -> Any:
    path, start, stop = part
    return _pandas(
        read_table(
            path, where, names[1:] or ["event_index"], tz=tz, start=start, stop=stop, threads=1
        )
    )


def _info_or_error(path: str) -> Dict[str, Any]:
    try:
        return capture_info(path)
    except (RuntimeError, OSError, ValueError) as exc:
        return {"error": str(exc) or type(exc).__name__}


def _meta(names: List[str], tz: TzCode) -> Any:
    import dask.dataframe as dd

    schema = arrow_schema(names[1:] or ["event_index"], tz, capture_columns=True)
    meta = _pandas(schema.empty_table())
    return dd.utils.clear_known_categories(meta)


def read_captures(
    paths: Union[str, "os.PathLike[str]", Sequence[Any]],
    where: Where = None,
    fields: Fields = None,
    partition_events: Optional[int] = None,
    *,
    tz: TzLike = None,
    strict: bool = False,
) -> Any:
    """Matching events of many captures as a Dask DataFrame.

    Columns: ``event_index``, the fields (the default set, a list, or
    "all"), ``capture`` (file name) and ``computer``; types as in the Arrow
    columns (categories for names, tz-aware time stamps, timedeltas,
    unsigned ids, nullable booleans). One partition per capture, or per
    ``partition_events`` events of a capture. Captures are first opened
    on the workers to learn their size; one that cannot be opened is left
    out with a SkippedCaptureWarning (``strict``: CaptureError).
    """
    require_extra("dask.dataframe", "dask")
    import dask
    import dask.dataframe as dd

    files = expand_captures(paths)
    where = checked_where(where)  # a bad filter fails here, not on the workers
    names = column_names(fields)
    offset = parse_tz(tz)
    if partition_events is not None and (
        isinstance(partition_events, bool) or int(partition_events) < 1
    ):
        raise ArgumentError("partition_events must be at least 1")

    infos = dask.compute(*[dask.delayed(_info_or_error, pure=False)(p) for p in files])
    parts: List[Part] = []
    skipped = []
    for path, info in zip(files, infos):
        if "error" in info:
            skipped.append(f"{path}: {info['error']}")
            continue
        if partition_events is None or info["events"] <= partition_events:
            parts.append((path, None, None))
        else:
            step = int(partition_events)
            parts += [
                (path, s, min(s + step, info["events"])) for s in range(0, info["events"], step)
            ]
    if skipped:
        if strict:
            raise CaptureError(skipped[0])
        warnings.warn(
            f"left out {len(skipped)} capture(s) that cannot be read: " + "; ".join(skipped),
            SkippedCaptureWarning,
            stacklevel=2,
        )
    meta = _meta(names, offset)
    if not parts:
        return dd.from_pandas(meta, npartitions=1)
    return dd.from_map(
        _read_part,
        parts,
        where=where,
        names=names,
        tz=offset,
        meta=meta,
        label="read-captures",
        enforce_metadata=False,
    )


__all__ = ["read_captures", "SkippedCaptureWarning", "CAPTURE_COLUMN", "COMPUTER_COLUMN"]
