#!/usr/bin/env python3
"""Cross-checks our MDX reader against js-mdict (npm) on files from our MDX test writer
(opt-in, not run in CI).

`mdxgen` writes MDX files made with several writer options (zlib, stored and mixed blocks,
UTF-8 and UTF-16LE, small and large blocks, "@@@LINK=" chains, a key given twice, shared
record offsets, an empty record, non-ASCII keys) and a manifest of what it wrote. For each file:

  1. the key list: js-mdict's keyword list in file order (key, record offset, record as stored)
     against the manifest's entries, so the peer reads the file as it was written;
  2. lookups: every key plus a few absent words through `dictread mdx` and through js-mdict's
     lookupAll (with "@@@LINK=" redirections followed here, as our reader follows them), and
     both against the answer worked out from the manifest.

Needs node and `npm ci` in bench/mdx/node, and a build with the tests (mdxgen, dictread).

  tools/mdx_crosscheck.py [--build DIR] [--entries N] [--keep DIR]
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PEER = os.path.join(ROOT, "bench", "mdx", "node", "peer.mjs")
LINK = "@@@LINK="
ABSENT = ["", "zzzz-not-there", "Apple", "apple ", "APPLE", "alpha\r\n"]


def target_of(text):
    """The key a redirection names (what follows the marker, up to CR, LF or the end)."""
    rest = text[len(LINK):]
    for stop in ("\r", "\n"):
        rest = rest.split(stop, 1)[0]
    return rest


def resolve(first_record, key, text, hops=8):
    """(resolved key, text) after following redirections; None when a chain breaks or loops."""
    seen = {key}
    while text is not None and text.startswith(LINK):
        if hops == 0:
            return None
        key = target_of(text)
        if key in seen:
            return None
        seen.add(key)
        text = first_record(key)
        hops -= 1
    return None if text is None else (key, text)


def expected_answers(entries, word):
    first = {}
    for e in entries:
        first.setdefault(e["key"], e["record"])
    out = []
    for e in entries:
        if e["key"] == word:
            r = resolve(first.get, word, e["record"])
            out.append(r)
    return out[:10]


def ours(dictread, path, words):
    out = {}
    for i in range(0, len(words), 200):
        batch = words[i:i + 200]
        proc = subprocess.run([dictread, "mdx", path, *batch], capture_output=True, text=True,
                              check=False)
        lines = proc.stdout.splitlines()
        if len(lines) != len(batch):
            sys.exit("mdx_crosscheck: dictread gave %d lines for %d words: %s" % (len(lines), len(batch), proc.stderr[:300]))
        for w, line in zip(batch, lines):
            a = json.loads(line)
            if "error" in a:
                out[w] = a["error"]
            else:
                out[w] = [(r["resolvedKey"], r["text"]) for r in a["records"]]
    return out


def peer(path, words):
    proc = subprocess.run(["node", PEER, "lookup", path], input=json.dumps(words), capture_output=True, text=True,
                          check=False)
    if proc.returncode != 0:
        return {w: "peer failed: " + proc.stderr.strip()[:300] for w in words}
    out = {}
    for line in proc.stdout.splitlines():
        a = json.loads(line)
        out[a["word"]] = a["records"]
    return out


def peer_dump(path):
    proc = subprocess.run(["node", PEER, "dump", path], capture_output=True, text=True, check=False)
    if proc.returncode != 0:
        return "peer failed: " + proc.stderr.strip()[:300]
    return json.loads(proc.stdout)


def check_file(dictread, path, entries):
    """(words looked up, our differences, the peer's differences)."""
    problems, peer_problems = [], []
    # 1. The peer's view of the keys and records as written.
    dump = peer_dump(path)
    if isinstance(dump, str):
        peer_problems.append(dump)
    else:
        # js-mdict sorts its keyword list by collation whatever `resort` says; put it back in
        # record order (a stable sort keeps keys of one offset in the order they came).
        got = [(d["key"], d["record"]) for d in sorted(dump, key=lambda d: d["offset"])]
        want = [(e["key"], e["record"]) for e in entries]
        if sorted(got) != sorted(want) or [g[1] for g in got] != [w[1] for w in want]:
            diff = [(g, w) for g, w in zip(got, want) if g != w] or [(got[len(want):], want[len(got):])]
            peer_problems.append("peer: keyword list differs from what was written, first %r" % (diff[0],))
    # 2. Lookups.
    words = list(dict.fromkeys([e["key"] for e in entries] + ABSENT))
    mine, theirs = ours(dictread, path, words), peer(path, words)
    first = {}
    for e in entries:
        first.setdefault(e["key"], e["record"])
    for w in words:
        want = expected_answers(entries, w)
        t = theirs.get(w)
        if isinstance(t, list):
            t = [resolve(first.get, w, r) for r in t]
        m = mine.get(w)
        want_ours = "mdx.invalid_argument" if w == "" else ("mdx.not_found" if not want else want)
        # Our reader reports a broken chain as an error; the manifest's None marks one.
        if isinstance(want_ours, list) and None in want_ours:
            want_ours = m if isinstance(m, str) and m.startswith("mdx.link") else want_ours
        if w == "":
            want_peer = []  # js-mdict has no empty key to match
        else:
            want_peer = want
        if m != want_ours:
            problems.append("ours for %r: %r, expected %r" % (w, m, want_ours))
        if t != want_peer:
            peer_problems.append("js-mdict for %r: %r, expected %r" % (w, t, want_peer))
    return len(words), problems, peer_problems


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--entries", type=int, default=2000)
    ap.add_argument("--keep", help="write the files here and keep them")
    args = ap.parse_args()
    mdxgen = os.path.join(args.build, "src/dictfmt/testing/mdxgen")
    dictread = os.path.join(args.build, "src/dictfmt/mdx/dictread")
    for tool in (mdxgen, dictread):
        if not os.access(tool, os.X_OK):
            sys.exit("mdx_crosscheck: %s is missing (build with the tests)" % tool)
    if not os.path.isdir(os.path.join(os.path.dirname(PEER), "node_modules", "js-mdict")):
        sys.exit("mdx_crosscheck: run `npm ci` in bench/mdx/node first")
    work = args.keep or tempfile.mkdtemp(prefix="mdx-crosscheck-")
    os.makedirs(work, exist_ok=True)
    try:
        subprocess.run([mdxgen, work, str(args.entries)], check=True)
        with open(os.path.join(work, "manifest.json"), encoding="utf-8") as f:
            manifest = json.load(f)
        failed = 0
        for item in manifest["files"]:
            path = os.path.join(work, item["name"] + ".mdx")
            n, problems, peer_problems = check_file(dictread, path, item["entries"])
            limit = item.get("peerLimit", "")
            if limit:
                # Only our reader is held to the file; the peer's answers are shown for the record.
                status = "ours as written" if not problems else "ours: %d differences" % len(problems)
                status += "; js-mdict %s (known: it %s)" % (
                    "reads it too" if not peer_problems else "differs", limit)
                shown = problems
            else:
                bad = problems + peer_problems
                status = "same" if not bad else "%d differences" % len(bad)
                shown = bad
            print("%-18s %5d entries, %5d words: %s" % (item["name"], len(item["entries"]), n, status))
            for p in shown[:8]:
                print("    " + p[:400])
            failed += bool(shown)
        print("%d of %d files differ" % (failed, len(manifest["files"])))
        sys.exit(1 if failed else 0)
    finally:
        if not args.keep:
            shutil.rmtree(work)


if __name__ == "__main__":
    main()
