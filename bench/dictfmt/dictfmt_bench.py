#!/usr/bin/env python3
"""Dictionary-file readers against their peers, side by side on the same files (not run in CI):

  stardict-lookup  1,000 words looked up in Debian's dict-gcide and dict-wn converted to StarDict
                   (plain and compressed: .idx.gz + .dict.dz), `dictread --time stardict` (our
                   reader, one process) against `sdcv -n -e -x -j -2 DIR` reading the same words
                   (as arguments) in one process (it keeps the index in memory).
  stardict-open    our `Open` of the compressed sets (it reads, inflates and checks every record)
                   against `dictzcat` of its data to /dev/null.
  mdx-lookup       1,000 lookups in an MDX file from our test writer (`mdxgen`, ENTRIES keys)
                   through `dictread --time mdx` against js-mdict (npm, bench/mdx/node) under node.

Each side runs in one process. Ours times its own lookup loop after Open with a steady clock
(`dictread --time`: lookups, record reads and the printed lines, per word), since the
difference between whole-process runs is below the noise of Open; an older tool without
--time, and sdcv, are timed as the same command with all words minus one word, over the words
after the first (js-mdict times its lookups itself). Each time is the best of --repeat runs.
Prints per-lookup times and the ratio ours / peer; with --baseline (the build folder of an older
tree) the older tools run in the same rounds, and their ratio to the peer is printed beside.

  bench/dictfmt/dictfmt_bench.py [--build DIR] [--baseline DIR] [--work DIR] [--words 1000]
                                 [--entries 20000] [--repeat 3] [--only NAME...]

Needs dict-gcide, dict-wn, stardict-tools, sdcv, dictzip (Debian), node with `npm ci` done in
bench/mdx/node, and a build with the tests (dictread, mdxgen). --work keeps the converted
gcide set for the next run.
"""
import argparse
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tools"))
import gcide_crosscheck  # noqa: E402  (the gcide → StarDict conversion)

PEER = os.path.join(ROOT, "bench", "mdx", "node", "peer.mjs")


def best(cmd, repeat):
    """The shortest wall time of `repeat` runs of cmd (output discarded)."""
    times = []
    for _ in range(repeat):
        t = time.monotonic()
        subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
        times.append(time.monotonic() - t)
    return min(times)


DICTS = ("gcide", "wn")


def dictd_sets(work, name):
    base = os.path.join(work, name)
    if os.path.exists(os.path.join(base, "packed", name + ".ifo")):
        sets = {k: os.path.join(base, k) for k in ("plain", "packed")}
        with open(os.path.join(base, "plain", name + ".idx"), "rb") as f:
            raw = f.read()
        words, i = [], 0
        while i < len(raw):
            j = raw.index(b"\0", i)
            words.append(raw[i:j].decode("utf-8"))
            i = j + 9
        return sets, words
    return gcide_crosscheck.convert(base, name)


def sample(words, n, seed=33):
    rng = random.Random(seed)
    picked = rng.sample(words, min(n, len(words)))
    return [w for w in picked if not w.startswith("-")] or picked


def timed_loop(tool, args, picked, repeat):
    """Seconds a lookup as `dictread --time` measures its own loop, or None from a tool without it."""
    times = []
    for _ in range(repeat):
        p = subprocess.run([tool, "--time", *args, *picked], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                           text=True, check=False)
        if p.returncode != 0:
            return None
        r = json.loads(p.stderr.strip().splitlines()[-1])
        if r["lookups"] != len(picked):
            sys.exit("dictfmt_bench: %s timed %d of %d words" % (tool, r["lookups"], len(picked)))
        times.append(r["nsPerLookup"] / 1e9)
    return min(times)


def per_lookup(tool, args, picked, repeat, inside=False):
    """Seconds a lookup: timed inside our tool when it can (`inside`), else all words minus one
    word, over the words after the first."""
    if not tool:
        return None
    if inside:
        t = timed_loop(tool, args, picked, repeat)
        if t is not None:
            return t
    every = best([tool, *args, *picked], repeat)
    one = best([tool, *args, *picked[:1]], repeat)
    return max(every - one, 1e-9) / (len(picked) - 1)


def stardict_lookup(a, work, tools):
    rows = []
    for name in DICTS:
        sets, words = dictd_sets(work, name)
        picked = sample(words, a.words)
        for kind in ("plain", "packed"):
            stem = os.path.join(sets[kind], name)
            ours = per_lookup(tools["ours"], ["stardict", stem], picked, a.repeat, inside=True)
            before = per_lookup(tools["before"], ["stardict", stem], picked, a.repeat, inside=True)
            # sdcv -n takes the words as arguments only; "--" keeps headwords such as "-esque" words.
            peer = per_lookup("sdcv", ["-n", "-e", "-x", "-j", "-2", sets[kind], "--"], picked, a.repeat)
            rows.append(("stardict-lookup %s %s (%d words)" % (name, kind, len(picked)), ours, before, peer))
    return rows


def stardict_open(a, work, tools):
    rows = []
    for name in DICTS:
        sets, words = dictd_sets(work, name)
        stem = os.path.join(sets["packed"], name)
        # One absent word: Open plus one lookup.
        ours = best([tools["ours"], "stardict", stem, "\x01absent"], a.repeat)
        before = best([tools["before"], "stardict", stem, "\x01absent"], a.repeat) if tools["before"] else None
        peer = best(["dictzcat", stem + ".dict.dz"], a.repeat)
        rows.append(("stardict-open packed %s" % name, ours, before, peer))
    return rows


def mdx_lookup(a, work, build, tools):
    mdxgen = os.path.join(build, "src/dictfmt/testing/mdxgen")
    d = os.path.join(work, "mdx")
    os.makedirs(d, exist_ok=True)
    subprocess.run([mdxgen, d, str(a.entries)], check=True)
    with open(os.path.join(d, "manifest.json"), encoding="utf-8") as f:
        manifest = {m["name"]: m for m in json.load(f)["files"]}
    rows = []
    for name in ("large-blocks", "many-small-blocks"):
        path = os.path.join(d, name + ".mdx")
        keys = [e["key"] for e in manifest[name]["entries"]]
        picked = sample(keys, a.words)
        ours = per_lookup(tools["ours"], ["mdx", path], picked, a.repeat, inside=True)
        before = per_lookup(tools["before"], ["mdx", path], picked, a.repeat, inside=True)
        words_file = os.path.join(d, "words.json")
        with open(words_file, "w", encoding="utf-8") as f:
            json.dump(picked, f)
        peer = None
        for _ in range(a.repeat):
            out = subprocess.run(["node", PEER, "bench", path, words_file, "3"], capture_output=True, text=True,
                                 check=True).stdout
            r = json.loads(out)
            if r["found"] != len(picked):
                sys.exit("dictfmt_bench: js-mdict found %d of %d words" % (r["found"], len(picked)))
            ns = r["nsPerLookup"] / 1e9
            peer = ns if peer is None else min(peer, ns)
        rows.append(("mdx-lookup %s (%d keys)" % (name, len(keys)), ours, before, peer))
    return rows


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--baseline", help="build folder of an older tree, run beside")
    ap.add_argument("--work")
    ap.add_argument("--words", type=int, default=1000)
    ap.add_argument("--entries", type=int, default=20000)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--only", nargs="*", default=["stardict-lookup", "stardict-open", "mdx-lookup"])
    a = ap.parse_args()
    tools = {"ours": os.path.join(a.build, "src/dictfmt/mdx/dictread"), "before": None}
    if a.baseline:
        tools["before"] = os.path.join(a.baseline, "src/dictfmt/mdx/dictread")
    for tool in (tools["ours"], tools["before"] or tools["ours"], shutil.which("sdcv"), shutil.which("dictzcat"),
                 gcide_crosscheck.DICTD2DIC):
        if not tool or not os.path.exists(tool):
            sys.exit("dictfmt_bench: missing %s" % (tool or "a tool (sdcv, dictzip, stardict-tools)"))
    work = a.work or tempfile.mkdtemp(prefix="dictfmt-bench-")
    os.makedirs(work, exist_ok=True)
    try:
        rows = []
        if "stardict-lookup" in a.only:
            rows += stardict_lookup(a, work, tools)
        if "stardict-open" in a.only:
            rows += stardict_open(a, work, tools)
        if "mdx-lookup" in a.only:
            rows += mdx_lookup(a, work, a.build, tools)
        print("%-46s %12s %12s %12s %8s %8s" % ("benchmark", "ours", "before", "peer", "ratio", "before"))
        for name, ours, before, peer in rows:
            b = "%9.3f ms" % (before * 1e3) if before is not None else "%12s" % "-"
            br = "%8.2f" % (before / peer) if before is not None else "%8s" % "-"
            print("%-46s %9.3f ms %s %9.3f ms %8.2f %s" % (name, ours * 1e3, b, peer * 1e3, ours / peer, br))
    finally:
        if not a.work:
            shutil.rmtree(work)


if __name__ == "__main__":
    main()
