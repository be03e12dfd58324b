# lumo_floor(<name> <sources...> LINKS <floors below...>)
# One folder of the core as a static library of its own.
function(lumo_floor name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LINKS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_link_libraries(${name} PUBLIC ${ARG_LINKS})
endfunction()

# lumo_add_test(NAME <name> SOURCES <files...> [LINUX_ONLY])
# One executable per suite, run by CTest as one test: fewer process start-ups
# matter under Wine. Test programs take the file calls with the test hooks
# (platform/platform_calls.h).
function(lumo_add_test)
  cmake_parse_arguments(ARG "LINUX_ONLY" "NAME" "SOURCES" ${ARGN})
  if(NOT LUMO_BUILD_TESTS)
    return()
  endif()
  if(ARG_LINUX_ONLY AND WIN32)
    return()
  endif()
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  target_link_libraries(${ARG_NAME} PRIVATE lumo_exports lumo_core lumo_platform_faulty
                        lumo::gtest_main lumo_test_support)
  add_test(NAME ${ARG_NAME} COMMAND ${ARG_NAME})
endfunction()
