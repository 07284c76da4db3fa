"""Compact, comparable forms of large listings: long texts become [length,
sha1] and runs of equal rows are counted, so a listing of a million
processes can cross a pipe and be compared with what the format defines."""

import hashlib

_memo = {}


def short(v):
    """A long text as [length, sha1]; the same object is hashed once."""
    if isinstance(v, str) and len(v) > 64:
        key = id(v)
        if key not in _memo or _memo[key][0] is not v:
            _memo[key] = (v, [len(v), hashlib.sha1(v.encode('utf-8', 'surrogatepass')).hexdigest()])
        return _memo[key][1]
    return v


def rows(items):
    """Run-length encoded list of summarised dicts: [[count, row], ...]."""
    out = []
    for item in items:
        row = {k: short(v) for k, v in item.items()}
        if out and out[-1][1] == row:
            out[-1][0] += 1
        else:
            out.append([1, row])
    return out
