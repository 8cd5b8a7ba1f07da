#!/usr/bin/env bash
# Sets up this machine, builds Dovira and starts it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/bootstrap.sh"
"$root/scripts/build.sh"
exec "${DOVIRA_BUILD_DIR:-$root/build}/dovira" "$@"
