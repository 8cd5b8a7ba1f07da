#!/usr/bin/env python3
"""The library benchmark's calls through the running program, and its start, by library size.

    library_bench --keep DIR [--sources 200,1000]     (makes DIR/1, DIR/200, DIR/1000)
    bench/library/bridge_bench.py DIR [--build BUILD] [--baseline OLD_BUILD] [--rounds 7]

Each round starts the real program (page mode, test mode) once on each library, in turn, and
times from the launch to the printed address; then, as the page would, it calls through the page
host's /bridge/call: Import.Jobs (which waits for the reading of the import folders, done after the
address), the first Today.Plan of the start (the day's session removed beforehand, with
the program stopped, so that the call makes the day), Today.PlanWith and Stats.Overview, then each
again (the database read by then). The peer of every figure is the same call on the
one-source library (DIR/1), which holds the same answers, in the same rounds; the start's other
peer is an empty data folder. Times are the wall time of the HTTP request as the page
sees it. A copy of each library is used, so DIR stays as made. With --baseline, an older build
starts on the same copies in the same rounds (its start only), for a table of the start by build.
"""
import argparse
import os
import shutil
import sqlite3
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "start"))
from start_bench import Started, bridge, settled_reads  # noqa: E402

CALLS = [
    # First: the import list waits for the reading of the import folders, which follows the address.
    ("Import.Jobs", []),
    ("Today.Plan", []),
    ("Today.PlanWith", [{"budgetMs": 1_200_000}]),
    ("Stats.Overview", [182]),
]


def timed(call, name, args):
    t0 = time.monotonic()
    call(name, *args)
    return (time.monotonic() - t0) * 1000


def one_start(binary, data, tools, settle=False):
    """The figures of one start on `data`: the start, then each call first and again. With
    `settle`, the program is left running until it has read nothing for a while: a library's first
    start checks its files after the address once, as a program left open would."""
    if os.path.exists(os.path.join(data, "dovira.db")):
        with sqlite3.connect(os.path.join(data, "dovira.db")) as db:
            db.execute("DELETE FROM daily_session")
    s = Started(binary, data, tools)
    out = {"start": s.seconds * 1000}
    try:
        call = bridge(s.address)
        if os.path.exists(os.path.join(data, "dovira.db")):
            for when in ("first", "again"):
                for name, args in CALLS:
                    out[f"{name} ({when})"] = timed(call, name, args)
        if settle:
            settled_reads(s.proc.pid)
    finally:
        s.stop()
    return out


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser()
    ap.add_argument("libraries", help="the folder library_bench --keep made")
    ap.add_argument("--build", default=os.path.join(here, "..", "..", "build"))
    ap.add_argument("--baseline", help="an older build whose start is timed in the same rounds")
    ap.add_argument("--rounds", type=int, default=7)
    args = ap.parse_args()

    binary = os.path.join(args.build, "dovira")
    sizes = sorted((int(n) for n in os.listdir(args.libraries) if n.isdigit()))
    if not sizes or sizes[0] != 1:
        raise SystemExit("no one-source library in " + args.libraries)
    work = tempfile.mkdtemp(prefix="dovira-bridge-bench-")
    tools = os.path.join(work, "tools")
    os.makedirs(tools)
    os.symlink(shutil.which("ffmpeg") or "/usr/bin/ffmpeg", os.path.join(tools, "ffmpeg"))
    folders = {"empty": os.path.join(work, "empty")}
    os.makedirs(folders["empty"], mode=0o700)
    for n in sizes:
        folders[n] = os.path.join(work, str(n))
        shutil.copytree(os.path.join(args.libraries, str(n)), folders[n], symlinks=True)
    names = ["empty"] + sizes
    results = {n: [] for n in names}
    builds = [("ours", binary)]
    if args.baseline:
        builds.append(("baseline", os.path.join(args.baseline, "dovira")))
    starts = {(b, n): [] for b, _ in builds for n in names}
    try:
        # A first start of each, untimed: its files are read once into the system's cache, and
        # the check of its media after the start is recorded, as after any start left open.
        for n in names:
            one_start(binary, folders[n], tools, settle=True)
        runs = [(b, path, n) for b, path in builds for n in names]
        for r in range(args.rounds):
            for k in range(len(runs)):
                b, path, n = runs[(r + k) % len(runs)]
                if b == "ours":
                    results[n].append(one_start(path, folders[n], tools))
                    starts[(b, n)].append(results[n][-1]["start"])
                else:
                    s = Started(path, folders[n], tools)
                    starts[(b, n)].append(s.seconds * 1000)
                    s.stop()
    finally:
        shutil.rmtree(work, ignore_errors=True)

    def med(n, key):
        return statistics.median(x[key] for x in results[n])

    rows = ["start"] + [f"{name} ({when})" for when in ("first", "again") for name, _ in CALLS]
    big = [n for n in sizes if n != 1]
    print(f"rounds {args.rounds}, load average {os.getloadavg()[0]:.1f}")
    print("| through the program | empty | 1 source | " + " | ".join(f"{n} sources | / 1" for n in big) + " |")
    print("| --- " * (3 + 2 * len(big)) + "|")
    for key in rows:
        cells = [f"{med('empty', key):.0f} ms" if key == "start" else ""]
        base = med(1, key)
        cells.append(f"{base:.1f} ms")
        for n in big:
            v = med(n, key)
            cells += [f"{v:.1f} ms", f"{v / base:.2f}"]
        print(f"| {key} | " + " | ".join(cells) + " |")
    empty = med("empty", "start")
    print("| start / empty | | " + f"{med(1, 'start') / empty:.2f} | " +
          " | ".join(f"{med(n, 'start') / empty:.2f} | " for n in big) + " |")
    if len(builds) > 1:
        print()
        print("| build | " + " | ".join("empty" if n == "empty" else f"{n} source{'s' if n != 1 else ''}" for n in names) +
              " | " + " | ".join(f"{n} / empty" for n in big) + " |")
        print("| --- " * (1 + len(names) + len(big)) + "|")
        for b, _ in builds:
            m = {n: statistics.median(starts[(b, n)]) for n in names}
            print(f"| {b} | " + " | ".join(f"{m[n]:.0f} ms" for n in names) + " | " +
                  " | ".join(f"{m[n] / m['empty']:.2f}" for n in big) + " |")


if __name__ == "__main__":
    sys.exit(main())
