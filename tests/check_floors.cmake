# Fails when a source of the core includes a folder on its own floor or
# above it, or when the tree cannot be read as the floors say.
#   cmake -DSOURCE_DIR=<repo> -P check_floors.cmake
# The floors come from <repo>/cmake/floors.cmake. Every C and C++ file of a
# floor folder is read, quoted and angle includes alike. A top-level folder
# with sources that is on no list of that file fails the check, so that a new
# folder is never silently unchecked. Tests of a folder may also use the
# shared test support in tests/.
cmake_minimum_required(VERSION 3.20)

if(NOT DEFINED SOURCE_DIR OR NOT IS_DIRECTORY "${SOURCE_DIR}")
  message(FATAL_ERROR "SOURCE_DIR \"${SOURCE_DIR}\" is not a folder")
endif()
if(NOT EXISTS "${SOURCE_DIR}/cmake/floors.cmake")
  message(FATAL_ERROR "${SOURCE_DIR} has no cmake/floors.cmake: not the project's tree")
endif()
include("${SOURCE_DIR}/cmake/floors.cmake")

set(extensions c cc cpp cxx c++ h hh hpp hxx h++ inc inl ipp tpp)
string(REPLACE ";" "|" extension_pattern "${extensions}")
string(REPLACE "+" "\\+" extension_pattern "${extension_pattern}")

# Sources under `folder`, relative to SOURCE_DIR, into `out`.
function(sources_of folder out)
  set(patterns "")
  foreach(extension ${extensions})
    list(APPEND patterns "${SOURCE_DIR}/${folder}/*.${extension}")
  endforeach()
  file(GLOB_RECURSE found RELATIVE "${SOURCE_DIR}" ${patterns})
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

set(core "")
foreach(entry ${LUMO_FLOOR_LIST})
  if(NOT entry MATCHES "^([a-z_]+):([0-9]+)$")
    message(FATAL_ERROR "cmake/floors.cmake: \"${entry}\" is not <folder>:<floor>")
  endif()
  set(floor_${CMAKE_MATCH_1} ${CMAKE_MATCH_2})
  list(APPEND core ${CMAKE_MATCH_1})
endforeach()

set(violations "")

# Every top-level folder with sources is a floor or stands beside them.
# Hidden folders and build trees are not the project's sources.
file(GLOB children LIST_DIRECTORIES true RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/*")
foreach(child ${children})
  if(NOT IS_DIRECTORY "${SOURCE_DIR}/${child}" OR child MATCHES "^\\." OR
     EXISTS "${SOURCE_DIR}/${child}/CMakeCache.txt")
    continue()
  endif()
  if(child IN_LIST core OR child IN_LIST LUMO_BESIDE_FLOORS)
    continue()
  endif()
  sources_of(${child} stray)
  if(stray)
    list(APPEND violations "${child}/: holds sources but is on no list of cmake/floors.cmake")
  endif()
endforeach()

set(read 0)
foreach(folder ${core})
  sources_of(${folder} sources)
  if(NOT sources)
    list(APPEND violations "${folder}/: a floor with no sources (missing?)")
  endif()
  foreach(source ${sources})
    math(EXPR read "${read} + 1")
    get_filename_component(name ${source} NAME)
    get_filename_component(source_folder ${source} DIRECTORY)
    set(is_test FALSE)
    if(name MATCHES "_test(_support|_helper)?\\.(${extension_pattern})$")
      set(is_test TRUE)
    endif()
    file(STRINGS "${SOURCE_DIR}/${source}" includes
         REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"][^>\"]+[>\"]")
    foreach(line ${includes})
      string(REGEX REPLACE "^[^<\"]*[<\"]([^>\"]+)[>\"].*$" "\\1" included "${line}")
      # A path that climbs out of the file's folder names where it lands.
      if(included MATCHES "^\\.\\.?/")
        get_filename_component(landing "${SOURCE_DIR}/${source_folder}/${included}" ABSOLUTE)
        file(RELATIVE_PATH included "${SOURCE_DIR}" "${landing}")
      endif()
      if(NOT included MATCHES "/")
        continue()
      endif()
      string(REGEX REPLACE "/.*$" "" target "${included}")
      if(target STREQUAL folder OR target STREQUAL "include")
        continue()
      endif()
      if(target STREQUAL "tests")
        if(NOT is_test)
          list(APPEND violations "${source}: ${included} (test support in product code)")
        endif()
        continue()
      endif()
      if(target IN_LIST LUMO_BESIDE_FLOORS)
        list(APPEND violations "${source}: ${included} (${target}/ stands above every floor)")
        continue()
      endif()
      if(NOT DEFINED floor_${target})
        continue()  # a system or dependency header
      endif()
      if(NOT floor_${target} LESS floor_${folder})
        list(APPEND violations "${source}: ${included} (${target}/ is not below ${folder}/)")
      endif()
    endforeach()
  endforeach()
endforeach()

if(violations)
  list(JOIN violations "\n  " text)
  message(FATAL_ERROR "includes that cross a floor upwards, or a tree the check cannot trust:\n  ${text}")
endif()
message(STATUS "every include of ${read} sources goes down a floor")
