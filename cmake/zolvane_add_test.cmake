# A test whose prerequisites this machine lacks is registered all the same,
# as skip-test.sh, which names what is missing and exits with 77: CTest
# reports it as skipped, never as passed (and fails it under CI=true, where
# scripts/install-deps.sh --with-tests has installed everything).
# zolvane_add_test(NAME NEEDS what:VARIABLE... COMMAND ...): VARIABLE false
# means `what` is missing.
get_filename_component(_ZOLVANE_SKIP_TEST ${CMAKE_CURRENT_LIST_DIR}/../tests/skip-test.sh ABSOLUTE)

function(zolvane_add_test name)
  cmake_parse_arguments(PARSE_ARGV 1 T "" "" "NEEDS;COMMAND")
  set(missing)
  foreach(need IN LISTS T_NEEDS)
    string(REPLACE ":" ";" parts "${need}")
    list(GET parts 0 what)
    list(GET parts 1 variable)
    if(NOT ${variable})
      list(APPEND missing "${what}")
    endif()
  endforeach()
  if(missing)
    string(REPLACE ";" ", " missing_text "${missing}")
    message(STATUS "${name}: ${missing_text} missing; registered as a skipped test")
    add_test(NAME ${name} COMMAND ${_ZOLVANE_SKIP_TEST} ${name} "${missing_text}")
  else()
    add_test(NAME ${name} COMMAND ${T_COMMAND})
  endif()
  set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77)
endfunction()
