#!/bin/sh
# The build that "make install" and "make deb" ship: the distribution's places for the files
# (/var/lib/kivo, /run/kivo) and Debian's build flags (dpkg-buildflags: optimisation,
# fortify, stack protector, read-only relocations bound at start-up), without the tests.
#
#   packaging/build-dist.sh BUILD_DIR [JOBS]
set -eu
dir="$1"
jobs="${2:-2}"
src="$(cd "$(dirname "$0")/.." && pwd)"
# "hardening=+all" as Debian 12 packages use it: bindnow and PIE on top of the defaults.
export DEB_BUILD_MAINT_OPTIONS="hardening=+all"
CFLAGS="$(dpkg-buildflags --get CFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
LDFLAGS="$(dpkg-buildflags --get LDFLAGS)"
# The build tree's path stays out of the binary's debugging data.
CFLAGS="$CFLAGS -ffile-prefix-map=$src=."
CXXFLAGS="$CXXFLAGS -ffile-prefix-map=$src=."
cmake -S "$src" -B "$dir" -DCMAKE_BUILD_TYPE=None -DKIVO_TESTS=OFF \
  -DKIVO_DATA_DIR=/var/lib/kivo -DKIVO_PID_DIR=/run/kivo/ \
  "-DCMAKE_C_FLAGS=$CFLAGS" "-DCMAKE_CXX_FLAGS=$CXXFLAGS" \
  "-DCMAKE_EXE_LINKER_FLAGS=$LDFLAGS" >/dev/null
cmake --build "$dir" -j"$jobs"
