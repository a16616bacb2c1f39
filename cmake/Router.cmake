# The router flavour (tools/router.sh): one executable that needs only the C library. libcurl
# comes from the prefix tools/router.sh built it into (HTTP and HTTPS through mbedTLS); APR,
# mbedTLS, libstdc++ and libgcc are linked statically; -Os, LTO and unused sections dropped.
set(KIVO_ROUTER_CURL "" CACHE PATH "Prefix of the static libcurl made by tools/router.sh")
if(NOT EXISTS "${KIVO_ROUTER_CURL}/lib/libcurl.a")
  message(FATAL_ERROR "KIVO_ROUTER=ON needs KIVO_ROUTER_CURL, a prefix holding lib/libcurl.a "
                      "(tools/router.sh builds it)")
endif()

find_package(PkgConfig REQUIRED)
pkg_check_modules(APR REQUIRED apr-1)
# A static archive by name, never the shared library beside it.
function(kivo_router_static var name)
  find_library(${var} NAMES lib${name}.a REQUIRED NO_CMAKE_SYSTEM_PATH
    PATHS ${APR_LIBRARY_DIRS} /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE})
endfunction()
kivo_router_static(KIVO_APR_STATIC apr-1)
# mbedTLS: the build tools/router.sh made where it names one (armhf: 64-bit time), else
# Debian's.
set(KIVO_ROUTER_MBEDTLS "" CACHE PATH "Prefix of a static mbedTLS made by tools/router.sh")
if(KIVO_ROUTER_MBEDTLS)
  foreach(lib mbedtls mbedx509 mbedcrypto)
    string(TOUPPER ${lib} name)
    set(KIVO_${name}_STATIC "${KIVO_ROUTER_MBEDTLS}/lib/lib${lib}.a")
    if(NOT EXISTS "${KIVO_${name}_STATIC}")
      message(FATAL_ERROR "KIVO_ROUTER_MBEDTLS holds no lib/lib${lib}.a")
    endif()
  endforeach()
else()
  kivo_router_static(KIVO_MBEDTLS_STATIC mbedtls)
  kivo_router_static(KIVO_MBEDX509_STATIC mbedx509)
  kivo_router_static(KIVO_MBEDCRYPTO_STATIC mbedcrypto)
endif()

add_library(kivo_apr INTERFACE)
target_include_directories(kivo_apr INTERFACE ${APR_INCLUDE_DIRS})
target_compile_options(kivo_apr INTERFACE ${APR_CFLAGS_OTHER})
target_link_libraries(kivo_apr INTERFACE ${KIVO_APR_STATIC} Threads::Threads)

add_library(CURL::libcurl STATIC IMPORTED)
set_target_properties(CURL::libcurl PROPERTIES
  IMPORTED_LOCATION "${KIVO_ROUTER_CURL}/lib/libcurl.a"
  INTERFACE_INCLUDE_DIRECTORIES "${KIVO_ROUTER_CURL}/include"
  INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB
  INTERFACE_LINK_LIBRARIES
    "${KIVO_MBEDTLS_STATIC};${KIVO_MBEDX509_STATIC};${KIVO_MBEDCRYPTO_STATIC};Threads::Threads")

# The CA bundle is parsed once for the process and handed to mbedTLS for every connection,
# instead of libcurl parsing the whole file again per connection.
add_compile_definitions(KIVO_ROUTER_CA_CHAIN)
if(KIVO_ROUTER_MBEDTLS)
  set_property(TARGET CURL::libcurl APPEND PROPERTY
    INTERFACE_INCLUDE_DIRECTORIES "${KIVO_ROUTER_MBEDTLS}/include")
endif()

set(CMAKE_INTERPROCEDURAL_OPTIMIZATION ON)
add_compile_options(-ffunction-sections -fdata-sections)
add_link_options(-Wl,--gc-sections -Wl,--as-needed)

# The executables that ship (and their test twins) are static PIEs: the C library is linked in
# too, so the router needs nothing at all, and the executable still loads at a random address.
# A C library without static-PIE support (no rcrt1.o: Debian 12's armhf one) keeps the shared
# C library rather than give up the executable's randomisation for a root daemon.
# The C driver links them, with libstdc++ named statically where CMake appends the C++ run-time
# for a program linked as C: the C++ driver always adds libm, which then supplies APR's modf,
# the one thing anything here takes from it, although the C library has it too. Test programs
# link as usual (as C++), beside the shared GoogleTest.
execute_process(COMMAND ${CMAKE_C_COMPILER} -print-file-name=rcrt1.o
  OUTPUT_VARIABLE KIVO_RCRT1 OUTPUT_STRIP_TRAILING_WHITESPACE)
if(IS_ABSOLUTE "${KIVO_RCRT1}" AND EXISTS "${KIVO_RCRT1}")
  set(KIVO_STATIC_PIE ON)
else()
  set(KIVO_STATIC_PIE OFF)
  message(STATUS "This C library cannot link a static PIE: kivo keeps the shared C library")
endif()
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
set(CMAKE_CXX_IMPLICIT_LINK_LIBRARIES "-Wl,--push-state,-Bstatic,-lstdc++,--pop-state")
add_compile_definitions(KIVO_ROUTER)
function(kivo_router_executable)
  foreach(target ${ARGN})
    set_target_properties(${target} PROPERTIES LINKER_LANGUAGE C)
    if(KIVO_STATIC_PIE)
      target_link_options(${target} PRIVATE -static-pie -static-libgcc)
    else()
      target_link_options(${target} PRIVATE -static-libgcc)
    endif()
    # An executable that names a shared object or an interpreter would not start on firmware
    # that carries no C library.
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -DREADELF=${CMAKE_READELF} -DEXECUTABLE=$<TARGET_FILE:${target}>
              -DSTATIC=${KIVO_STATIC_PIE} -P ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/RouterCheck.cmake
      VERBATIM)
  endforeach()
endfunction()
