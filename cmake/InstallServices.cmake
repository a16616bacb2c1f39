# Runs at install time, with CMAKE_INSTALL_PREFIX the prefix being installed to (DESTDIR is
# added by file(INSTALL)). KIVO_DATA_DIR and KIVO_PID_DIR come from the build: empty data
# directory means beside the executable.
set(KIVO_SBIN "${CMAKE_INSTALL_PREFIX}/sbin/kivo")
set(KIVO_DIR "${CMAKE_INSTALL_PREFIX}/lib/kivo")
set(KIVO_BIN "${KIVO_DIR}/kivo")
# The system's own configuration for the prefix /usr, the prefix's otherwise.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(KIVO_ETC /etc)
  # Debian 12 keeps units under /lib (its file list and lintian expect them there).
  set(kivo_unitdir /lib/systemd/system)
else()
  set(KIVO_ETC "${CMAKE_INSTALL_PREFIX}/etc")
  set(kivo_unitdir "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
endif()

string(REGEX REPLACE "/+$" "" kivo_piddir "${KIVO_PID_DIR}")
set(KIVO_PID_FILE "${kivo_piddir}/kivo.pid")
if(KIVO_DATA_DIR STREQUAL "")
  set(KIVO_DATA "${KIVO_DIR}")
  set(KIVO_DATA_DIR_FIXED "")
  set(KIVO_UNIT_PLACES "# kivo writes its files beside its executable, its pid file in ${kivo_piddir}.
ProtectSystem=full
ReadWritePaths=${KIVO_DIR}")
else()
  string(REGEX REPLACE "/+$" "" KIVO_DATA "${KIVO_DATA_DIR}")
  set(KIVO_DATA_DIR_FIXED "${KIVO_DATA}")
  set(KIVO_UNIT_PLACES "# The account, caches and log in ${KIVO_DATA}, the pid file in ${kivo_piddir}: the rest of
# the file system is read-only to kivo.
ProtectSystem=strict
PrivateTmp=yes")
  if(KIVO_DATA MATCHES "^/var/lib/(.+)$")
    string(APPEND KIVO_UNIT_PLACES "\nStateDirectory=${CMAKE_MATCH_1}\nStateDirectoryMode=0700")
  else()
    string(APPEND KIVO_UNIT_PLACES "\nReadWritePaths=${KIVO_DATA}")
  endif()
  if(kivo_piddir MATCHES "^/run/(.+)$")
    # Kept when the unit stops or fails to start: an instance started by hand may hold its
    # pid file there.
    string(APPEND KIVO_UNIT_PLACES
           "\nRuntimeDirectory=${CMAKE_MATCH_1}\nRuntimeDirectoryPreserve=yes")
  else()
    string(APPEND KIVO_UNIT_PLACES "\nReadWritePaths=${kivo_piddir}")
  endif()
endif()

set(kivo_exec_perms OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
                    WORLD_EXECUTE)
foreach(name kivo.service kivo.init kivo.default kivo-notify kivo.ip-up kivo.dhclient)
  configure_file("${KIVO_PACKAGING_DIR}/${name}.in" "${KIVO_GENERATED_DIR}/${name}" @ONLY)
endforeach()

file(INSTALL "${KIVO_GENERATED_DIR}/kivo.service" DESTINATION "${kivo_unitdir}")
file(INSTALL "${KIVO_GENERATED_DIR}/kivo.init" DESTINATION "${KIVO_ETC}/init.d" RENAME kivo
     FILE_PERMISSIONS ${kivo_exec_perms})
file(INSTALL "${KIVO_GENERATED_DIR}/kivo.default" DESTINATION "${KIVO_ETC}/default" RENAME kivo)
file(INSTALL "${KIVO_GENERATED_DIR}/kivo-notify" DESTINATION "${KIVO_DIR}"
     FILE_PERMISSIONS ${kivo_exec_perms})
file(INSTALL "${KIVO_GENERATED_DIR}/kivo.ip-up" DESTINATION "${KIVO_ETC}/ppp/ip-up.d" RENAME kivo
     FILE_PERMISSIONS ${kivo_exec_perms})
# dhclient-script sources its hooks: no execute bit needed, none wanted.
file(INSTALL "${KIVO_GENERATED_DIR}/kivo.dhclient" DESTINATION "${KIVO_ETC}/dhcp/dhclient-exit-hooks.d"
     RENAME kivo)
