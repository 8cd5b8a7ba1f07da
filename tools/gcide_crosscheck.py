#!/usr/bin/env python3
"""Cross-checks our StarDict reader against sdcv on a real dictionary (opt-in, not run in CI).

Converts Debian's dict-gcide (dictd format) to StarDict with stardict-tools' dictd2dic, makes a
plain set (.idx, .dict) and a compressed one (.idx.gz from gzip, .dict.dz from dictzip), then
looks up sampled headwords with `dictread stardict` (one process per batch) and with
`sdcv -n -e -x -j` on the same files, and compares the definition texts record by record.

dictd2dic in stardict-tools 3.0.7 writes each index entry's offset and size as 8-byte fields on
64-bit builds (the 32-bit big-endian value followed by four zero bytes), which sdcv cannot read
either (it aborts). The script rewrites the index in the 4-byte form and corrects
"idxfilesize" before either reader sees it; it refuses to go on if a padding byte is not zero.

Needs: dict-gcide, stardict-tools, sdcv, dictzip, gzip (Debian), and a built
build/src/dictfmt/mdx/dictread.

  tools/gcide_crosscheck.py [--dictread PATH] [--work DIR] [--samples N]
"""
import argparse
import json
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DICTD = "/usr/share/dictd"
DICTD2DIC = "/usr/lib/stardict-tools/dictd2dic"


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, **kw)


def repair_index(raw):
    """The 4-byte form of dictd2dic's 64-bit index; the entries' headwords in file order."""
    out = bytearray()
    words = []
    i = 0
    while i < len(raw):
        j = raw.index(b"\0", i)
        field = raw[j + 1:j + 17]
        if len(field) != 16 or field[4:8] != b"\0" * 4 or field[12:16] != b"\0" * 4:
            sys.exit("gcide_crosscheck: dictd2dic's index is not in the expected 64-bit form")
        out += raw[i:j + 1] + field[0:4] + field[8:12]
        words.append(raw[i:j].decode("utf-8"))
        i = j + 17
    return bytes(out), words


def convert(work, name="gcide"):
    """Plain and compressed StarDict sets of a dictd dictionary (gcide by default, or wn) under
    work/plain and work/packed (stem `name`)."""
    conv = os.path.join(work, "convert")
    os.makedirs(conv, exist_ok=True)
    shutil.copy(os.path.join(DICTD, name + ".index"), conv)
    with open(os.path.join(conv, name + ".dict"), "wb") as f:
        run(["dictzcat", os.path.join(DICTD, name + ".dict.dz")], stdout=f)
    run([DICTD2DIC, name], cwd=conv, stdout=subprocess.DEVNULL)
    stem = os.path.join(conv, "dictd_freedict2_" + name)
    with open(stem + ".idx", "rb") as f:
        index, words = repair_index(f.read())
    with open(stem + ".ifo", encoding="utf-8") as f:
        ifo = [f"idxfilesize={len(index)}" if l.startswith("idxfilesize=") else l for l in f.read().splitlines()]
    data = stem + ".dict.dz" if os.path.exists(stem + ".dict.dz") else stem + ".dict"
    sets = {}
    for kind in ("plain", "packed"):
        d = os.path.join(work, kind)
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, name + ".ifo"), "w", encoding="utf-8") as f:
            f.write("\n".join(ifo) + "\n")
        if kind == "plain":
            with open(os.path.join(d, name + ".idx"), "wb") as f:
                f.write(index)
            with open(os.path.join(d, name + ".dict"), "wb") as f:
                if data.endswith(".dz"):
                    run(["dictzcat", data], stdout=f)
                else:
                    shutil.copyfileobj(open(data, "rb"), f)
        else:
            run(["gzip", "-n", "-9", "-c"], input=index, stdout=open(os.path.join(d, name + ".idx.gz"), "wb"))
            if data.endswith(".dz"):
                shutil.copy(data, os.path.join(d, name + ".dict.dz"))
            else:
                shutil.copy(data, os.path.join(d, name + ".dict"))
                run(["dictzip", os.path.join(d, name + ".dict")])
        sets[kind] = d
    return sets, words


def ours(dictread, directory, batch):
    out = run([dictread, "stardict", os.path.join(directory, "gcide")] + batch, capture_output=True).stdout
    got = {}
    for line in out.decode("utf-8").splitlines():
        v = json.loads(line)
        if "error" in v:
            got[v["word"]] = ["ERROR " + v["error"]]
        else:
            got[v["word"]] = [r["text"] for r in v["records"]]
    return got


def theirs(directory, word):
    # sdcv exits 1 when it finds nothing; "--" keeps headwords such as "-esque" from being options.
    p = subprocess.run(["sdcv", "-n", "-e", "-x", "-j", "-2", directory, "--", word], capture_output=True)
    if p.returncode not in (0, 1):
        return ["SDCV FAILED " + p.stderr.decode("utf-8", "replace")[:200]]
    # One JSON list per looked-up argument and line ("--" itself gives an empty one).
    found = []
    for line in p.stdout.decode("utf-8").splitlines():
        if line.strip():
            # sdcv starts the text of an "m" field on a line of its own.
            found += [r["definition"].removeprefix("\n") for r in json.loads(line) if r["word"] == word]
    return found


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--dictread", default=os.path.join(ROOT, "build/src/dictfmt/mdx/dictread"))
    ap.add_argument("--work", help="keep the converted files here and reuse them (default: a temporary folder)")
    ap.add_argument("--samples", type=int, default=300)
    ap.add_argument("--seed", type=int, default=14)
    a = ap.parse_args()
    for tool in (DICTD2DIC, a.dictread, shutil.which("sdcv"), shutil.which("dictzip"), shutil.which("dictzcat")):
        if not tool or not os.path.exists(tool):
            sys.exit(f"gcide_crosscheck: missing {tool or 'a tool'} (dict-gcide, stardict-tools, sdcv, dictzip)")
    work = a.work or tempfile.mkdtemp(prefix="gcide-")
    try:
        if a.work and os.path.exists(os.path.join(work, "packed", "gcide.ifo")):
            sets = {k: os.path.join(work, k) for k in ("plain", "packed")}
            with open(os.path.join(work, "plain", "gcide.idx"), "rb") as f:
                raw = f.read()
            words, i = [], 0
            while i < len(raw):
                j = raw.index(b"\0", i)
                words.append(raw[i:j].decode("utf-8"))
                i = j + 9
        else:
            sets, words = convert(work)
        rng = random.Random(a.seed)
        # Distinct headwords, with the first and last entries and a few multi-entry words kept in.
        unique = sorted(set(words))
        sample = sorted(set(rng.sample(unique, min(a.samples, len(unique))) + [words[0], words[-1], "Apple", "Set"]))
        failures = 0
        for kind, directory in sets.items():
            got = {}
            for i in range(0, len(sample), 100):
                got.update(ours(a.dictread, directory, sample[i:i + 100]))
            same = 0
            for w in sample:
                want = theirs(directory, w)
                mine = got.get(w, ["MISSING"])
                if sorted(mine) == sorted(want) and want:
                    same += 1
                else:
                    failures += 1
                    print(f"{kind}: {w!r}: ours {json.dumps(mine)[:200]} sdcv {json.dumps(want)[:200]}")
            print(f"{kind}: {same} of {len(sample)} headwords give the same definitions as sdcv")
        return 1 if failures else 0
    finally:
        if not a.work:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
