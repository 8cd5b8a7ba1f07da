#!/usr/bin/env bash
# Sets up this machine, builds Dovira and runs every test: the C++ tests through CTest, then the
# page's unit tests (Vitest) and the browser end-to-end tests (Playwright against the page host).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${DOVIRA_BUILD_DIR:-$root/build}
"$root/scripts/bootstrap.sh"
"$root/scripts/build.sh"
jobs=$(nproc)
(cd "$build" && ctest --output-on-failure -j"$jobs")
if [ -f "$root/frontend/package.json" ]; then
  (cd "$root/frontend" && npm test --silent)
  (cd "$root/frontend" && DOVIRA_BUILD_DIR="$build" npm run --silent e2e)
fi
