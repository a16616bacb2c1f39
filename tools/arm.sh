#!/bin/bash
# Builds kivo and its unit tests for 32-bit ARM routers (armhf) with Debian's cross toolchain,
# installing what is missing, then runs the unit tests under user-mode emulation.
#   tools/arm.sh [BUILD_DIR]      (default build-armhf)
# KIVO_ARM_BUILD_ONLY=1 stops after the build (tools/arm-vm.sh runs the tests on an ARM kernel).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="$(realpath -m "${1:-$here/build-armhf}")"
triplet=arm-linux-gnueabihf
jobs="${JOBS:-2}"

installed() {
  dpkg-query -W -f='${Status}\n' "$1" 2>/dev/null | grep -q 'install ok installed'
}

packages=(crossbuild-essential-armhf qemu-user-static libcurl4-openssl-dev:armhf
          libapr1:armhf libstdc++6:armhf libgtest-dev:armhf cmake make pkg-config python3)
steps=()
if ! dpkg --print-foreign-architectures | grep -qx armhf; then
  steps+=("dpkg --add-architecture armhf")
  missing=("${packages[@]}")
else
  missing=()
  for p in "${packages[@]}"; do
    installed "$p" || missing+=("$p")
  done
fi
if [ ${#missing[@]} -gt 0 ]; then
  steps+=("apt-get update" "apt-get install -y ${missing[*]}")
fi
if [ ${#steps[@]} -gt 0 ]; then
  if [ "$(id -u)" != 0 ]; then
    echo "Missing for the ARM build. Run as root:"
    printf '  %s\n' "${steps[@]}"
    exit 1
  fi
  for step in "${steps[@]}"; do
    echo "+ $step"
    DEBIAN_FRONTEND=noninteractive $step
  done
fi

# The armhf APR headers differ from the native ones (apr.h), so the development package is
# unpacked into a sysroot of this build instead of being installed.
sysroot="$build/sysroot"
if [ ! -e "$sysroot/usr/include/apr-1.0/apr.h" ]; then
  mkdir -p "$build/debs" "$sysroot"
  (cd "$build/debs" && apt-get download libapr1-dev:armhf libapr1:armhf)
  for deb in "$build"/debs/*.deb; do
    dpkg-deb -x "$deb" "$sysroot"
  done
  # Point the package's pkg-config file into the sysroot.
  sed -i -E "s#^(prefix|libdir|includedir)=/usr#\\1=$sysroot/usr#" \
    "$sysroot/usr/lib/$triplet/pkgconfig/apr-1.pc"
  rm -f "$build/CMakeCache.txt"
fi

cmake -S "$here" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$here/cmake/armhf.cmake" \
  -DKIVO_ARMHF_SYSROOT="$sysroot" -DCMAKE_BUILD_TYPE=MinSizeRel -DKIVO_WERROR=ON
cmake --build "$build" -j"$jobs"

strip_tool="$triplet-strip"
"$strip_tool" -o "$build/kivo.stripped" "$build/kivo"
echo
echo "kivo for $("$triplet-readelf" -h "$build/kivo" | sed -n 's/^ *Machine: *//p')"
echo "stripped size: $(stat -c %s "$build/kivo.stripped") bytes"
echo "needs: $("$triplet-readelf" -d "$build/kivo" | sed -n 's/.*Shared library: \[\(.*\)\]/\1/p' | tr '\n' ' ')"
echo
if [ "${KIVO_ARM_BUILD_ONLY:-0}" = 1 ]; then
  exit 0
fi
# Kernel and system tests need netlink that user-mode emulation does not translate; they run
# on an ARM kernel in tools/arm-vm.sh. So do the unit tests that dump a neighbour table:
# KIVO_USER_EMULATION tells them to skip here.
cd "$build" && KIVO_USER_EMULATION=1 ctest -j"$jobs" --output-on-failure -L unit
