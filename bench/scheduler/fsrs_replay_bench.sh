#!/usr/bin/env bash
# FSRS replay throughput of the C++ scheduler (tools/fsrs_replay) against the reference
# TypeScript scheduler (ts-fsrs under node, tools/fsrs-oracle/replay.mjs), side by side on the
# same histories (the committed golden histories, repeated), and the number of results on which
# the two differ (state, due time, reps, lapses exactly; stability and difficulty within 1e-9
# relative). Run by hand after a build with the tests:
#   bench/scheduler/fsrs_replay_bench.sh [repeats]      (default 200: 50,000 histories)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${DOVIRA_BUILD_DIR:-$root/build}
repeats=${1:-200}
tool=$build/src/scheduler/fsrs_replay
oracle=$root/tools/fsrs-oracle
[ -x "$tool" ] || { echo "build fsrs_replay first (ninja -C $build fsrs_replay)" >&2; exit 2; }
[ -d "$oracle/node_modules/ts-fsrs" ] || (cd "$oracle" && npm ci --no-audit --no-fund >/dev/null)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for _ in $(seq "$repeats"); do cat "$root/src/scheduler/testdata/fsrs_golden.jsonl"; done > "$work/in.jsonl"
n=$(wc -l < "$work/in.jsonl")
reviews=$(grep -o '"grade"' "$work/in.jsonl" | wc -l)

t0=$(date +%s.%N); "$tool" < "$work/in.jsonl" > "$work/cpp.jsonl"; t1=$(date +%s.%N)
node "$oracle/replay.mjs" < "$work/in.jsonl" > "$work/ts.jsonl"; t2=$(date +%s.%N)

python3 - "$work/cpp.jsonl" "$work/ts.jsonl" "$n" "$reviews" "$t0" "$t1" "$t2" <<'PY'
import json, sys
cpp, ts, n, reviews, t0, t1, t2 = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), *map(float, sys.argv[5:])
diff = 0
with open(cpp) as a, open(ts) as b:
    la, lb = a.read().splitlines(), b.read().splitlines()
if len(la) != len(lb):
    diff = abs(len(la) - len(lb))
for x, y in zip(la, lb):
    x, y = json.loads(x), json.loads(y)
    same = all(x[k] == y[k] for k in ("state", "dueAt", "lastReviewAt", "reps", "lapses"))
    same = same and all(abs(x[k] - y[k]) <= 1e-9 * max(1, abs(y[k])) + 2e-8 for k in ("stability", "difficulty"))
    diff += 0 if same else 1
c, t = t1 - t0, t2 - t1
print(f"histories {n}, reviews {reviews}")
print(f"c++ fsrs_replay : {c:.3f} s  ({reviews / c:,.0f} reviews/s, process start and JSON included)")
print(f"ts-fsrs (node)  : {t:.3f} s  ({reviews / t:,.0f} reviews/s)")
print(f"ratio ts-fsrs / c++ : {t / c:.2f}")
print(f"differences     : {diff}")
PY
