# Runs at install time, with CMAKE_INSTALL_PREFIX the prefix being installed to (DESTDIR is
# added by file(INSTALL)).
set(KIVO_SBIN "${CMAKE_INSTALL_PREFIX}/sbin/kivo")
set(KIVO_DIR "${CMAKE_INSTALL_PREFIX}/lib/kivo")
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(kivo_initdir /etc/init.d)
else()
  set(kivo_initdir "${CMAKE_INSTALL_PREFIX}/etc/init.d")
endif()

configure_file("${KIVO_PACKAGING_DIR}/kivo.service.in" "${KIVO_GENERATED_DIR}/kivo.service" @ONLY)
configure_file("${KIVO_PACKAGING_DIR}/kivo.init.in" "${KIVO_GENERATED_DIR}/kivo" @ONLY)

file(INSTALL "${KIVO_GENERATED_DIR}/kivo.service"
     DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
file(INSTALL "${KIVO_GENERATED_DIR}/kivo" DESTINATION "${kivo_initdir}"
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                      WORLD_READ WORLD_EXECUTE)
