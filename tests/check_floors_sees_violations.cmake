# Shows that check_floors.cmake can fail: in a copy of the core's folders it
# passes, and each include planted below, one at a time, is refused by name;
# so are a missing tree and a tree without the floor list.
#   cmake -DSOURCE_DIR=<repo> -DWORK_DIR=<scratch folder> -P check_floors_sees_violations.cmake
cmake_minimum_required(VERSION 3.20)
set(check "${CMAKE_CURRENT_LIST_DIR}/check_floors.cmake")
set(copy "${WORK_DIR}/tree")
file(REMOVE_RECURSE "${copy}")
file(MAKE_DIRECTORY "${copy}/cmake")
file(COPY "${SOURCE_DIR}/cmake/floors.cmake" DESTINATION "${copy}/cmake")
include("${SOURCE_DIR}/cmake/floors.cmake")
foreach(entry ${LUMO_FLOOR_LIST})
  string(REGEX REPLACE ":.*$" "" folder "${entry}")
  file(COPY "${SOURCE_DIR}/${folder}" DESTINATION "${copy}")
endforeach()

set(failures "")

# Runs the check on `tree`; `expect` is PASS or the text its refusal must hold.
function(expect_check label tree expect)
  execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${tree} -P ${check}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(REGEX REPLACE "[ \n]+" " " said "${out}${err}")
  if(expect STREQUAL "PASS")
    if(NOT rc EQUAL 0)
      set(failures "${failures}\n  ${label}: refused a clean tree: ${said}" PARENT_SCOPE)
    endif()
  elseif(rc EQUAL 0)
    set(failures "${failures}\n  ${label}: passed" PARENT_SCOPE)
  else()
    string(FIND "${said}" "${expect}" at)
    if(at LESS 0)
      set(failures "${failures}\n  ${label}: refused without naming \"${expect}\": ${said}"
          PARENT_SCOPE)
    endif()
  endif()
endfunction()

expect_check("the clean copy" "${copy}" PASS)

# Each case: a label, the file planted (relative to the copy), its text and
# what the refusal must name.
set(cases
    "quoted upward|image/planted.cpp|#include \"manage/convert.h\"|image/planted.cpp: manage/convert.h"
    "angle upward|image/planted.cpp|#include <manage/convert.h>|image/planted.cpp: manage/convert.h"
    "across one floor|image/planted.h|#include \"descriptor/descriptor_reader.h\"|image/planted.h: descriptor/descriptor_reader.h"
    "from a .hpp file|common/planted.hpp|#include \"disk/lumo_file.h\"|common/planted.hpp: disk/lumo_file.h"
    "from a .inc file|platform/planted.inc|  #  include <common/utf8.h>|platform/planted.inc: common/utf8.h"
    "climbing with ..|disk/planted.cc|#include \"../manage/convert.h\"|disk/planted.cc: manage/convert.h"
    "into a host|manage/planted.cpp|#include \"tools/lumo/command.h\"|manage/planted.cpp: tools/lumo/command.h"
    "test support in product code|disk/planted.cpp|#include \"tests/fixture.h\"|disk/planted.cpp: tests/fixture.h"
    "a folder on no list|extra/planted.cpp|#include \"common/utf8.h\"|extra/: holds sources")
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 label)
  list(GET fields 1 planted)
  list(GET fields 2 text)
  list(GET fields 3 expect)
  file(WRITE "${copy}/${planted}" "${text}\n")
  expect_check("${label}" "${copy}" "${expect}")
  file(REMOVE "${copy}/${planted}")
  file(REMOVE "${copy}/extra")
endforeach()
file(REMOVE_RECURSE "${copy}/extra")

# A floor's own test may use the shared test support.
file(WRITE "${copy}/disk/planted_test.cpp" "#include \"tests/fixture.h\"\n")
expect_check("test support in a test" "${copy}" PASS)
file(REMOVE "${copy}/disk/planted_test.cpp")

# A floor folder gone from the tree.
file(RENAME "${copy}/create" "${WORK_DIR}/create-aside")
expect_check("a floor missing" "${copy}" "create/: a floor with no sources")
file(RENAME "${WORK_DIR}/create-aside" "${copy}/create")

expect_check("no source folder" "${WORK_DIR}/no-such-folder" "is not a folder")
file(REMOVE "${copy}/cmake/floors.cmake")
expect_check("no floor list" "${copy}" "has no cmake/floors.cmake")

file(REMOVE_RECURSE "${copy}")
if(failures)
  message(FATAL_ERROR "the floor check missed:${failures}")
endif()
message(STATUS "the floor check refuses every planted violation")
