# Fails the build when a router-flavour executable needs anything at run time: no NEEDED
# entry, no interpreter, and a position-independent executable (type DYN) so that the kernel
# still places it at a random address.
#   cmake -DREADELF=... -DEXECUTABLE=... -P RouterCheck.cmake
if(NOT READELF)
  message(FATAL_ERROR "RouterCheck: no readelf")
endif()
execute_process(COMMAND ${READELF} -W -h -l -d ${EXECUTABLE}
  OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "RouterCheck: ${READELF} failed on ${EXECUTABLE}")
endif()
if(out MATCHES "\\(NEEDED\\)[^\n]*")
  message(FATAL_ERROR "${EXECUTABLE} needs a shared object: ${CMAKE_MATCH_0}")
endif()
if(out MATCHES "INTERP")
  message(FATAL_ERROR "${EXECUTABLE} names an interpreter")
endif()
if(NOT out MATCHES "Type: +DYN")
  message(FATAL_ERROR "${EXECUTABLE} is not position-independent")
endif()
