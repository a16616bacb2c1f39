#!/bin/bash
# Runs the armhf unit and kernel tests on a 32-bit ARM kernel: Debian's armmp kernel under
# qemu-system-arm (-M virt), booted straight into an initramfs that holds the test programs,
# their shared libraries, busybox, iproute2's ip and a Python for the stand-in service. The
# guest reports on the serial console; the last status line decides.
#   tools/arm-vm.sh [BUILD_DIR]      (default build-armhf; built by tools/arm.sh if needed)
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="$(realpath -m "${1:-$here/build-armhf}")"
triplet=arm-linux-gnueabihf
vm="$build/vm"
limit="${KIVO_VM_TIMEOUT:-600}"

KIVO_ARM_BUILD_ONLY=1 "$here/tools/arm.sh" "$build"
"$here/tools/need-packages.sh" qemu-system-arm cpio gzip

# Guest packages are only unpacked, never installed: busybox-static:armhf would replace the
# machine's busybox. apt-get download checks them against the signed archive index.
guest_packages=(busybox-static:armhf dash:armhf iproute2:armhf libbpf1:armhf libbsd0:armhf libmd0:armhf
  libcap2:armhf libelf1:armhf libmnl0:armhf libselinux1:armhf libpcre2-8-0:armhf
  libtirpc3:armhf libxtables12:armhf libgssapi-krb5-2:armhf libkrb5-3:armhf
  libk5crypto3:armhf libkrb5support0:armhf libcom-err2:armhf libkeyutils1:armhf
  libdb5.3:armhf zlib1g:armhf python3.11-minimal:armhf libpython3.11-minimal:armhf
  libpython3.11-stdlib:armhf libexpat1:armhf libffi8:armhf openssl:armhf libssl3:armhf)
if [ "$(cat "$vm/debs/.done" 2>/dev/null)" != "${guest_packages[*]}" ]; then
  kernel_package=$(apt-cache depends linux-image-armmp:armhf | sed -n 's/^ *Depends: \(linux-image-[^ ]*\)$/\1/p' | head -n1)
  if [ -z "$kernel_package" ]; then
    apt-get update
    kernel_package=$(apt-cache depends linux-image-armmp:armhf | sed -n 's/^ *Depends: \(linux-image-[^ ]*\)$/\1/p' | head -n1)
  fi
  rm -rf "$vm/debs" "$vm/pkgroot"
  mkdir -p "$vm/debs"
  # _apt cannot write into a directory under a private build tree.
  chmod 0777 "$vm/debs"
  (cd "$vm/debs" && apt-get download "$kernel_package" "${guest_packages[@]}")
  echo "${guest_packages[*]}" >"$vm/debs/.done"
  rm -rf "$vm/pkgroot"
fi
if [ ! -e "$vm/pkgroot/.done" ]; then
  rm -rf "$vm/pkgroot"
  mkdir -p "$vm/pkgroot"
  for deb in "$vm"/debs/*.deb; do
    dpkg-deb -x "$deb" "$vm/pkgroot"
  done
  touch "$vm/pkgroot/.done"
fi
pkgroot="$vm/pkgroot"
kernel=$(find "$pkgroot/boot" -name "vmlinuz-*" | head -n1)
kversion=${kernel##*/vmlinuz-}

root="$vm/initramfs"
rm -rf "$root"
mkdir -p "$root"/{bin,sbin,usr/bin,usr/sbin,lib/modules,etc,proc,sys,dev,tmp,run,root,kivo/tests}

lib_dirs=("$pkgroot/lib/$triplet" "$pkgroot/usr/lib/$triplet" "/lib/$triplet" "/usr/lib/$triplet")
# Copies the shared libraries that an ELF file needs, transitively, into the guest's /lib.
# Fails when one cannot be found.
add_libs() {
  local needed lib dir found
  needed=$("$triplet-readelf" -d "$1" | sed -n 's/.*Shared library: \[\(.*\)\]/\1/p')
  for lib in $needed; do
    [ -e "$root/lib/$lib" ] && continue
    found=""
    for dir in "${lib_dirs[@]}"; do
      if [ -e "$dir/$lib" ]; then
        found="$dir/$lib"
        break
      fi
    done
    if [ -z "$found" ]; then
      echo "arm-vm: $lib (needed by ${1##*/}) not found" >&2
      return 1
    fi
    cp -L "$found" "$root/lib/$lib"
    add_libs "$root/lib/$lib" || return 1
  done
}

cp "$pkgroot/bin/busybox" "$root/bin/busybox"
# The shell of system() and popen(): busybox's own would run its ip applet, which knows no veth
# pairs and no namespaces, in place of iproute2's.
cp "$pkgroot/bin/dash" "$root/bin/sh"
add_libs "$root/bin/sh"
cp "$pkgroot/bin/ip" "$root/sbin/ip"
add_libs "$root/sbin/ip"
cp "$pkgroot/usr/bin/python3.11" "$root/usr/bin/python3"
add_libs "$root/usr/bin/python3"
mkdir -p "$root/usr/lib"
cp -a "$pkgroot/usr/lib/python3.11" "$root/usr/lib/"
rm -rf "$root/usr/lib/python3.11/test" "$root/usr/lib/python3.11/"{idlelib,tkinter,ensurepip,lib2to3,pydoc_data}
for module in "$root"/usr/lib/python3.11/lib-dynload/*.so; do
  # A module whose library is not in the guest is left out; the stand-in does not use it.
  add_libs "$module" 2>/dev/null || rm -f "$module"
done
# Compiled once here: compiling the standard library at every start of the stand-in under
# emulation costs seconds each time.
/usr/bin/python3 -m compileall -q -j 0 --invalidation-mode unchecked-hash "$root/usr/lib/python3.11" >/dev/null || true
# The modules the tests need, each after those it needs (the package has no modules.dep: a
# module's own "depends=" field names them); the guest loads them in the order written.
moddir="$pkgroot/lib/modules/$kversion"
: >"$root/lib/modules/order"
add_module() {
  local file dep
  grep -qx "$1.ko" "$root/lib/modules/order" && return 0
  file=$(find "$moddir" -name "$1.ko" | head -n1)
  if [ -z "$file" ]; then
    echo "arm-vm: no module $1 in $kversion" >&2
    return 1
  fi
  for dep in $(tr '\0' '\n' <"$file" | sed -n 's/^depends=//p' | tr ',' ' '); do
    add_module "$dep" || return 1
  done
  cp "$file" "$root/lib/modules/$1.ko"
  echo "$1.ko" >>"$root/lib/modules/order"
}
for module in veth tun bridge 8021q macvlan; do
  add_module "$module"
done
# The stand-in's TLS listener makes its test CA and certificates with the openssl command, and
# the https tests put that CA in /etc/ssl/certs, where libcurl looks for the system's bundle.
cp "$pkgroot/usr/bin/openssl" "$root/usr/bin/openssl"
add_libs "$root/usr/bin/openssl"
mkdir -p "$root/etc/ssl/certs" "$root/etc/ssl/private" "$root/usr/lib/ssl"
cp "$pkgroot/etc/ssl/openssl.cnf" "$root/etc/ssl/openssl.cnf"
cp -a "$pkgroot"/usr/lib/ssl/{openssl.cnf,certs,private} "$root/usr/lib/ssl/"

"$triplet-gcc" -O2 -Wall -Wextra -Werror -D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64 \
  -o "$root/kivo/setclock" "$here/tools/arm-vm/setclock.c"
add_libs "$root/kivo/setclock"
for t in "$build"/tests/unit_*_test "$build"/tests/kernel_*_test; do
  cp "$t" "$root/kivo/tests/"
  add_libs "$t"
done
ls "$root"/kivo/tests/kernel_*_test >/dev/null
cp "$here/tests/common/nsrun.sh" "$root/kivo/nsrun.sh"
cp "$here/tests/standin/standin.py" "$root/kivo/standin.py"
cp "$here/tools/arm-vm/init" "$root/init"
cp -L "${lib_dirs[2]}/../ld-linux-armhf.so.3" "$root/lib/ld-linux-armhf.so.3" 2>/dev/null ||
  cp -L "/usr/lib/$triplet/ld-linux-armhf.so.3" "$root/lib/ld-linux-armhf.so.3"

printf 'root:x:0:0:root:/root:/bin/sh\nnobody:x:65534:65534:nobody:/nonexistent:/bin/false\n' >"$root/etc/passwd"
printf 'root:x:0:\nnogroup:x:65534:\n' >"$root/etc/group"
printf 'hosts: files dns\npasswd: files\ngroup: files\n' >"$root/etc/nsswitch.conf"
# As on Debian: every address of a name in the hosts file, not only the first line's.
printf 'multi on\n' >"$root/etc/host.conf"
printf '127.0.0.1 localhost\n::1 localhost6\n' >"$root/etc/hosts"
# The C library's default when the file is missing, written out because the tests bind their
# own name server's file over it.
printf 'nameserver 127.0.0.1\n' >"$root/etc/resolv.conf"

(cd "$root" && find . -print0 | LC_ALL=C sort -z | cpio --null -o -H newc --quiet) | gzip -1 >"$vm/initramfs.cpio.gz"
echo "arm-vm: kernel $kversion, initramfs $(($(stat -c %s "$vm/initramfs.cpio.gz") / 1024)) KiB"

console="$vm/console.log"
set +e
timeout --foreground -k 10 "$limit" qemu-system-arm -M virt,highmem=off -cpu cortex-a15 -smp 2 -m 1024 \
  -nographic -no-reboot -monitor none -serial stdio \
  -kernel "$kernel" -initrd "$vm/initramfs.cpio.gz" \
  -append "console=ttyAMA0 panic=-1 quiet rdinit=/init" </dev/null 2>&1 | tee "$console" |
  grep --line-buffered -E '^(kivo-vm|KIVO-VM-RESULT)|^\[(  FAILED|       OK) |Failure|Kernel panic'
qemu_status=${PIPESTATUS[0]}
set -e
result=$(tr -d '\r' <"$console" | grep -E '^KIVO-VM-RESULT: ' | tail -n1)
if [ "$qemu_status" = 124 ]; then
  echo "arm-vm: the machine did not finish within $limit s (console: $console)"
  exit 1
fi
case "$result" in
"KIVO-VM-RESULT: PASS"*) echo "arm-vm: passed (console: $console)" ;;
"") echo "arm-vm: no result from the machine, qemu status $qemu_status (console: $console)"; exit 1 ;;
*) echo "arm-vm: failed (console: $console)"; exit 1 ;;
esac
