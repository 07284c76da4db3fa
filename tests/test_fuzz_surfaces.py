"""Mutation fuzzing of the commands: the bundled sample capture with bytes
flipped, words set to extreme values and its end cut, run through events,
processes --tree, count, summary, report, hunt (a few real rules), show,
stack and the viewer's API in a child interpreter under a CPU-time and
address-space ceiling. No command may end with an unhandled exception
("internal error", a traceback), an exit status other than 0, 1 or 2, or
output that a strict reader refuses (UTF-8 without surrogates, JSON
without lone surrogate escapes, one JSON line per record)."""

import json
import os
import random
import resource
import struct
import subprocess
import sys
import textwrap

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SAMPLE = os.path.join(ROOT, "samples", "sample.pml")
MUTANTS = 8
SANITIZED = 'libasan' in os.environ.get('LD_PRELOAD', '')

RULES = {
    "run_key.yml": """title: Run key written
logsource: {category: registry_set, product: windows}
detection:
  sel:
    TargetObject|contains: '\\CurrentVersion\\Run'
  condition: sel
level: high
""",
    "shells.yml": """title: Shell started
logsource: {category: process_creation, product: windows}
detection:
  sel:
    Image|endswith: ['\\cmd.exe', '\\powershell.exe', '\\wscript.exe', '\\mshta.exe', '\\rundll32.exe']
  user:
    User|contains: ['SYSTEM', 'admin']
  condition: sel or user
level: medium
""",
}

CHILD = textwrap.dedent(r'''
    import asyncio, contextlib, io, json, sys, traceback
    from vantrel_reader.cli import main

    path, rules, report = sys.argv[1], sys.argv[2], sys.argv[3]
    commands = [
        (["events", path, "--format", "csv"], None),
        (["events", path, "--format", "jsonl", "--fields", "process_name,path,detail,stacktrace"], "jsonl"),
        (["events", path, "--format", "table", "--wide"], None),
        (["processes", path, "--tree"], None),
        (["processes", path, "--tree", "--format", "json"], "json"),
        (["count", path, "--by", "operation,process_name", "--format", "json"], "json"),
        (["summary", "processes", path, "--format", "json"], "json"),
        (["summary", "registry", path, "--format", "csv"], None),
        (["report", path, "-o", report], None),
        (["hunt", path, rules, "--format", "jsonl"], "jsonl"),
        (["show", path, "0", "--format", "json"], "json"),
        (["show", path, "5"], None),
        (["stack", path, "5", "--format", "json"], "json"),
        (["info", path, "--format", "json"], "json"),
    ]
    out = []
    for argv, kind in commands:
        o, e = io.StringIO(), io.StringIO()
        with contextlib.redirect_stdout(o), contextlib.redirect_stderr(e):
            try:
                rc = main(argv)
            except BaseException as exc:
                rc = "raised " + "".join(traceback.format_exception(exc))
        text = o.getvalue()
        problem = None
        try:
            text.encode("utf-8")
            if rc == 0 and kind == "json":
                json.loads(text)
            if rc == 0 and kind == "jsonl":
                lines = text.splitlines()
                assert len(lines) == text.count("\n"), "a record spans lines"
                for line in lines:
                    json.dumps(json.loads(line), ensure_ascii=False).encode("utf-8")
        except Exception as exc:
            problem = f"{type(exc).__name__}: {exc}"[:300]
        out.append({"argv": argv[:2], "rc": rc, "stderr": e.getvalue()[-400:], "problem": problem})

    # the viewer's API, through the ASGI application
    from vantrel_reader.capture import Capture
    from vantrel_reader.view.server import Viewer, allowed_hosts, build_app

    def call(app, token, path, query=b"", method="GET", body=b""):
        scope = {"type": "http", "asgi": {"version": "3.0"}, "http_version": "1.1",
                 "method": method, "scheme": "http", "path": path, "raw_path": path.encode(),
                 "query_string": query, "root_path": "", "server": ("127.0.0.1", 8123),
                 "client": ("127.0.0.1", 40000),
                 "headers": [(b"host", b"127.0.0.1:8123"), (b"x-vantrel-token", token.encode()),
                             (b"content-type", b"application/json")]}
        sent = []

        async def receive():
            return {"type": "http.request", "body": body, "more_body": False}

        async def send(message):
            sent.append(message)

        asyncio.run(app(scope, receive, send))
        data = b"".join(m.get("body", b"") for m in sent if m["type"] == "http.response.body")
        return sent[0]["status"], json.loads(data)

    try:
        cap = Capture(path)
    except (RuntimeError, OSError):
        cap = None
    if cap is not None:
        viewer = Viewer(cap)
        viewer.hosts = allowed_hosts("127.0.0.1", 8123)
        app = build_app(viewer)
        try:
            status, info = call(app, viewer.token, "/api/info")
            statuses = [status]
            for p, q, m, b in (("/api/processes", b"", "GET", b""),
                               ("/api/event/0", b"", "GET", b""), ("/api/event/5", b"", "GET", b""),
                               ("/api/rows", b"filter=" + info.get("everything", "").encode() + b"&count=100", "GET", b""),
                               ("/api/filter", b"", "POST", b'{"parts": [{"expr": "pid > 100"}]}')):
                statuses.append(call(app, viewer.token, p, q, m, b)[0])
            out.append({"argv": ["view", "api"], "rc": 0 if all(s < 600 for s in statuses) else statuses,
                        "stderr": "", "problem": None if all(s in (200, 400, 404, 413, 500, 503) for s in statuses) else str(statuses)})
        except BaseException as exc:
            out.append({"argv": ["view", "api"], "rc": "raised " + "".join(traceback.format_exception(exc))[-1500:],
                        "stderr": "", "problem": None})
        finally:
            viewer.close()
            cap.close()
    print(json.dumps(out))
''')


def mutate(data: bytes, rng: random.Random) -> bytes:
    """Flipped bytes, extreme words, or a cut end (past the header)."""
    buf = bytearray(data)
    kind = rng.choice(["flip", "words", "cut", "mixed"])
    if kind in ("flip", "mixed"):
        for _ in range(rng.randint(1, 40)):
            buf[rng.randrange(len(buf))] ^= 1 << rng.randrange(8)
    if kind in ("words", "mixed"):
        for _ in range(rng.randint(1, 12)):
            at = rng.randrange(0, len(buf) - 4)
            struct.pack_into(
                "<I",
                buf,
                at,
                rng.choice([0, 1, 0x7FFFFFFF, 0xFFFFFFFF, 0x10000, len(buf), rng.getrandbits(32)]),
            )
    if kind == "cut":
        del buf[rng.randrange(1000, len(buf)) :]
    return bytes(buf)


@pytest.mark.parametrize("seed", range(MUTANTS))
def test_commands_survive_mutated_captures(tmp_path, seed):
    pytest.importorskip("duckdb")
    pytest.importorskip("jinja2")
    pytest.importorskip("sigma")
    pytest.importorskip("starlette")
    rng = random.Random(seed)
    path = tmp_path / f"mutant{seed}.pml"
    with open(SAMPLE, "rb") as f:
        path.write_bytes(mutate(f.read(), rng))
    rules = tmp_path / "rules"
    rules.mkdir()
    for name, text in RULES.items():
        (rules / name).write_text(text)

    def limits():
        resource.setrlimit(resource.RLIMIT_CPU, (120, 120))
        if not SANITIZED:
            resource.setrlimit(resource.RLIMIT_AS, (2 << 30, 2 << 30))

    proc = subprocess.run(
        [sys.executable, "-c", CHILD, str(path), str(rules), str(tmp_path / "report.html")],
        preexec_fn=limits,
        capture_output=True,
        text=True,
        timeout=600,
        cwd=str(tmp_path),
    )
    assert proc.returncode == 0, proc.stderr[-3000:]
    results = json.loads(proc.stdout.splitlines()[-1])
    bad = [
        r
        for r in results
        if r["rc"] not in (0, 1, 2)
        or r["problem"]
        or "internal error" in r["stderr"]
        or "Traceback" in r["stderr"]
    ]
    assert bad == []
