#!/bin/sh
# Makes, once, the Debian 12 root in which the systemd system test boots systemd as PID 1
# (systemd-nspawn): debootstrap's minbase with systemd and what the package needs to install
# without a network (its libraries, the maintainer scripts' helpers). Each test run works on
# an overlay of it, so nothing a run does reaches the cache.
#
#   tools/systemd-root.sh [CACHE]     prints the root's path (default cache: /var/cache/kivo-systemd)
#
# Needs root and, the first time, Debian's archive (FRESH_MIRROR as in tools/fresh.sh).
set -eu
CACHE="${1:-${KIVO_SYSTEMD_CACHE:-/var/cache/kivo-systemd}}"
MIRROR="${FRESH_MIRROR:-http://deb.debian.org/debian}"
SUITE=bookworm
BASE="$CACHE/base-$SUITE"
PACKAGES=systemd,systemd-sysv,dbus,libapr1,libcurl4,init-system-helpers,procps,iproute2

if [ ! -e "$BASE/.complete" ]; then
  [ "$(id -u)" = 0 ] || { echo "systemd-root: needs root (debootstrap)" >&2; exit 1; }
  mkdir -p "$CACHE"
  # One maker at a time: two test runs may start together.
  exec 9>"$CACHE/.lock"
  flock 9
  if [ ! -e "$BASE/.complete" ]; then
    echo "systemd-root: making $BASE (debootstrap $SUITE, minbase, systemd)" >&2
    rm -rf "$BASE"
    debootstrap --variant=minbase --include="$PACKAGES" "$SUITE" "$BASE" "$MIRROR" \
      >"$CACHE/debootstrap.log" 2>&1 || {
      echo "systemd-root: debootstrap failed, see $CACHE/debootstrap.log" >&2
      exit 1
    }
    # A container's first boot asks for nothing and starts no more than the test needs.
    echo kivotest >"$BASE/etc/hostname"
    : >"$BASE/etc/machine-id"
    rm -f "$BASE/usr/sbin/policy-rc.d"
    touch "$BASE/.complete"
  fi
fi
echo "$BASE"
