#!/usr/bin/env python3
"""`csvdict build` of a generated 3,000,000-row ECDICT-layout CSV against GNU sort (LC_ALL=C,
-S 16M, by the word column) of the same rows: wall time, ratio, and both peak memories.

  build_bench.py [BUILD_DIR] [ROWS]    (defaults: ./build, 3000000)

Needs wamerican-huge (for the words). Not run in CI.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    rows = sys.argv[2] if len(sys.argv) > 2 else "3000000"
    tool = os.path.join(build, "src/dictfmt/csvdict/csvdict")
    work = tempfile.mkdtemp()
    try:
        csv_path = os.path.join(work, "ecdict.csv")
        with open(csv_path, "w") as f:
            subprocess.run([sys.executable, os.path.join(HERE, "gen_ecdict.py"), rows], stdout=f, check=True)
        body = os.path.join(work, "rows.csv")
        subprocess.run(["sh", "-c", "tail -n +2 '%s' > '%s'" % (csv_path, body)], check=True)
        # Separate processes so each peak is its own (the peer runs first: ru_maxrss only grows).
        peer = subprocess.run([sys.executable, "-c", """
import resource, subprocess, sys, time, os
t = time.monotonic()
subprocess.run(["sort", "-S", "16M", "-t", ",", "-k", "1,1", "-s", "-o", sys.argv[2], sys.argv[1]],
               env=dict(os.environ, LC_ALL="C"), check=True)
print(time.monotonic() - t, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)
""", body, os.path.join(work, "sorted.csv")], capture_output=True, text=True, check=True).stdout.split()
        ours = subprocess.run([sys.executable, "-c", """
import resource, subprocess, sys, time
t = time.monotonic()
subprocess.run([sys.argv[1], "build", sys.argv[2], sys.argv[3]], check=True, stdout=subprocess.DEVNULL)
print(time.monotonic() - t, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)
""", tool, csv_path, os.path.join(work, "entries.idx")], capture_output=True, text=True, check=True).stdout.split()
        ot, om, pt, pm = float(ours[0]), int(ours[1]), float(peer[0]), int(peer[1])
        print("%s rows: build %.1f s (peak %.1f MiB), sort %.1f s (peak %.1f MiB), ratio %.2f"
              % (rows, ot, om / 1024, pt, pm / 1024, ot / pt))
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
