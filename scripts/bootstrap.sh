#!/usr/bin/env bash
# Installs what the build and the tests need: Debian packages from scripts/debian-packages.txt
# (npm among them) and the page's npm packages from frontend/package-lock.json. Quiet when all is there.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

missing=()
while read -r pkg; do
  pkg=${pkg%%#*}
  pkg=$(echo "$pkg" | tr -d '[:space:]')
  [ -n "$pkg" ] || continue
  # Node.js from other sources carries its own npm, which Debian's npm package conflicts with.
  if [ "$pkg" = npm ] && command -v npm >/dev/null 2>&1; then continue; fi
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$pkg")
  fi
done < "$root/scripts/debian-packages.txt"

if [ ${#missing[@]} -gt 0 ]; then
  echo "bootstrap: installing ${missing[*]}"
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo_cmd apt-get update -q >/dev/null
  $sudo_cmd apt-get install -y -q --no-install-recommends "${missing[@]}" >/dev/null
fi

if [ -f "$root/frontend/package-lock.json" ]; then
  stamp="$root/frontend/node_modules/.package-lock.json"
  if [ ! -f "$stamp" ] || [ "$root/frontend/package-lock.json" -nt "$stamp" ]; then
    echo "bootstrap: installing the page's npm packages"
    (cd "$root/frontend" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
  fi
fi
