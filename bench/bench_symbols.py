"""Resolving stacks with and without function names, in one run.

Builds 20 real DLLs with their PDB files (clang-14 and lld-link-14, as the
tests do), a symbol store of them, and a capture of 100,000 events whose
stacks (6 frames each) point into the functions of those DLLs; then resolves
every stack with `Capture.stacks()` once without symbols and once with the
store (a fresh session: finding, reading and loading the 20 modules' symbols
is inside the time). Prints both times and their ratio.

    .venv/bin/python bench/bench_symbols.py [--events 100000] [--modules 20]
"""

import argparse
import os
import random
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

import vantrel_reader  # noqa: E402

import symbol_binaries as sb  # noqa: E402
from pml_writer import EC_REGISTRY, Module, PmlWriter  # noqa: E402


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--events", type=int, default=100_000)
    ap.add_argument("--modules", type=int, default=20)
    ap.add_argument("--frames", type=int, default=6)
    args = ap.parse_args()
    if not sb.toolchain_present():
        sys.exit("needs clang-14 and lld-link-14 (make setup installs them)")
    rng = random.Random(7)
    with tempfile.TemporaryDirectory() as tmp:
        store = os.path.join(tmp, "store")
        mods, places = [], []
        t0 = time.perf_counter()
        for i in range(args.modules):
            name = f"mod{i:02d}"
            built = sb.build(
                os.path.join(tmp, name), name=name, variant=i, timestamp=0x60000000 + i
            )
            sb.store(store, built)
            base = 0x7FF800000000 + i * 0x100000
            mods.append(Module(base, built.size, f"C:\\app\\{name}.dll", timestamp=built.timestamp))
            # return addresses: every byte of the first half of each function
            for start, length in built.functions.values():
                places.extend(base + start + k for k in range(length // 2))
        w = PmlWriter()
        p = w.add_process(process_id=100, process_name="app.exe", modules=mods)
        for _ in range(args.events):
            w.add_event(p, EC_REGISTRY, 4, stack=rng.sample(places, args.frames))
        path = w.write(os.path.join(tmp, "bench.pml"))
        print(
            f"built {args.modules} DLLs and a capture of {args.events:,} events "
            f"({len(places):,} distinct return addresses) in {time.perf_counter() - t0:.1f} s"
        )

        timings = {}
        for label, symbols in (("without names", None), ("with symbols", [store])):
            t = time.perf_counter()  # opening, finding and loading symbols included
            with vantrel_reader.open(path, symbols=symbols) as cap:
                frames = sum(len(f) for _, f in cap.stacks())
            timings[label] = time.perf_counter() - t
            print(f"{label:>14}: {timings[label]:.2f} s ({frames:,} frames)")
        with vantrel_reader.open(path, symbols=[store]) as cap:
            named = sum(1 for _, fs in cap.stacks() for f in fs if f.function)
        print(f"  named frames: {named:,} of {frames:,}")
        ratio = timings["with symbols"] / timings["without names"]
        print(f"ratio: {ratio:.2f} (target: at most 2)")


if __name__ == "__main__":
    main()
