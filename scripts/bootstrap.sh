#!/usr/bin/env bash
# Installs what the build and the tests need: Debian packages from scripts/debian-packages.txt
# (npm among them) and the page's npm packages from frontend/package-lock.json. Quiet when all is there.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

# True when a process holds one of apt's or dpkg's locks. They are fcntl locks, so they show in
# /proc/locks by the lock file's inode; no tool beyond coreutils is needed to see them.
package_lock_held() {
  local f inode
  for f in /var/lib/dpkg/lock-frontend /var/lib/dpkg/lock /var/lib/apt/lists/lock; do
    [ -e "$f" ] || continue
    inode=$(stat -c %i "$f" 2>/dev/null) || continue
    if grep -qE ":$inode " /proc/locks 2>/dev/null; then return 0; fi
  done
  return 1
}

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
  # Another install (unattended upgrades, a second worktree's bootstrap) may hold the package
  # lock; apt waits for it up to this long instead of failing at once.
  lock_wait=300
  lock_options=(-o "DPkg::Lock::Timeout=$lock_wait")
  if package_lock_held; then
    echo "bootstrap: another package install holds the lock; waiting up to $((lock_wait / 60)) minutes for it"
  fi
  $sudo_cmd apt-get "${lock_options[@]}" update -q >/dev/null
  if package_lock_held; then
    echo "bootstrap: another package install holds the lock; waiting up to $((lock_wait / 60)) minutes for it"
  fi
  $sudo_cmd apt-get "${lock_options[@]}" install -y -q --no-install-recommends "${missing[@]}" >/dev/null
fi

if [ -f "$root/frontend/package-lock.json" ]; then
  stamp="$root/frontend/node_modules/.package-lock.json"
  if [ ! -f "$stamp" ] || [ "$root/frontend/package-lock.json" -nt "$stamp" ]; then
    echo "bootstrap: installing the page's npm packages"
    (cd "$root/frontend" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
  fi
fi
