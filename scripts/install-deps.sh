#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when missing.
# When another package manager holds the dpkg or apt locks (automatic updates
# on a freshly booted machine), it says so once and waits for them, up to
# 5 minutes, instead of failing at once.
#   scripts/install-deps.sh [PACKAGE...]   further packages a script needs
set -euo pipefail

packages=(cmake ninja-build g++ make libgtest-dev libgmock-dev qt6-base-dev qt6-qpa-plugins
  prometheus-cpp-dev)
# The Debian packages and their tests: dpkg-shlibdeps, lintian, systemd-analyze,
# readelf, man, and what the maintainer scripts call when the package is installed.
packages+=(dpkg-dev lintian systemd adduser binutils man-db)
# The window's titles as a window system shows them: a virtual X screen and
# the tools that read a window's name.
packages+=(xvfb xauth x11-utils)
packages+=("$@")
missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
    missing+=("$package")
done
[ "${#missing[@]}" -gt 0 ] || exit 0

lock_wait_seconds=300
locks=(/var/lib/dpkg/lock-frontend /var/lib/dpkg/lock /var/lib/apt/lists/lock
  /var/cache/apt/archives/lock)
# Whether a process holds one of the locks: apt and dpkg take them with
# fcntl(), which /proc/locks lists by device and inode.
locks_held() {
  local lock device inode
  for lock in "${locks[@]}"; do
    [ -e "$lock" ] || continue
    device="$(stat -c %d "$lock")"
    inode="$(stat -c %i "$lock")"
    # /proc/locks writes the device as major:minor in hex.
    if grep -q " $(printf '%02x:%02x' $(((device >> 8) & 0xfff)) $(((device & 0xff) | ((device >> 12) & 0xfff00)))):$inode " /proc/locks; then
      return 0
    fi
  done
  return 1
}
wait_for_locks() {
  local waited=0
  while locks_held && [ "$waited" -lt "$lock_wait_seconds" ]; do
    if [ "$waited" = 0 ]; then
      echo "Waiting up to $((lock_wait_seconds / 60)) minutes for another package manager (apt, unattended-upgrades) to release the dpkg lock..."
    fi
    sleep 2
    waited=$((waited + 2))
  done
}

echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
wait_for_locks
# apt-get waits for the dpkg lock itself as well, should another package
# manager take it in between.
apt_get=(apt-get -o "DPkg::Lock::Timeout=$lock_wait_seconds")
# apt-get update does not wait for the lists lock: tried again once after
# waiting, should it have been taken in between.
"${apt_get[@]}" update -qq || { wait_for_locks && "${apt_get[@]}" update -qq; }
wait_for_locks
"${apt_get[@]}" install -y -qq --no-install-recommends "${missing[@]}"
