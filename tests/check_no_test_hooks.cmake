# Fails when the library's symbol table holds a test hook: anything of
# namespace lumo_test, or a function of platform/platform_test_helper.h.
# Reads the whole table, local symbols too, so it needs an unstripped
# library; one without the core's own names is refused rather than passed.
# Usage: cmake -DLIBRARY=<library> -DNM=<nm> -P check_no_test_hooks.cmake
cmake_minimum_required(VERSION 3.20)
execute_process(COMMAND ${NM} -C ${LIBRARY} OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
if(NOT symbols MATCHES "CLumoFile::")
  message(FATAL_ERROR "${LIBRARY} has no symbol table to check (stripped?)")
endif()
string(REPLACE ";" "," symbols "${symbols}")
string(REPLACE "\n" ";" lines "${symbols}")
set(hooks)
foreach(line IN LISTS lines)
  if(line MATCHES "lumo_test::|FailNthCall|ShortenNthTransfer|ClearFaults|CountedCalls|FaultFired|SetDrive|ClearDrives")
    list(APPEND hooks "${line}")
  endif()
endforeach()
if(hooks)
  list(JOIN hooks "\n  " text)
  message(FATAL_ERROR "${LIBRARY} holds test hooks:\n  ${text}")
endif()
message(STATUS "no test hooks in ${LIBRARY}")
