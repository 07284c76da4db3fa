"""Stack frames named from offline symbols: real Windows binaries and PDB
files built at test time with the cross toolchain, captures whose modules
carry those binaries' names, sizes and time stamps, and every resolved name
and offset checked against the linker's map file."""

import json
import os
import shutil
import subprocess
import sys

import pytest

import vantrel_reader
from vantrel_reader.symbols import ENV_VAR

import symbol_binaries as sb
from pml_writer import EC_REGISTRY, Module, PmlWriter

pytestmark = pytest.mark.skipif(
    not sb.toolchain_present(), reason="clang-14 / lld-link-14 not installed"
)

pytest.importorskip("symbolic")
pytest.importorskip("pefile")

USER_BASE = 0x7FFB00000000
KERNEL_BASE = 0xFFFFF80400000000
APP_BASE = 0x7FF600000000
NOWHERE = 0x1234
REG_SET_VALUE = 4


@pytest.fixture(scope="session")
def builds(tmp_path_factory):
    root = tmp_path_factory.mktemp("symbuilds")
    a = sb.build(str(root / "a"), variant=1, timestamp=0x5F000001)
    b = sb.build(str(root / "b"), variant=2, timestamp=0x5F000001)
    assert a.guid_age != b.guid_age
    return root, a, b


def _capture(path, built, kernel_built=None, user_timestamp=None):
    """System (PID 4) with vrdrv.sys in the kernel; app.exe with payload.dll.
    Event 0's stack: vrdrv.sys!vr_write_key+4, payload.dll!vr_write_key+4,
    payload.dll!vr_scramble+4, payload.dll!vr_send+6, app.exe+0x100, and an
    address in no module."""
    f = built.functions
    kb = kernel_built or built
    w = PmlWriter()
    w.add_process(
        process_id=4,
        process_name="System",
        image_path="System",
        modules=[
            Module(
                KERNEL_BASE,
                kb.size,
                "C:\\Windows\\system32\\drivers\\vrdrv.sys",
                timestamp=kb.timestamp,
            )
        ],
    )
    app = w.add_process(
        process_id=1000,
        process_name="app.exe",
        image_path="C:\\app\\app.exe",
        modules=[
            Module(APP_BASE, 0x10000, "C:\\app\\app.exe"),
            Module(
                USER_BASE,
                built.size,
                "C:\\app\\payload.dll",
                timestamp=built.timestamp if user_timestamp is None else user_timestamp,
            ),
        ],
    )
    stack = [
        KERNEL_BASE + kb.functions["vr_write_key"][0] + 4,
        USER_BASE + f["vr_write_key"][0] + 4,
        USER_BASE + f["vr_scramble"][0] + 4,
        USER_BASE + f["vr_send"][0] + 6,
        APP_BASE + 0x100,
        NOWHERE,
    ]
    w.add_event(app, EC_REGISTRY, REG_SET_VALUE, stack=stack)
    # every byte of the first half of vr_write_key (the map's length holds the
    # alignment padding after the code too), for the inline frames
    start, length = f["vr_write_key"]
    w.add_event(
        app, EC_REGISTRY, REG_SET_VALUE, stack=[USER_BASE + start + k for k in range(length // 2)]
    )
    return w.write(path)


@pytest.fixture(scope="session")
def store(builds, tmp_path_factory):
    root, a, _ = builds
    s = str(tmp_path_factory.mktemp("store"))
    sb.store(s, a)
    sb.store(s, a, dll_name="vrdrv.sys", pdb=False)  # same PDB
    return s


@pytest.fixture(scope="session")
def capture_a(builds, tmp_path_factory):
    _, a, _ = builds
    return _capture(str(tmp_path_factory.mktemp("cap") / "a.pml"), a)


@pytest.fixture(autouse=True)
def no_env(monkeypatch):
    monkeypatch.delenv(ENV_VAR, raising=False)


def expected_frames(built):
    """Frame texts of event 0 from the map file."""
    return [
        "vrdrv.sys!vr_write_key+0x4",
        "payload.dll!vr_write_key+0x4",
        "payload.dll!vr_scramble+0x4",
        "payload.dll!vr_send+0x6",
        "app.exe+0x100",
        f"0x{NOWHERE:x}",
    ]


def test_store_names_user_and_kernel_frames(builds, store, capture_a):
    _, a, _ = builds
    assert a.statics == {"vr_scramble"}  # the map lists it as static
    with vantrel_reader.open(capture_a, symbols=[store]) as cap:
        frames = cap.stack(0)
        assert [str(fr) for fr in frames] == expected_frames(a)
        for fr in frames[:4]:
            assert fr.source_file and fr.source_file.endswith("payload.c")
            assert fr.line
        report = cap.symbols.report()
    used = {r["module"]: r for r in report}
    assert used["payload.dll"]["names_from"] == "PDB"
    assert used["vrdrv.sys"]["names_from"] == "PDB"


def test_source_lines_and_inline_frames(builds, store, capture_a):
    _, a, _ = builds
    source = open(os.path.join(os.path.dirname(a.dll), "payload.c")).read().splitlines()
    start, length = a.functions["vr_write_key"]
    with vantrel_reader.open(capture_a, symbols=[store]) as cap:
        frames = cap.stack(1)
    assert len(frames) == length // 2
    assert all(
        fr.function == "vr_write_key" and fr.function_offset == k for k, fr in enumerate(frames)
    )
    inl = [fr for fr in frames if fr.inlined]
    assert inl, "the inlined vr_mix shows in some frame"
    assert {i.function for fr in inl for i in fr.inlined} == {"vr_mix"}
    body = [
        n + 1
        for n, text in enumerate(source)
        if "v = v * b" in text or "return v ^ b" in text or "volatile int v" in text
    ]
    assert all(i.line in body for fr in inl for i in fr.inlined)
    # the outer frame's line lies in vr_write_key's body
    first = next(n + 1 for n, t in enumerate(source) if "int vr_write_key" in t)
    assert all(first <= fr.line <= first + 5 for fr in frames if fr.line)


def test_plain_folder_and_environment(builds, capture_a, tmp_path, monkeypatch):
    _, a, _ = builds
    plain = tmp_path / "plain"
    plain.mkdir()
    shutil.copy(a.dll, plain)
    shutil.copy(a.pdb, plain)
    shutil.copy(a.dll, plain / "vrdrv.sys")
    for n in range(3000):  # a big folder is listed only when needed
        (plain / f"other{n}.dll").write_bytes(b"")
    monkeypatch.setenv(ENV_VAR, os.pathsep.join([str(tmp_path / "empty"), str(plain)]))
    (tmp_path / "empty").mkdir()
    with vantrel_reader.open(capture_a) as cap:
        assert [str(fr) for fr in cap.stack(0)] == expected_frames(a)


# Refused files: (what is in the folder, the report's words, names that remain).
def _other_build_pdb(folder, a, b):
    shutil.copy(a.dll, folder)
    shutil.copy(b.pdb, folder)  # same name, another GUID


def _truncated_pdb(folder, a, b):
    shutil.copy(a.dll, folder)
    data = open(a.pdb, "rb").read()
    open(os.path.join(folder, "payload.pdb"), "wb").write(data[: len(data) // 3])


def _damaged_debug_directory(folder, a, b):
    data = bytearray(open(a.dll, "rb").read())
    pe = int.from_bytes(data[0x3C:0x40], "little")
    debug_dir = pe + 24 + 112 + 6 * 8  # data directory 6: debug
    data[debug_dir : debug_dir + 8] = (0x7FFFFFF0).to_bytes(4, "little") + (0x7FFFFFF0).to_bytes(
        4, "little"
    )
    open(os.path.join(folder, "payload.dll"), "wb").write(bytes(data))
    shutil.copy(a.pdb, folder)


def _garbage(folder, a, b):
    open(os.path.join(folder, "payload.dll"), "wb").write(b"MZ" + os.urandom(5000))
    open(os.path.join(folder, "payload.pdb"), "wb").write(
        b"Microsoft C/C++ MSF 7.00\r\n\x1aDS" + os.urandom(9000)
    )


REFUSALS = [
    ("other build", _other_build_pdb, "another build", "exports"),
    ("truncated pdb", _truncated_pdb, "cannot be read", "exports"),
    ("damaged debug directory", _damaged_debug_directory, "debug", None),
    ("garbage", _garbage, "cannot be read", None),
]


@pytest.mark.parametrize("label,make,words,names_from", REFUSALS, ids=[r[0] for r in REFUSALS])
def test_refused_and_hostile_files(builds, tmp_path, label, make, words, names_from):
    _, a, b = builds
    folder = tmp_path / "syms"
    folder.mkdir()
    make(str(folder), a, b)
    cap_path = _capture(str(tmp_path / "c.pml"), a)
    with vantrel_reader.open(cap_path, symbols=[str(folder)]) as cap:
        frames = cap.stack(0)
        report = {r["module"]: r for r in cap.symbols.report()}
        text = "\n".join(cap.symbols.report_lines())
    assert words in text
    # no PDB names: no source lines; exported functions may be named from exports
    assert all(fr.source_file is None for fr in frames)
    assert report["payload.dll"]["pdb"] is None
    if names_from == "exports":
        assert report["payload.dll"]["names_from"] == "exports"
        assert str(frames[1]) == "payload.dll!vr_write_key+0x4"
    assert str(frames[4]) == "app.exe+0x100"


def test_binary_of_another_size_or_time_is_refused(builds, tmp_path):
    _, a, _ = builds
    folder = tmp_path / "syms"
    folder.mkdir()
    shutil.copy(a.dll, folder)
    shutil.copy(a.pdb, folder)
    cap_path = _capture(str(tmp_path / "c.pml"), a, user_timestamp=a.timestamp + 1)
    with vantrel_reader.open(cap_path, symbols=[str(folder)]) as cap:
        assert str(cap.stack(0)[1]) == f"payload.dll+0x{a.functions['vr_write_key'][0] + 4:x}"
        text = "\n".join(cap.symbols.report_lines())
    assert f"time stamp 0x{a.timestamp:08x}, the module has 0x{a.timestamp + 1:08x}" in text


def test_missing_folder_is_an_error_naming_it(capture_a, tmp_path):
    missing = str(tmp_path / "no-such-folder")
    with pytest.raises(FileNotFoundError, match="no-such-folder"):
        vantrel_reader.open(capture_a, symbols=[missing])
    proc = subprocess.run(
        [sys.executable, "-m", "vantrel_reader", "stack", capture_a, "0", "--symbols", missing],
        capture_output=True,
        text=True,
    )
    assert proc.returncode == 2
    assert "no-such-folder" in proc.stderr


def test_cli_stack_show_and_report(builds, store, capture_a):
    _, a, _ = builds

    def run(*args):
        return subprocess.run(
            [sys.executable, "-m", "vantrel_reader", *args],
            capture_output=True,
            text=True,
            check=True,
        )

    out = json.loads(run("stack", capture_a, "0", "--symbols", store, "--format", "json").stdout)
    assert [f["location"] for f in out["frames"]][:4] == expected_frames(a)[:4]
    assert out["frames"][2]["function"] == "vr_scramble"
    assert out["frames"][2]["source"].split(":")[-2].endswith("payload.c")
    shown = run("show", capture_a, "0", "--symbols", store, "--symbols-report")
    assert "payload.dll!vr_send+0x6" in shown.stdout
    assert "payload.dll (size" in shown.stderr and "names from" in shown.stderr
    plain = run("stack", capture_a, "0").stdout
    assert f"payload.dll+0x{a.functions['vr_send'][0] + 6:x}" in plain
    assert "vrdrv.sys+0x" in plain  # the kernel frame without names


def test_summary_stacks_by_function(builds, store, capture_a):
    _, a, _ = builds
    with vantrel_reader.open(capture_a, symbols=[store]) as cap:
        table = cap.summary("stacks", by="function")
    rows = {(r["module"], r["function"]): (r["events"], r["frames"]) for r in table.to_pylist()}
    length = a.functions["vr_write_key"][1]
    # event 0 passes vr_write_key in both modules; event 1 has every byte of it
    assert rows[("payload.dll", "vr_write_key")] == (2, 1 + length // 2)
    assert rows[("vrdrv.sys", "vr_write_key")] == (1, 1)
    assert rows[("payload.dll", "vr_scramble")] == (1, 1)
    assert rows[("payload.dll", "vr_send")] == (1, 1)
    assert rows[("app.exe", None)] == (1, 1)
    assert rows[(None, None)] == (1, 1)


def test_viewer_and_report_show_function_names(builds, store, capture_a):
    pytest.importorskip("starlette")
    from vantrel_reader.report import build_report
    from vantrel_reader.view.server import Viewer

    _, a, _ = builds
    with vantrel_reader.open(capture_a, symbols=[store]) as cap:
        viewer = Viewer(cap)
        try:
            stack = viewer.event(0)["stack"]
        finally:
            viewer.close()
        html = build_report(cap)
    assert [f["location"] for f in stack] == expected_frames(a)
    assert stack[2]["function"] == "vr_scramble" and "payload.c:" in stack[2]["source"]
    assert "Stack functions" in html
    for name in ("vr_write_key", "vr_scramble", "vr_send"):
        assert f">{name}<" in html


def test_a_file_that_takes_too_long_is_refused(builds, store, capture_a, monkeypatch):
    # The reading child gets no time at all: each file is given up, the child
    # stopped, and the frames stay without names.
    from vantrel_reader import symbols

    monkeypatch.setattr(symbols, "FILE_SECONDS", 1e-6)
    _, a, _ = builds
    with vantrel_reader.open(capture_a, symbols=[store]) as cap:
        frames = cap.stack(0)
        text = "\n".join(cap.symbols.report_lines())
    assert str(frames[1]) == f"payload.dll+0x{a.functions['vr_write_key'][0] + 4:x}"
    assert "took longer than" in text
