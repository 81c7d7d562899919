# lan_python_tests(<prefix> <dir> [LABELS ...] [PROPERTIES ...]): every <dir>/test_*.py
# becomes one CTest test <prefix>_<name>, run by python3 without writing byte code.
find_program(LAN_PYTHON3 NAMES python3 REQUIRED)
function(lan_python_tests prefix dir)
  cmake_parse_arguments(P "" "" "LABELS;ENV;PROPERTIES" ${ARGN})
  file(GLOB files CONFIGURE_DEPENDS ${dir}/test_*.py)
  foreach(t IN LISTS files)
    get_filename_component(base ${t} NAME_WE)
    add_test(NAME ${prefix}_${base} COMMAND ${LAN_PYTHON3} ${t})
    set_tests_properties(${prefix}_${base} PROPERTIES
      LABELS "${P_LABELS}" ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1;${P_ENV}" ${P_PROPERTIES})
  endforeach()
endfunction()
