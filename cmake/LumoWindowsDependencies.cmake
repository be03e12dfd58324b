# The Windows build's dependencies, built with the cross toolchain once per
# build tree:
#  - tinyxml2 from Debian's source package, fetched by name with apt-get
#    source into the build tree through a private apt state whose source list
#    is derived from the machine's own (the system's configuration is only
#    read). Once fetched, configuring again needs no network.
#  - GoogleTest from the sources Debian's googletest package installs.
# Also initialises the Wine prefix the tests run in (cmake/LumoWine.cmake),
# once.

include(${CMAKE_CURRENT_LIST_DIR}/LumoWine.cmake)

set(LUMO_DEPS_DIR ${CMAKE_BINARY_DIR}/_deps)
set(LUMO_TINYXML2_VERSION 9.0.0)

# Writes to `out_dir` a deb-src entry for every deb entry of the machine's
# apt sources, in both of apt's formats.
function(lumo_derive_source_entries out_dir)
  find_program(LUMO_APT_CONFIG apt-config REQUIRED)
  execute_process(COMMAND ${LUMO_APT_CONFIG} shell LIST Dir::Etc::sourcelist/f PARTS Dir::Etc::sourceparts/d
                  OUTPUT_VARIABLE shell RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR NOT shell MATCHES "LIST='([^']*)'" )
    message(FATAL_ERROR "apt-config cannot tell where the apt sources are")
  endif()
  set(list_file "${CMAKE_MATCH_1}")
  string(REGEX MATCH "PARTS='([^']*)'" _ "${shell}")
  set(parts_dir "${CMAKE_MATCH_1}")

  file(REMOVE_RECURSE ${out_dir})
  file(MAKE_DIRECTORY ${out_dir})
  file(GLOB one_line_files "${parts_dir}/*.list")
  if(EXISTS "${list_file}")
    list(PREPEND one_line_files "${list_file}")
  endif()
  set(index 0)
  foreach(source IN LISTS one_line_files)
    file(STRINGS ${source} lines REGEX "^[ \t]*deb[ \t]")
    set(text "")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^[ \t]*deb[ \t]" "deb-src " line "${line}")
      string(APPEND text "${line}\n")
    endforeach()
    math(EXPR index "${index} + 1")
    file(WRITE ${out_dir}/derived-${index}.list "${text}")
  endforeach()

  file(GLOB deb822_files "${parts_dir}/*.sources")
  foreach(source IN LISTS deb822_files)
    # Types holds deb, deb-src or both: every entry becomes a source entry.
    file(READ ${source} content)
    string(REGEX REPLACE "\nTypes:[^\n]*" "\nTypes: deb-src" text "\n${content}")
    string(SUBSTRING "${text}" 1 -1 text)
    get_filename_component(name ${source} NAME)
    file(WRITE ${out_dir}/${name} "${text}")
  endforeach()
endfunction()

function(lumo_fetch_tinyxml2_source dest)
  find_program(LUMO_APT_GET apt-get REQUIRED)
  find_program(LUMO_DPKG_SOURCE dpkg-source REQUIRED)  # apt-get source unpacks with it
  set(apt ${LUMO_DEPS_DIR}/apt)
  lumo_derive_source_entries(${apt}/sources.list.d)
  file(WRITE ${apt}/sources.list "")
  file(MAKE_DIRECTORY ${apt}/lists/partial ${apt}/cache/archives/partial)
  set(options
      -o Dir::Etc::sourcelist=${apt}/sources.list
      -o Dir::Etc::sourceparts=${apt}/sources.list.d
      -o Dir::State::Lists=${apt}/lists
      -o Dir::Cache=${apt}/cache)
  execute_process(COMMAND id -u OUTPUT_VARIABLE uid OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(uid STREQUAL "0")
    # The build tree need not be readable by apt's download user.
    list(APPEND options -o APT::Sandbox::User=root)
  endif()

  message(STATUS "Fetching tinyxml2 source package")
  execute_process(COMMAND ${LUMO_APT_GET} -qq ${options} update RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "apt-get update of the private source lists failed")
  endif()
  file(REMOVE_RECURSE ${dest}.partial)
  file(MAKE_DIRECTORY ${dest}.partial)
  execute_process(COMMAND ${LUMO_APT_GET} -qq ${options} source tinyxml2
                  WORKING_DIRECTORY ${dest}.partial RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "apt-get source tinyxml2 failed")
  endif()
  file(RENAME ${dest}.partial ${dest})
endfunction()

# The first start of Wine in a fresh prefix takes a while; doing it when the
# project is configured keeps it out of the tests and away from parallel test
# starts. Wine uses a prefix only when its user owns it: one set up for
# another user (root before, or the other way round) is set up anew.
function(lumo_set_up_wine_prefix)
  set(owner_file ${LUMO_WINE_PREFIX}-user.txt)
  if(EXISTS ${owner_file})
    file(READ ${owner_file} previous_owner)
  else()
    set(previous_owner "(unknown)")
  endif()
  if(NOT previous_owner STREQUAL "${LUMO_WINE_USER}")
    file(REMOVE_RECURSE ${LUMO_WINE_PREFIX})
  endif()
  if(EXISTS ${LUMO_WINE_PREFIX}/system.reg)
    return()
  endif()
  find_program(LUMO_WINEBOOT wineboot REQUIRED)
  find_program(LUMO_WINESERVER wineserver REQUIRED)
  message(STATUS "Initialising the Wine prefix")
  file(MAKE_DIRECTORY ${LUMO_WINE_PREFIX})
  if(LUMO_WINE_USER)
    execute_process(COMMAND chown ${LUMO_WINE_USER} ${LUMO_WINE_PREFIX})
  endif()
  file(WRITE ${owner_file} "${LUMO_WINE_USER}")
  set(overrides "WINEDLLOVERRIDES=mscoree,mshtml,winemenubuilder.exe=d")
  execute_process(COMMAND ${LUMO_WINE_ENV} ${overrides} ${LUMO_WINEBOOT} -i
                  OUTPUT_QUIET ERROR_QUIET RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(WARNING "wineboot failed (${rc}): the first test will set up the Wine prefix")
  endif()
  execute_process(COMMAND ${LUMO_WINE_ENV} ${LUMO_WINESERVER} -w OUTPUT_QUIET ERROR_QUIET)
endfunction()

set(LUMO_TINYXML2_DOWNLOAD ${LUMO_DEPS_DIR}/tinyxml2)
if(NOT EXISTS ${LUMO_TINYXML2_DOWNLOAD})
  lumo_fetch_tinyxml2_source(${LUMO_TINYXML2_DOWNLOAD})
endif()
file(GLOB LUMO_TINYXML2_SOURCE_DIR LIST_DIRECTORIES true
     "${LUMO_TINYXML2_DOWNLOAD}/tinyxml2-${LUMO_TINYXML2_VERSION}*")
if(NOT IS_DIRECTORY "${LUMO_TINYXML2_SOURCE_DIR}"
   OR NOT EXISTS "${LUMO_TINYXML2_SOURCE_DIR}/tinyxml2.cpp")
  message(FATAL_ERROR "${LUMO_TINYXML2_DOWNLOAD} holds no tinyxml2 ${LUMO_TINYXML2_VERSION} source; "
                      "remove it to fetch again")
endif()

add_library(lumo_tinyxml2 STATIC ${LUMO_TINYXML2_SOURCE_DIR}/tinyxml2.cpp)
target_include_directories(lumo_tinyxml2 SYSTEM PUBLIC ${LUMO_TINYXML2_SOURCE_DIR})
add_library(lumo::tinyxml2 ALIAS lumo_tinyxml2)

if(LUMO_BUILD_TESTS)
  set(LUMO_GOOGLETEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources (Debian's googletest package)")
  if(NOT EXISTS ${LUMO_GOOGLETEST_SOURCE_DIR}/CMakeLists.txt)
    message(FATAL_ERROR "No GoogleTest sources in ${LUMO_GOOGLETEST_SOURCE_DIR}: install googletest")
  endif()
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(${LUMO_GOOGLETEST_SOURCE_DIR} ${LUMO_DEPS_DIR}/googletest EXCLUDE_FROM_ALL)
  add_library(lumo::gtest_main ALIAS gtest_main)

  if(LUMO_WINE_PREFIX)
    lumo_set_up_wine_prefix()
  endif()
endif()
