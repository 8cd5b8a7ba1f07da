#!/usr/bin/env bash
# Page bundle size (gzip of script + style sheet; fonts and images apart) against the placeholder
# page the project started from (commit 1c4cccb), both built with this folder's Vite.
# Run: bench/page/bundle_size.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

gz() { # total gzip -9 bytes of the .js and .css files under $1
  find "$1" -name '*.js' -o -name '*.css' | while read -r f; do gzip -9c "$f" | wc -c; done | awk '{s+=$1} END {print s+0}'
}

(cd "$root/frontend" && npx --no-install vite build --logLevel warn --outDir "$work/now" --emptyOutDir)

mkdir -p "$work/base"
git -C "$root" archive 1c4cccb frontend | tar -x -C "$work/base"
ln -s "$root/frontend/node_modules" "$work/base/frontend/node_modules"
(cd "$work/base/frontend" && npx --no-install vite build --logLevel warn --outDir "$work/then" --emptyOutDir)

now=$(gz "$work/now")
then=$(gz "$work/then")
fonts=$(find "$work/now" -name '*.woff2' -printf '%s\n' | awk '{s+=$1} END {print s+0}')
echo "page now: ${now} B gzip (JS+CSS), fonts ${fonts} B"
echo "placeholder: ${then} B gzip (JS+CSS)"
awk -v a="$now" -v b="$then" 'BEGIN { printf "ratio: %.2f\n", a / b }'
