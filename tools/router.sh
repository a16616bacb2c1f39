#!/bin/bash
# Builds the router flavour of kivo: one executable that needs only the C library, linked
# statically with a small libcurl (HTTP and HTTPS through mbedTLS, nothing else, threaded
# resolver) made from Debian's curl source package, with mbedTLS (Debian's on the host; on
# armhf one made from Debian's mbedtls source package with 64-bit time), Debian's APR, and
# libstdc++ and libgcc; -Os, LTO, unused sections dropped.
#   tools/router.sh [host|armhf] [BUILD_DIR]    (default build-router, build-router-armhf)
# The host build is for measuring and testing; the armhf build is the one to ship.
# libcurl (and mbedTLS) are built once per build tree and kept under BUILD_DIR/deps; a rerun
# only rebuilds kivo. KIVO_ROUTER_CA_BUNDLE names the CA bundle compiled into libcurl
# (default /etc/ssl/certs/ca-certificates.crt); KIVO_ROUTER_CMAKE_FLAGS adds settings of
# kivo's own build (e.g. "-DKIVO_IPV4_URL=https://... -DKIVO_IPV6_URL=https://...").
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
arch="${1:-host}"
case "$arch" in
host) default_build="$here/build-router" ;;
armhf) default_build="$here/build-router-armhf" ;;
*)
  echo "usage: tools/router.sh [host|armhf] [BUILD_DIR]" >&2
  exit 2
  ;;
esac
build="$(realpath -m "${2:-$default_build}")"
jobs="${JOBS:-2}"
ca_bundle="${KIVO_ROUTER_CA_BUNDLE:-/etc/ssl/certs/ca-certificates.crt}"
deps="$build/deps"
keyring=/usr/share/keyrings/debian-archive-keyring.gpg

# --- packages --------------------------------------------------------------------------
packages=(cmake make g++ pkg-config dpkg-dev debian-archive-keyring libapr1-dev
          libmbedtls-dev ca-certificates)
if [ "$arch" = armhf ]; then
  triplet=arm-linux-gnueabihf
  # mbedTLS for armhf is built here from source (below), with python3 for its configuration.
  packages+=(crossbuild-essential-armhf libc6:armhf libstdc++6:armhf qemu-user-static python3)
  if ! dpkg --print-foreign-architectures | grep -qx armhf; then
    if [ "$(id -u)" != 0 ]; then
      echo "The armhf router build needs the armhf architecture. Run as root:"
      echo "  dpkg --add-architecture armhf && apt-get update"
      exit 1
    fi
    echo "+ dpkg --add-architecture armhf"
    dpkg --add-architecture armhf
    apt-get update
  fi
else
  triplet="$(gcc -dumpmachine)"
fi
"$here/tools/need-packages.sh" "${packages[@]}"

# --- sources, through a package list private to this build ------------------------------
# apt checks the archive's signature on the Release file, the Sources index against it and
# every downloaded file against the index; dpkg-source checks the files against the .dsc.
# The machine's own apt configuration and lists are neither read for sources nor changed.
apt_dir="$deps/apt"
apt_opts=(-o "Dir::Etc::SourceList=$apt_dir/sources.list" -o Dir::Etc::SourceParts=/dev/null
          -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache"
          -o APT::Sandbox::User=root -o Acquire::AllowInsecureRepositories=false)
apt_updated=""
# fetch_source PACKAGE: Debian's source of PACKAGE, unpacked with its patches applied, in
# $deps/src-PACKAGE/PACKAGE-VERSION.
fetch_source() {
  local pkg="$1" dest="$deps/src-$1"
  if [ -z "$apt_updated" ]; then
    mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
    cat >"$apt_dir/sources.list" <<EOF
deb-src [signed-by=$keyring] http://deb.debian.org/debian bookworm main
deb-src [signed-by=$keyring] http://deb.debian.org/debian bookworm-updates main
deb-src [signed-by=$keyring] http://deb.debian.org/debian-security bookworm-security main
EOF
    apt-get "${apt_opts[@]}" update
    apt_updated=1
  fi
  rm -rf "$dest.new"
  mkdir -p "$dest.new"
  (cd "$dest.new" && apt-get "${apt_opts[@]}" source "$pkg")
  local dir
  dir=$(find "$dest.new" -mindepth 1 -maxdepth 1 -type d -name "$pkg-*" | head -1)
  if [ -z "$dir" ]; then
    echo "apt-get source $pkg gave no unpacked source" >&2
    exit 1
  fi
  if [ "$pkg" = curl ]; then
    # The tree as Debian builds its OpenSSL flavour: without the last two patches, which
    # rename the library for the GnuTLS and NSS flavours.
    (cd "$dir" && patch -s -R -p1 <debian/patches/99_nss.patch &&
      patch -s -R -p1 <debian/patches/90_gnutls.patch)
  fi
  rm -rf "$dest"
  mv "$dest.new" "$dest"
}
# source_dir PACKAGE FILE: sets src_dir to the unpacked source, fetched first unless it holds
# FILE.
source_dir() {
  src_dir=$(find "$deps/src-$1" -mindepth 1 -maxdepth 1 -type d -name "$1-*" 2>/dev/null | head -1 || true)
  if [ -z "$src_dir" ] || [ ! -e "$src_dir/$2" ]; then
    fetch_source "$1"
    src_dir=$(find "$deps/src-$1" -mindepth 1 -maxdepth 1 -type d -name "$1-*" | head -1)
  fi
}

# --- mbedTLS (armhf) ------------------------------------------------------------------------
# Debian 12's armhf mbedTLS is built with a 32-bit time_t: from 2038 on its certificate
# validity checks would get no usable time from time() and gmtime_r(), and every https
# connection would fail. The armhf build makes its own from Debian's source, configured as
# Debian configures it, with 64-bit time and file offsets; libcurl and kivo link that one.
# The host build links Debian's (64-bit time_t already).
if [ "$arch" = armhf ]; then
  source_dir mbedtls include/mbedtls/config.h
  mbedtls_src="$src_dir"
  # Without LTO, as Debian builds it: optimisation across its files could reach into its
  # constant-time code (LTO would save another 29 KB of kivo).
  mbedtls_cflags=(-Os -ffunction-sections -fdata-sections -D_FILE_OFFSET_BITS=64
                  -D_TIME_BITS=64)
  # Debian's settings on top of the upstream defaults (its debian/rules).
  mbedtls_settings=(MBEDTLS_DEPRECATED_WARNING MBEDTLS_HAVEGE_C MBEDTLS_MD2_C MBEDTLS_MD4_C
                    MBEDTLS_THREADING_C MBEDTLS_THREADING_PTHREAD MBEDTLS_CMAC_C
                    MBEDTLS_SSL_DTLS_SRTP)
  mbedtls_stamp_text="$(basename "$mbedtls_src") $triplet-gcc ${mbedtls_cflags[*]} ${mbedtls_settings[*]}"
  mbedtls_stamp="$deps/mbedtls/.kivo-config"
  if [ ! -f "$deps/mbedtls/lib/libmbedtls.a" ] ||
    [ "$(cat "$mbedtls_stamp" 2>/dev/null)" != "$mbedtls_stamp_text" ]; then
    echo "== mbedTLS from $(basename "$mbedtls_src") for $triplet"
    rm -rf "$deps/mbedtls-build" "$deps/mbedtls"
    cp -a "$mbedtls_src" "$deps/mbedtls-build"
    for setting in "${mbedtls_settings[@]}"; do
      /usr/bin/python3 "$deps/mbedtls-build/scripts/config.py" \
        -f "$deps/mbedtls-build/include/mbedtls/config.h" set "$setting"
    done
    nice -n 10 make -C "$deps/mbedtls-build/library" -j"$jobs" \
      CC="$triplet-gcc" AR="$triplet-gcc-ar" CFLAGS="${mbedtls_cflags[*]}" \
      libmbedcrypto.a libmbedx509.a libmbedtls.a >"$deps/mbedtls-build/make.log" 2>&1 ||
      { tail -40 "$deps/mbedtls-build/make.log"; exit 1; }
    mkdir -p "$deps/mbedtls/lib" "$deps/mbedtls/include"
    cp "$deps/mbedtls-build/library"/libmbed{crypto,x509,tls}.a "$deps/mbedtls/lib/"
    cp -a "$deps/mbedtls-build/include/mbedtls" "$deps/mbedtls/include/"
    "$triplet-gcc" "${mbedtls_cflags[@]}" -I"$deps/mbedtls/include" "$here/tools/router-x509-time.c" \
      -o "$deps/mbedtls-build/x509-time" -Wl,--wrap=__time64 \
      "$deps/mbedtls/lib/libmbedx509.a" "$deps/mbedtls/lib/libmbedcrypto.a"
    if ! qemu-arm-static "$deps/mbedtls-build/x509-time"; then
      echo "this mbedTLS would reject every certificate after 2038" >&2
      rm -rf "$deps/mbedtls"
      exit 1
    fi
    printf '%s' "$mbedtls_stamp_text" >"$mbedtls_stamp"
  fi
  echo "mbedTLS: $(basename "$mbedtls_src") (built here, 64-bit time)"
  mbedtls_prefix="$deps/mbedtls"
  mbedtls_libdir="$mbedtls_prefix/lib"
  mbedtls_opt=(--with-mbedtls="$mbedtls_prefix")
else
  mbedtls_prefix=""
  mbedtls_libdir="/usr/lib/$triplet"
  mbedtls_opt=(--with-mbedtls)
fi

source_dir curl configure
curl_src="$src_dir"

# --- libcurl --------------------------------------------------------------------------
if [ "$arch" = armhf ]; then
  cross="$triplet-"
  host_opt=(--host="$triplet")
  # kivo's own objects use 64-bit time and file offsets on 32-bit targets; libcurl too, so
  # that its internal clock and date handling go past 2038 as well.
  extra_cflags="-D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64"
else
  cross=""
  host_opt=()
  extra_cflags=""
fi
curl_cflags="-Os -flto -ffunction-sections -fdata-sections $extra_cflags"
curl_config=(
  "${host_opt[@]}" --prefix="$deps/curl" --disable-shared --enable-static
  "${mbedtls_opt[@]}" --without-openssl --without-gnutls --without-wolfssl --without-bearssl
  --without-rustls --without-nss
  --with-ca-bundle="$ca_bundle" --without-ca-path --without-ca-fallback
  --enable-http --enable-proxy --enable-ipv6 --enable-threaded-resolver --disable-ares
  --disable-ftp --disable-file --disable-ldap --disable-ldaps --disable-rtsp --disable-dict
  --disable-telnet --disable-tftp --disable-pop3 --disable-imap --disable-smb --disable-smtp
  --disable-gopher --disable-mqtt --disable-websockets
  --disable-manual --disable-libcurl-option --disable-verbose --disable-sspi
  --disable-crypto-auth --disable-ntlm --disable-ntlm-wb --disable-tls-srp
  --disable-unix-sockets --disable-cookies --disable-dnsshuffle
  --disable-doh --disable-alt-svc --disable-hsts --disable-mime --disable-netrc
  --disable-dateparse --disable-progress-meter --disable-get-easy-options
  --disable-headers-api --disable-ech
  --without-zlib --without-brotli --without-zstd --without-libpsl --without-libidn2
  --without-nghttp2 --without-nghttp3 --without-ngtcp2 --without-quiche --without-msh3
  --without-librtmp --without-libssh2 --without-libssh --without-wolfssh --without-libgsasl
  --without-gssapi --without-hyper
)
# A rebuilt mbedTLS rebuilds libcurl against it.
stamp_text="$(basename "$curl_src") ${cross}gcc $curl_cflags ${curl_config[*]}${mbedtls_stamp_text:+ $mbedtls_stamp_text}"
stamp="$deps/curl/.kivo-config"
if [ ! -f "$deps/curl/lib/libcurl.a" ] || [ "$(cat "$stamp" 2>/dev/null)" != "$stamp_text" ]; then
  echo "== libcurl from $(basename "$curl_src") for $triplet"
  rm -rf "$deps/curl-build" "$deps/curl"
  mkdir -p "$deps/curl-build"
  if ! (cd "$deps/curl-build" &&
    CC="${cross}gcc" AR="${cross}gcc-ar" RANLIB="${cross}gcc-ranlib" NM="${cross}gcc-nm" \
      CFLAGS="$curl_cflags" CPPFLAGS="" LDFLAGS="-L$mbedtls_libdir" \
      PKG_CONFIG_LIBDIR="/usr/lib/$triplet/pkgconfig" \
      nice -n 10 "$curl_src/configure" "${curl_config[@]}" >configure.log 2>&1); then
    tail -40 "$deps/curl-build/configure.log"
    exit 1
  fi
  nice -n 10 make -C "$deps/curl-build/lib" -j"$jobs" >"$deps/curl-build/make.log" 2>&1 ||
    { tail -40 "$deps/curl-build/make.log"; exit 1; }
  make -C "$deps/curl-build/lib" install >/dev/null
  make -C "$deps/curl-build/include" install >/dev/null
  grep -E '^  (Protocols|Features|SSL|Resolver|ca cert bundle):' "$deps/curl-build/configure.log" \
    >"$deps/curl/features.txt" || true
  printf '%s' "$stamp_text" >"$stamp"
fi
echo "libcurl: $(basename "$curl_src")"
sed 's/^ */  /' "$deps/curl/features.txt" 2>/dev/null || true

# --- kivo -------------------------------------------------------------------------------
cmake_args=(-DKIVO_ROUTER=ON -DKIVO_ROUTER_CURL="$deps/curl" -DKIVO_ROUTER_MBEDTLS="$mbedtls_prefix"
            -DCMAKE_BUILD_TYPE=MinSizeRel
            -DKIVO_WERROR=ON)
targets=(kivo kivo-fast kivo-zero)
if [ "$arch" = armhf ]; then
  # The armhf APR development files cannot be installed beside the native ones (apr.h
  # differs), so they are unpacked into a sysroot of this build.
  sysroot="$build/sysroot"
  if [ ! -e "$sysroot/usr/lib/$triplet/libapr-1.a" ]; then
    mkdir -p "$deps/debs" "$sysroot"
    (cd "$deps/debs" && apt-get download libapr1-dev:armhf libapr1:armhf)
    for deb in "$deps"/debs/*.deb; do
      dpkg-deb -x "$deb" "$sysroot"
    done
    sed -i -E "s#^(prefix|libdir|includedir)=/usr#\\1=$sysroot/usr#" \
      "$sysroot/usr/lib/$triplet/pkgconfig/apr-1.pc"
    rm -f "$build/CMakeCache.txt"
  fi
  cmake_args+=(-DCMAKE_TOOLCHAIN_FILE="$here/cmake/armhf.cmake" -DKIVO_ARMHF_SYSROOT="$sysroot"
               -DKIVO_TESTS=OFF)
  targets=(kivo)
else
  # The host build also runs the download tests and a subset of the system tests
  # (make test-router), so that the shipped libcurl configuration is tested on every run,
  # and makes the https twin that make bench measures.
  targets+=(unit_download_test kivo-https)
fi
# shellcheck disable=SC2206 # the extra settings are split into words on purpose
cmake_args+=(${KIVO_ROUTER_CMAKE_FLAGS:-})
cmake -S "$here" -B "$build" "${cmake_args[@]}" >/dev/null
nice -n 10 cmake --build "$build" -j"$jobs" --target "${targets[@]}"

"${cross}strip" -o "$build/kivo.stripped" "$build/kivo"
echo
echo "kivo (router flavour) for $("${cross}readelf" -h "$build/kivo" | sed -n 's/^ *Machine: *//p')"
echo "stripped size: $(stat -c %s "$build/kivo.stripped") bytes"
echo "needs: $("${cross}readelf" -d "$build/kivo" | sed -n 's/.*Shared library: \[\(.*\)\]/\1/p' | tr '\n' ' ')"
