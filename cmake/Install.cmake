# Installation and the Debian package.
#
# kivo writes its configuration, caches and log next to its executable, so the executable
# gets a directory of its own, <prefix>/lib/kivo, and <prefix>/sbin/kivo is a relative link
# to it (the program follows the link to its real directory).
include(GNUInstallDirs)

set(KIVO_PACKAGING_DIR ${CMAKE_CURRENT_SOURCE_DIR}/packaging)

install(TARGETS kivo RUNTIME DESTINATION lib/kivo)

file(CREATE_LINK ../lib/kivo/kivo ${CMAKE_CURRENT_BINARY_DIR}/kivo-sbin-link SYMBOLIC)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/kivo-sbin-link DESTINATION ${CMAKE_INSTALL_SBINDIR}
        RENAME kivo)

# The manual page names the project's version; the changelog's newest entry must be this
# version's, or the package would describe another release than it holds.
set(KIVO_VERSION ${PROJECT_VERSION})
configure_file(${KIVO_PACKAGING_DIR}/kivo.8.in ${CMAKE_CURRENT_BINARY_DIR}/kivo.8 @ONLY)
file(STRINGS ${KIVO_PACKAGING_DIR}/debian/changelog kivo_changelog_top LIMIT_COUNT 1)
if(NOT kivo_changelog_top MATCHES "^kivo \\(${PROJECT_VERSION}-[0-9]+\\) ")
  message(FATAL_ERROR "packaging/debian/changelog: the newest entry is not version "
                      "${PROJECT_VERSION} (CMakeLists.txt): ${kivo_changelog_top}")
endif()

find_program(KIVO_GZIP gzip REQUIRED)
add_custom_command(OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/kivo.8.gz
  COMMAND ${KIVO_GZIP} -9 -n -c ${CMAKE_CURRENT_BINARY_DIR}/kivo.8 > ${CMAKE_CURRENT_BINARY_DIR}/kivo.8.gz
  DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/kivo.8
  VERBATIM)
add_custom_target(kivo-man ALL DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/kivo.8.gz)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/kivo.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)

# The copyright notice and the Debian changelog, as the package's documentation.
add_custom_command(OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/changelog.Debian.gz
  COMMAND ${KIVO_GZIP} -9 -n -c ${KIVO_PACKAGING_DIR}/debian/changelog
          > ${CMAKE_CURRENT_BINARY_DIR}/changelog.Debian.gz
  DEPENDS ${KIVO_PACKAGING_DIR}/debian/changelog
  VERBATIM)
add_custom_target(kivo-changelog ALL DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/changelog.Debian.gz)
install(FILES ${KIVO_PACKAGING_DIR}/debian/copyright ${CMAKE_CURRENT_BINARY_DIR}/changelog.Debian.gz
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/kivo)

# The unit, the init script, /etc/default/kivo and the network hooks name the program and its
# places by their installed paths, which are known only at install time (cmake --install
# --prefix, and CPack installs with its own prefix).
install(CODE "set(KIVO_PACKAGING_DIR \"${KIVO_PACKAGING_DIR}\")
set(KIVO_GENERATED_DIR \"${CMAKE_CURRENT_BINARY_DIR}/install-generated\")
set(KIVO_DATA_DIR \"${KIVO_DATA_DIR}\")
set(KIVO_PID_DIR \"${KIVO_PID_DIR}\")")
install(SCRIPT ${CMAKE_CURRENT_LIST_DIR}/InstallServices.cmake)

# Debian package: make deb (a build with the distribution's places and flags, see
# packaging/build-dist.sh, then cpack -G DEB).
set(CPACK_PACKAGE_NAME kivo)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_PACKAGE_CONTACT "kivo maintainers <kivo@example.com>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "dynamic-DNS update client for Linux home routers")
set(CPACK_PACKAGE_DESCRIPTION
  "kivo keeps one account's DNS records current at an HTTP update service:\n\
the router's public IPv4 and IPv6 addresses and the IPv6 addresses of the\n\
LAN devices that the account names by MAC address.")
set(CPACK_GENERATOR DEB)
# Install with the package's own prefix, so that the generated service files name /usr.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# invoke-rc.d --skip-systemd-native in the maintainer scripts.
set(CPACK_DEBIAN_PACKAGE_PREDEPENDS "init-system-helpers (>= 1.54~)")
if(CMAKE_CROSSCOMPILING)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE armhf)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6, libgcc-s1, libapr1, libcurl4")
else()
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
# The maintainer scripts name the account's directory and the pid file's as this build has
# them.
if(KIVO_DATA_DIR STREQUAL "")
  set(KIVO_DATA /usr/lib/kivo)
else()
  string(REGEX REPLACE "/+$" "" KIVO_DATA "${KIVO_DATA_DIR}")
endif()
string(REGEX REPLACE "/+$" "" KIVO_PID_DIR_OF_PACKAGE "${KIVO_PID_DIR}")
set(kivo_control_files)
foreach(script postinst prerm postrm)
  configure_file(${KIVO_PACKAGING_DIR}/debian/${script}.in
                 ${CMAKE_CURRENT_BINARY_DIR}/debian/${script} @ONLY)
  list(APPEND kivo_control_files ${CMAKE_CURRENT_BINARY_DIR}/debian/${script})
endforeach()
configure_file(${KIVO_PACKAGING_DIR}/debian/conffiles ${CMAKE_CURRENT_BINARY_DIR}/debian/conffiles COPYONLY)
list(APPEND kivo_control_files ${CMAKE_CURRENT_BINARY_DIR}/debian/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${kivo_control_files}")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
