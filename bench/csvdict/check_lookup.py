#!/usr/bin/env python3
"""check_lookup.py CSVDICT CSV IDX: looks every headword of CSV up through `CSVDICT lookup IDX -`
and checks that each answer holds, in CSV order, the records Python's csv module reads for the
headword's key (the first 10, with "more" exactly when there are more).

The key is computed here as NFC of the stripped word in lower case, NFC again; for the words of
the generated file this matches the index's simple lower-case mapping.
"""
import collections
import csv
import json
import subprocess
import sys
import unicodedata


def key(w):
    return unicodedata.normalize("NFC", unicodedata.normalize("NFC", w.strip()).lower())


def main():
    tool, csv_path, idx = sys.argv[1:4]
    groups = collections.OrderedDict()
    with open(csv_path, encoding="utf-8", newline="") as f:
        for row in csv.DictReader(f):
            rec = [row[c] for c in ("word", "phonetic", "definition", "translation", "exchange")]
            groups.setdefault(key(row["word"]), []).append(rec)
    queries = [recs[0][0] for recs in groups.values()]
    proc = subprocess.run([tool, "lookup", idx, "-"], input="\n".join(queries) + "\n", capture_output=True,
                          text=True, check=False)
    answers = proc.stdout.splitlines()
    if len(answers) != len(queries):
        sys.exit("expected %d answers, got %d: %s" % (len(queries), len(answers), proc.stderr[:200]))
    bad = 0
    for q, line, (k, recs) in zip(queries, answers, groups.items()):
        a = json.loads(line)
        got = [[r[c] for c in ("word", "phonetic", "definition", "translation", "exchange")] for r in a.get("records", [])]
        if got != recs[:10] or a.get("more") != (len(recs) > 10):
            bad += 1
            if bad <= 5:
                print("mismatch for %r: %s" % (q, line[:200]))
    print("%d keys, %d rows, %d mismatches" % (len(groups), sum(len(r) for r in groups.values()), bad))
    sys.exit(1 if bad else 0)


if __name__ == "__main__":
    main()
