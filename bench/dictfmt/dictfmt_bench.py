#!/usr/bin/env python3
"""Dictionary-file readers against their peers, side by side on the same files (not run in CI):

  stardict-lookup  1,000 words looked up in Debian's dict-gcide converted to StarDict (plain and
                   compressed: .idx.gz + .dict.dz), `dictread stardict` (our reader, one process,
                   a walk of the index per word) against `sdcv -n -e -x -j -2 DIR` reading the
                   same words (as arguments) in one process (it keeps the index in memory).
  stardict-open    our `Open` of the compressed set (it reads, inflates and checks every record)
                   against `dictzcat` of its data to /dev/null.
  mdx-lookup       1,000 lookups in an MDX file from our test writer (`mdxgen`, ENTRIES keys)
                   through `dictread mdx` against js-mdict (npm, bench/mdx/node) under node.

Each side runs in one process; the start-up and open cost is taken out by timing the same
command with one word and subtracting (for js-mdict the peer times its lookups itself). Each
time is the best of --repeat runs. Prints per-lookup times and the ratio ours / peer.

  bench/dictfmt/dictfmt_bench.py [--build DIR] [--work DIR] [--words 1000] [--entries 20000]
                                 [--repeat 3] [--only NAME...]

Needs dict-gcide, stardict-tools, sdcv, dictzip (Debian), node with `npm ci` done in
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


def gcide_sets(work):
    if os.path.exists(os.path.join(work, "packed", "gcide.ifo")):
        sets = {k: os.path.join(work, k) for k in ("plain", "packed")}
        with open(os.path.join(work, "plain", "gcide.idx"), "rb") as f:
            raw = f.read()
        words, i = [], 0
        while i < len(raw):
            j = raw.index(b"\0", i)
            words.append(raw[i:j].decode("utf-8"))
            i = j + 9
        return sets, words
    return gcide_crosscheck.convert(work)


def sample(words, n, seed=33):
    rng = random.Random(seed)
    picked = rng.sample(words, min(n, len(words)))
    return [w for w in picked if not w.startswith("-")] or picked


def stardict_lookup(a, work, dictread):
    sets, words = gcide_sets(work)
    picked = sample(words, a.words)
    one = picked[:1]
    rows = []
    for kind in ("plain", "packed"):
        d = sets[kind]
        stem = os.path.join(d, "gcide")
        ours_all = best([dictread, "stardict", stem, *picked], a.repeat)
        ours_one = best([dictread, "stardict", stem, *one], a.repeat)
        # sdcv -n takes the words as arguments only; "--" keeps headwords such as "-esque" words.
        sd = ["sdcv", "-n", "-e", "-x", "-j", "-2", d, "--"]
        peer_all = best(sd + picked, a.repeat)
        peer_one = best(sd + one, a.repeat)
        n = len(picked) - 1
        ours = max(ours_all - ours_one, 1e-9) / n
        peer = max(peer_all - peer_one, 1e-9) / n
        rows.append(("stardict-lookup %s (%d words)" % (kind, len(picked)), ours, peer))
    return rows


def stardict_open(a, work, dictread):
    sets, words = gcide_sets(work)
    stem = os.path.join(sets["packed"], "gcide")
    # One absent word: Open plus one walk, which the lookup figure above puts at well under Open.
    ours = best([dictread, "stardict", stem, "\x01absent"], a.repeat)
    peer = best(["dictzcat", stem + ".dict.dz"], a.repeat)
    return [("stardict-open packed gcide", ours, peer)]


def mdx_lookup(a, work, build):
    mdxgen = os.path.join(build, "src/dictfmt/testing/mdxgen")
    dictread = os.path.join(build, "src/dictfmt/mdx/dictread")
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
        ours_all = best([dictread, "mdx", path, *picked], a.repeat)
        ours_one = best([dictread, "mdx", path, *picked[:1]], a.repeat)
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
        ours = max(ours_all - ours_one, 1e-9) / (len(picked) - 1)
        rows.append(("mdx-lookup %s (%d keys)" % (name, len(keys)), ours, peer))
    return rows


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--work")
    ap.add_argument("--words", type=int, default=1000)
    ap.add_argument("--entries", type=int, default=20000)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--only", nargs="*", default=["stardict-lookup", "stardict-open", "mdx-lookup"])
    a = ap.parse_args()
    dictread = os.path.join(a.build, "src/dictfmt/mdx/dictread")
    for tool in (dictread, shutil.which("sdcv"), shutil.which("dictzcat"), gcide_crosscheck.DICTD2DIC):
        if not tool or not os.path.exists(tool):
            sys.exit("dictfmt_bench: missing %s" % (tool or "a tool (sdcv, dictzip, stardict-tools)"))
    work = a.work or tempfile.mkdtemp(prefix="dictfmt-bench-")
    os.makedirs(work, exist_ok=True)
    try:
        rows = []
        if "stardict-lookup" in a.only:
            rows += stardict_lookup(a, work, dictread)
        if "stardict-open" in a.only:
            rows += stardict_open(a, work, dictread)
        if "mdx-lookup" in a.only:
            rows += mdx_lookup(a, work, a.build)
        print("%-44s %12s %12s %8s" % ("benchmark", "ours", "peer", "ratio"))
        for name, ours, peer in rows:
            print("%-44s %10.3f ms %10.3f ms %8.2f" % (name, ours * 1e3, peer * 1e3, ours / peer))
    finally:
        if not a.work:
            shutil.rmtree(work)


if __name__ == "__main__":
    main()
