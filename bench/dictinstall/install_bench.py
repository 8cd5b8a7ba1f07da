#!/usr/bin/env python3
"""Dictionary install and lookup against their peers, side by side on the same files (not run in
CI). All inputs are made at run time in a temporary folder.

  import    a generated 3,000,000-row ECDICT-layout CSV imported by the install manager, against
            the least shell pipeline doing the same work on the same file: `cp`, `sha256sum` of
            both copies, and `LC_ALL=C sort -S 16M` by the headword; wall time ratio and both
            peak memories.
  open      the manager's Open with about 1 GiB installed (that CSV, dict-gcide converted to
            StarDict, a data pack of about 500 MiB) against `sha256sum` of the installed files.
  lookup    the cross-dictionary lookup (dictlookup's Lookup over the manager, the engine of
            Dictionary.Lookup) for 1,000 words over five enabled dictionaries (gcide StarDict,
            the CSV, an MDX from the test writer, the data pack, a second StarDict), with one
            caller and with four: p50 and p99. Peer: `sdcv -n -e -j` over the two StarDict
            dictionaries for the same words, one process per word (p50/p99), and gcide alone.

  bench/dictinstall/install_bench.py [--build DIR] [--baseline DIR] [--rows N] [--words N]
                                     [--repeat N] [--work DIR] [--only import open lookup]

With --baseline (the build folder of an older tree) its dictinstall_tool runs the same steps in
the same run (its import into a folder of its own, Open and lookups over the same installs), and
its ratio to the peer is printed beside. Open has a second peer: `openssl dgst -sha256` of the
installed files (one process, one core).

Needs wamerican-huge, dict-gcide, stardict-tools, sdcv, dictzip, zip (Debian) and a build with
-DDOVIRA_BUILD_BENCH=ON (dictinstall_tool) and the tests (mdxgen).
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

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tools"))
sys.path.insert(0, os.path.join(ROOT, "bench", "datapack"))
import gcide_crosscheck  # noqa: E402
import verify_bench  # noqa: E402  (make_pack)

MEASURE = """
import resource, subprocess, sys, time
t = time.monotonic()
p = subprocess.run(sys.argv[1:], stdout=subprocess.PIPE, text=True)
print(time.monotonic() - t, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss, p.returncode)
print(p.stdout.strip())
"""


def measured(cmd):
    """(wall seconds, peak RSS KiB of the command's processes, exit code, its output) in a fresh
    process, so that the peak is the command's own."""
    out = subprocess.run([sys.executable, "-c", MEASURE, *cmd], capture_output=True, text=True, check=True).stdout
    head, _, rest = out.partition("\n")
    t, rss, rc = head.split()
    return float(t), int(rss), int(rc), rest.strip()


def tool_json(cmd):
    t, rss, rc, out = measured(cmd)
    if rc != 0:
        sys.exit("install_bench: %s failed: %s" % (" ".join(cmd[:3]), out[:300]))
    return t, rss, json.loads(out.splitlines()[-1])


def make_csv(work, rows):
    path = os.path.join(work, "ecdict.csv")
    if not os.path.exists(path):
        with open(path, "w") as f:
            subprocess.run([sys.executable, os.path.join(ROOT, "bench", "csvdict", "gen_ecdict.py"), str(rows)],
                           stdout=f, check=True)
    return path


def bench_import(a, work, data, tool):
    csv_path = make_csv(work, a.rows)
    size = os.path.getsize(csv_path)
    subprocess.run(["cat", csv_path], stdout=subprocess.DEVNULL, check=True)  # both start from the page cache
    copy, out = os.path.join(work, "peer-copy.csv"), os.path.join(work, "peer-sorted.csv")
    pipeline = ("cp '%s' '%s' && sha256sum '%s' '%s' >/dev/null && LC_ALL=C sort -S 16M -t, -k1,1 -s -o '%s' '%s'"
                % (csv_path, copy, csv_path, copy, out, copy))
    pt, prss, prc, _ = measured(["sh", "-c", pipeline])
    os.remove(copy)
    os.remove(out)
    before, brss = None, 0
    if a.before:
        bdata = os.path.join(work, "data-before")
        shutil.rmtree(bdata, ignore_errors=True)
        os.makedirs(bdata)
        before, brss, res = tool_json([a.before, "import", bdata, csv_path])
        shutil.rmtree(bdata, ignore_errors=True)
    ot, orss, res = tool_json([tool, "import", data, csv_path])
    if res.get("state") != "completed":
        sys.exit("install_bench: the CSV import ended %r" % res)
    return [("import %d-row CSV (%.0f MB)" % (a.rows, size / 1e6), ot, before, pt,
             "peak %.0f MiB (before %.0f) vs %.0f MiB" % (orss / 1024, brss / 1024, prss / 1024))]


def install_rest(a, work, data, tool):
    """gcide StarDict, a data pack, an MDX and a second StarDict next to the CSV."""
    sets, words = gcide_sets(os.path.join(work, "gcide"))
    packed = sets["packed"]
    tool_json([tool, "import", data] + [os.path.join(packed, f) for f in sorted(os.listdir(packed))])
    pack_src = os.path.join(work, "pack")
    if not os.path.isdir(pack_src):
        verify_bench.make_pack(pack_src)
    archive = os.path.join(work, "bench.dovira-data")
    if not os.path.exists(archive):
        subprocess.run(["zip", "-q", "-r", archive, "."], cwd=pack_src, check=True)
    tool_json([tool, "import", data, archive])
    mdxdir = os.path.join(work, "mdx")
    os.makedirs(mdxdir, exist_ok=True)
    subprocess.run([os.path.join(a.build, "src/dictfmt/testing/mdxgen"), mdxdir, "20000"], check=True)
    tool_json([tool, "import", data, os.path.join(mdxdir, "large-blocks.mdx")])
    # The second StarDict: the plain gcide set under another name (its own .ifo title).
    second = os.path.join(work, "second")
    os.makedirs(second, exist_ok=True)
    for f in os.listdir(sets["plain"]):
        src, dst = os.path.join(sets["plain"], f), os.path.join(second, f.replace("gcide", "second"))
        if f.endswith(".ifo"):
            with open(src, encoding="utf-8") as i, open(dst, "w", encoding="utf-8") as o:
                o.write(i.read().replace("bookname=", "bookname=Second "))
        else:
            shutil.copy(src, dst)
    tool_json([tool, "import", data] + [os.path.join(second, f) for f in sorted(os.listdir(second))])
    return sets, words


def gcide_sets(work):
    """The converted gcide sets, reused when --work already holds them."""
    if not os.path.exists(os.path.join(work, "packed", "gcide.ifo")):
        return gcide_crosscheck.convert(work)
    sets = {k: os.path.join(work, k) for k in ("plain", "packed")}
    with open(os.path.join(work, "plain", "gcide.idx"), "rb") as f:
        raw = f.read()
    words, i = [], 0
    while i < len(raw):
        j = raw.index(b"\0", i)
        words.append(raw[i:j].decode("utf-8"))
        i = j + 9
    return sets, words


def installed_files(data):
    out = []
    for d, _, files in os.walk(os.path.join(data, "data-packages")):
        out += [os.path.join(d, f) for f in files]
    return out


def bench_open(a, work, data, tool):
    files = installed_files(data)
    total = sum(os.path.getsize(f) for f in files)
    ours = min(tool_json([tool, "open", data])[2]["seconds"] for _ in range(a.repeat))
    before = min(tool_json([a.before, "open", data])[2]["seconds"] for _ in range(a.repeat)) if a.before else None
    peer = min(measured(["sha256sum", *files])[0] for _ in range(a.repeat))
    openssl = min(measured(["openssl", "dgst", "-sha256", *files])[0] for _ in range(a.repeat))
    name = "manager Open (%.2f GiB installed, %d files)" % (total / 2**30, len(files))
    return [(name + " vs sha256sum", ours, before, peer, ""),
            (name + " vs openssl", ours, before, openssl, "")]


def sdcv_times(dirs, words):
    times = []
    for w in words:
        cmd = ["sdcv", "-n", "-e", "-j"]
        for d in dirs:
            cmd += ["-2", d]
        t = time.monotonic()
        subprocess.run(cmd + ["--", w], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
        times.append(time.monotonic() - t)
    times.sort()
    return times[len(times) // 2] * 1000, times[min(len(times) - 1, int(0.99 * (len(times) - 1) + 0.5))] * 1000


def bench_lookup(a, work, data, tool, sets, words):
    rng = random.Random(36)
    picked = [w for w in rng.sample(words, min(a.words, len(words))) if not w.startswith("-")]
    words_file = os.path.join(work, "words.txt")
    with open(words_file, "w", encoding="utf-8") as f:
        f.write("\n".join(picked) + "\n")
    rows = []
    second = os.path.join(work, "second")
    p50_2, p99_2 = sdcv_times([sets["packed"], second], picked)
    p50_1, p99_1 = sdcv_times([sets["packed"]], picked)
    for threads in (1, 4):
        _, _, r = tool_json([a.tool, "lookup", data, str(threads), words_file])
        b = tool_json([a.before, "lookup", data, str(threads), words_file])[2] if a.before else None
        note = "%d lookups, %d errors%s, %d of %d groups with entries" % (
            r["lookups"], r["errors"], " (%s)" % r["firstError"] if r["errors"] else "", r["groupsWithDefinitions"],
            r["groups"])
        if b:
            note += "; before: %d errors%s" % (b["errors"], " (%s)" % b["firstError"] if b["errors"] else "")
        pick = lambda res, k: res[k] / 1e3 if res else None  # noqa: E731
        rows.append(("lookup p50, %d caller(s), %d dicts vs sdcv 2" % (threads, r["dictionaries"]), r["p50"] / 1e3,
                     pick(b, "p50"), p50_2 / 1e3, note))
        rows.append(("lookup p99, %d caller(s), %d dicts vs sdcv 2" % (threads, r["dictionaries"]), r["p99"] / 1e3,
                     pick(b, "p99"), p99_2 / 1e3, ""))
        rows.append(("lookup p50, %d caller(s) vs sdcv gcide alone" % threads, r["p50"] / 1e3, pick(b, "p50"),
                     p50_1 / 1e3, ""))
    return rows


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--baseline", help="build folder of an older tree, run beside")
    ap.add_argument("--rows", type=int, default=3_000_000)
    ap.add_argument("--words", type=int, default=1000)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--work")
    ap.add_argument("--only", nargs="*", default=["import", "open", "lookup"])
    a = ap.parse_args()
    a.tool = os.path.join(a.build, "bench/dictinstall/dictinstall_tool")
    a.before = os.path.join(a.baseline, "bench/dictinstall/dictinstall_tool") if a.baseline else None
    for t in (a.tool, a.before or a.tool, shutil.which("openssl"), shutil.which("sdcv"), shutil.which("zip"), gcide_crosscheck.DICTD2DIC):
        if not t or not os.path.exists(t):
            sys.exit("install_bench: missing %s" % (t or "a tool (sdcv, zip, stardict-tools)"))
    work = a.work or tempfile.mkdtemp(prefix="install-bench-")
    os.makedirs(work, exist_ok=True)
    data = os.path.join(work, "data")
    shutil.rmtree(data, ignore_errors=True)
    os.makedirs(data)
    try:
        rows = bench_import(a, work, data, a.tool)
        if "open" in a.only or "lookup" in a.only:
            sets, words = install_rest(a, work, data, a.tool)
            if "open" in a.only:
                rows += bench_open(a, work, data, a.tool)
            if "lookup" in a.only:
                rows += bench_lookup(a, work, data, a.tool, sets, words)
        def fmt(sec):
            if sec is None:
                return "%12s" % "-"
            return "%9.2f s " % sec if sec >= 1 else "%9.2f ms" % (sec * 1e3)
        print("%-60s %12s %12s %12s %7s %7s" % ("benchmark", "ours", "before", "peer", "ratio", "before"))
        for name, ours, before, peer, note in rows:
            br = "%7.2f" % (before / peer) if before is not None else "%7s" % "-"
            print("%-60s %12s %12s %12s %7.2f %s  %s" % (name, fmt(ours), fmt(before), fmt(peer), ours / peer, br,
                                                         note))
    finally:
        if not a.work:
            shutil.rmtree(work)


if __name__ == "__main__":
    main()
