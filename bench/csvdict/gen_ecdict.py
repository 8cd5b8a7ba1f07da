#!/usr/bin/env python3
"""Writes a deterministic ECDICT-layout CSV of N rows (default 3,000,000) to standard output.

Headwords come from Debian's wamerican-huge word list, each used several times with its
records spread over the file; definitions hold commas, doubled quotes and line feeds now and
then, translations are Chinese text, so the parser's quoting paths are exercised.
"""
import csv
import random
import sys

WORDS = "/usr/share/dict/american-english-huge"


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 3_000_000
    with open(WORDS, encoding="utf-8") as f:
        words = [w.strip() for w in f if w.strip()]
    rng = random.Random(32)
    out = csv.writer(sys.stdout, lineterminator="\n")
    out.writerow(["word", "phonetic", "definition", "translation", "exchange", "bnc", "frq"])
    for i in range(n):
        w = words[rng.randrange(len(words))]
        d = "n. meaning %d of %s" % (i, w)
        if i % 7 == 0:
            d += ', with a comma and "quotes"'
        if i % 11 == 0:
            d += "\nsecond line"
        out.writerow([w, "'%s" % w.lower(), d, "释义 %d" % i, "s:%ss" % w if i % 3 == 0 else "", i % 1000, i % 97])


if __name__ == "__main__":
    main()
