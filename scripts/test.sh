#!/usr/bin/env bash
# Sets up this machine, builds Dovira and runs every test: the C++ tests through CTest, then the
# page's unit tests (Vitest) and the browser end-to-end tests (Playwright against the page host).
# Prints how long each phase took, also when one fails.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${DOVIRA_BUILD_DIR:-$root/build}

times=()
report() {
  local line
  for line in "${times[@]}"; do echo "test.sh: $line"; done
  printf 'test.sh: %-18s %3dm%02ds\n' total $((SECONDS / 60)) $((SECONDS % 60))
}
trap report EXIT
phase() {
  local name=$1 start=$SECONDS rc=0
  shift
  "$@" || rc=$?
  local took=$((SECONDS - start))
  times+=("$(printf '%-18s %3dm%02ds%s' "$name" $((took / 60)) $((took % 60)) "$([ $rc -eq 0 ] || echo "  (failed: $rc)")")")
  return $rc
}

phase "set-up" "$root/scripts/bootstrap.sh"
phase "build" "$root/scripts/build.sh"
jobs=$(nproc)
phase "C++ tests" bash -c 'cd "$1" && ctest --output-on-failure -j"$2"' _ "$build" "$jobs"
if [ -f "$root/frontend/package.json" ]; then
  phase "page unit tests" bash -c 'cd "$1/frontend" && npm test --silent' _ "$root"
  phase "browser tests" bash -c 'cd "$1/frontend" && DOVIRA_BUILD_DIR="$2" npm run --silent e2e' _ "$root" "$build"
fi
