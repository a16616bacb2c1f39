# Cross build for 32-bit ARM routers (ARMv7, hard-float EABI) with Debian's cross toolchain
# (crossbuild-essential-armhf). Libraries come from Debian's armhf multiarch packages; APR's
# headers come from a private sysroot because the armhf APR development package cannot be
# installed beside the native one. tools/arm.sh prepares all of it.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(KIVO_TRIPLET arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${KIVO_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${KIVO_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${KIVO_TRIPLET})

# 64-bit time_t and file offsets for everything compiled with this toolchain, kivo and any
# library built from source for it alike: Debian 12's armhf ABI ends in 2038.
set(KIVO_TIME64_FLAGS "-D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64")
set(CMAKE_C_FLAGS_INIT "${KIVO_TIME64_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${KIVO_TIME64_FLAGS}")

# The unpacked armhf APR development files; try_compile projects see it through the
# environment, since they do not inherit the cache.
if(KIVO_ARMHF_SYSROOT)
  set(ENV{KIVO_ARMHF_SYSROOT} "${KIVO_ARMHF_SYSROOT}")
else()
  set(KIVO_ARMHF_SYSROOT "$ENV{KIVO_ARMHF_SYSROOT}")
endif()

# Only armhf .pc files: never the build machine's.
set(ENV{PKG_CONFIG_LIBDIR}
    "${KIVO_ARMHF_SYSROOT}/usr/lib/${KIVO_TRIPLET}/pkgconfig:/usr/lib/${KIVO_TRIPLET}/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

set(CMAKE_FIND_ROOT_PATH "${KIVO_ARMHF_SYSROOT}" /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test binaries run under user-mode emulation with the armhf multiarch runtime (libc6,
# libstdc++6 :armhf), the same build of the C library as the libraries they link. Pointing
# the emulator at the cross toolchain's own C library instead (-L /usr/arm-linux-gnueabihf)
# mixes two builds of it in one process, and threads crash.
find_program(KIVO_QEMU_ARM NAMES qemu-arm-static qemu-arm)
if(KIVO_QEMU_ARM)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${KIVO_QEMU_ARM}")
endif()
