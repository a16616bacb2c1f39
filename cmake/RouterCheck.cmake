# Fails the build when a router-flavour executable needs more than it may at run time: with
# STATIC on, no NEEDED entry and no interpreter; else the C library and its loader alone. Either way a
# position-independent executable (type DYN), so that it still loads at a random address.
#   cmake -DREADELF=... -DEXECUTABLE=... -DSTATIC=ON|OFF -P RouterCheck.cmake
if(NOT READELF)
  message(FATAL_ERROR "RouterCheck: no readelf")
endif()
execute_process(COMMAND ${READELF} -W -h -l -d ${EXECUTABLE}
  OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "RouterCheck: ${READELF} failed on ${EXECUTABLE}")
endif()
if(NOT out MATCHES "Type: +DYN")
  message(FATAL_ERROR "${EXECUTABLE} is not position-independent")
endif()
string(REGEX MATCHALL "Shared library: \\[[^]]*\\]" needed "${out}")
if(STATIC)
  if(needed)
    message(FATAL_ERROR "${EXECUTABLE} needs shared objects: ${needed}")
  endif()
  if(out MATCHES "INTERP")
    message(FATAL_ERROR "${EXECUTABLE} names an interpreter")
  endif()
else()
  list(REMOVE_ITEM needed "Shared library: [libc.so.6]")
  list(FILTER needed EXCLUDE REGEX "\\[ld-linux[^]]*\\]$") # the C library's loader
  if(needed)
    message(FATAL_ERROR "${EXECUTABLE} needs more than the C library: ${needed}")
  endif()
endif()
