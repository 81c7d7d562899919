# Installs the build tree into a scratch prefix and checks that every program is there.
#   cmake -DBUILD_DIR=<tree> -DPROGRAMS=<a,b,...> -P check_install.cmake
# The prefix is a fresh temporary folder outside the tree, so that nothing that looks for
# the built programs in the tree finds the installed copies.
foreach(v BUILD_DIR PROGRAMS)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "check_install: ${v} not given")
  endif()
endforeach()
string(REPLACE "," ";" programs "${PROGRAMS}")

execute_process(COMMAND mktemp -d RESULT_VARIABLE rc OUTPUT_VARIABLE PREFIX
                OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "check_install: no temporary folder")
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}"
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  file(REMOVE_RECURSE "${PREFIX}")
  message(FATAL_ERROR "cmake --install failed (${rc}):\n${out}${err}")
endif()

set(missing)
foreach(p IN LISTS programs)
  set(f "${PREFIX}/bin/${p}")
  if(NOT EXISTS "${f}" OR IS_DIRECTORY "${f}")
    list(APPEND missing "bin/${p}")
    continue()
  endif()
  execute_process(COMMAND test -x "${f}" RESULT_VARIABLE x)
  if(NOT x EQUAL 0)
    list(APPEND missing "bin/${p} (not executable)")
  endif()
endforeach()
file(REMOVE_RECURSE "${PREFIX}")
if(missing)
  message(FATAL_ERROR "not installed: ${missing}\ninstall said:\n${out}")
endif()
message(STATUS "installed: ${programs}")
