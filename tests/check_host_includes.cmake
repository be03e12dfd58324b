# Fails when a file under tools/ includes anything of ours but
# include/ZarnLumo.h, manage/'s public headers, common/ and tools/ itself, or
# when a public header of manage/ includes disk/, image/, descriptor/ or
# interface/. Test sources of tools/ may also use the shared test support
# (tests/, manage/*_test_support.h).
#   cmake -DSOURCE_DIR=<repo> -DPUBLIC=<header,header,...> -P check_host_includes.cmake
# With -DSELF_TEST=<folder>, plants forbidden includes into a tree of its own
# there and fails unless the check refuses each one and passes a clean tree.
if(NOT DEFINED PUBLIC)
  message(FATAL_ERROR "PUBLIC (manage/'s public headers) is not given")
endif()
string(REPLACE "," ";" public_headers "${PUBLIC}")

# Our folders: an include whose first part names one of them is ours,
# quoted or angled.
set(our_folders platform common descriptor image disk create interface manage tools tests include
    fuzz bench)
set(extensions c cc cpp cxx c++ h hh hpp hxx h++ inl ipp tcc)

# Sets `verdict` in the caller to "" when `included` (from `source`, a path
# under `root`) is allowed, else to the reason.
function(judge root source included is_test)
  set(verdict "" PARENT_SCOPE)
  if(included MATCHES "(^|/)\\.\\.(/|$)" OR IS_ABSOLUTE "${included}")
    set(verdict "a path out of the folders" PARENT_SCOPE)
    return()
  endif()
  if(included STREQUAL "ZarnLumo.h" OR included STREQUAL "include/ZarnLumo.h")
    return()
  endif()
  if(NOT included MATCHES "/")
    # A bare name is ours when it lies beside the file or in a folder of ours.
    get_filename_component(dir "${root}/${source}" DIRECTORY)
    if(EXISTS "${dir}/${included}" AND dir MATCHES "^${root}/tools(/|$)")
      return()
    endif()
    foreach(folder ${our_folders})
      if(EXISTS "${root}/${folder}/${included}")
        set(verdict "${folder}/ reached by a bare name" PARENT_SCOPE)
        return()
      endif()
    endforeach()
    return()
  endif()
  string(REGEX REPLACE "/.*$" "" first "${included}")
  list(FIND our_folders "${first}" ours)
  if(ours EQUAL -1)
    return()
  endif()
  if(first STREQUAL "common" OR first STREQUAL "tools")
    return()
  endif()
  if(first STREQUAL "manage")
    string(REGEX REPLACE "^manage/" "" header "${included}")
    list(FIND public_headers "${header}" public)
    if(NOT public EQUAL -1)
      return()
    endif()
    if(is_test AND header MATCHES "_test_support\\.h$")
      return()
    endif()
    set(verdict "not a public header of manage/" PARENT_SCOPE)
    return()
  endif()
  if(first STREQUAL "tests" AND is_test)
    return()
  endif()
  set(verdict "${first}/ is not for hosts" PARENT_SCOPE)
endfunction()

# Every include of every C or C++ file under `folder` of `root`; appends
# "<file>: <include> (<reason>)" to `out` for each one refused.
function(check_tree root folder public_only out)
  set(globs "")
  foreach(ext ${extensions})
    list(APPEND globs "${root}/${folder}/*.${ext}")
  endforeach()
  file(GLOB_RECURSE sources RELATIVE ${root} ${globs})
  set(found "")
  foreach(source ${sources})
    get_filename_component(name ${source} NAME)
    if(public_only)
      list(FIND public_headers "${name}" public)
      if(public EQUAL -1)
        continue()
      endif()
    endif()
    set(is_test FALSE)
    if(name MATCHES "_test(_support|_helper)?\\.[^.]+$")
      set(is_test TRUE)
    endif()
    file(STRINGS ${root}/${source} lines REGEX "^[ \t]*#[ \t]*include")
    foreach(line ${lines})
      if(NOT line MATCHES "^[ \t]*#[ \t]*include[ \t]*[\"<]([^\">]+)[\">]")
        list(APPEND found "${source}: ${line} (an include this check cannot read)")
        continue()
      endif()
      set(included "${CMAKE_MATCH_1}")
      if(public_only)
        string(REGEX REPLACE "/.*$" "" first "${included}")
        if(first MATCHES "^(disk|image|descriptor|interface)$")
          list(APPEND found "${source}: ${included} (a public header of manage/ shows ${first}/)")
        endif()
        continue()
      endif()
      judge("${root}" "${source}" "${included}" ${is_test})
      if(NOT verdict STREQUAL "")
        list(APPEND found "${source}: ${included} (${verdict})")
      endif()
    endforeach()
  endforeach()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

if(DEFINED SELF_TEST)
  # Each case: the file to plant, relative to the planted tree, and its line.
  set(cases
    "tools/lumo/planted.cpp|#include \"disk/lumo_file.h\""
    "tools/lumo/planted.h|#include <image/image_file.h>"
    "tools/nbdkit/planted.cc|  #  include \"interface/io_object_slots.h\""
    "tools/lumo/planted.hpp|#include \"manage/allocation_map.h\""
    "tools/lumo/planted.c|#include <descriptor/disk_descriptor.h>"
    "tools/lumo/planted.inl|#include \"../../disk/lumo_file.h\""
    "tools/lumo/planted.cxx|#include \"platform/platform.h\""
    "tools/lumo/planted_test.cpp|#include \"disk/lumo_file.h\""
    "tools/lumo/planted.cpp|#include \"tests/fixture.h\""
    "tools/lumo/planted.cpp|#include \"lumo_file.h\""
    "manage/disk.h|#include \"image/image_format.h\"")
  set(clean_lines
    "#include \"ZarnLumo.h\""
    "#include <vector>"
    "#include <gtest/gtest.h>"
    "#include \"common/sizes.h\""
    "#include \"manage/disk.h\""
    "#include \"tools/lumo/command.h\"")
  list(JOIN clean_lines "\n" clean)
  set(failures "")
  list(LENGTH cases count)
  math(EXPR last "${count} - 1")
  foreach(i RANGE ${last})
    list(GET cases ${i} entry)
    string(REPLACE "|" ";" parts "${entry}")
    list(GET parts 0 file)
    list(GET parts 1 line)
    set(root "${SELF_TEST}/case${i}")
    file(REMOVE_RECURSE "${root}")
    file(WRITE "${root}/tools/lumo/clean.cpp" "${clean}\n")
    file(WRITE "${root}/disk/lumo_file.h" "\n")
    file(WRITE "${root}/manage/disk.h" "#include \"manage/status.h\"\n")
    file(WRITE "${root}/${file}" "${line}\n")
    check_tree("${root}" tools FALSE tools_found)
    check_tree("${root}" manage TRUE manage_found)
    set(found ${tools_found} ${manage_found})
    string(FIND "${found}" "${file}" named)
    if(named EQUAL -1)
      list(APPEND failures "not refused: ${file}: ${line}")
    endif()
  endforeach()
  set(root "${SELF_TEST}/clean")
  file(REMOVE_RECURSE "${root}")
  file(WRITE "${root}/tools/lumo/clean.cpp" "${clean}\n")
  file(WRITE "${root}/tools/lumo/clean_test.cpp" "#include \"tests/fixture.h\"\n")
  check_tree("${root}" tools FALSE found)
  if(found)
    list(APPEND failures "a clean tree refused: ${found}")
  endif()
  file(REMOVE_RECURSE "${SELF_TEST}")
  if(failures)
    list(JOIN failures "\n  " text)
    message(FATAL_ERROR "the host include check misses:\n  ${text}")
  endif()
  message(STATUS "the host include check refuses every planted include")
  return()
endif()

check_tree("${SOURCE_DIR}" tools FALSE tools_found)
check_tree("${SOURCE_DIR}" manage TRUE manage_found)
set(found ${tools_found} ${manage_found})
if(found)
  list(JOIN found "\n  " text)
  message(FATAL_ERROR "includes that reach past manage/'s public headers:\n  ${text}")
endif()
message(STATUS "tools/ see ZarnLumo.h, manage/'s public headers and common/ alone")
