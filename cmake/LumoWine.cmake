# How the Windows build runs its programs: under Wine, quiet, in a Wine
# prefix of the build tree's own (initialised once when the project is
# configured, cmake/LumoWindowsDependencies.cmake). ctest runs the tests
# through CMAKE_CROSSCOMPILING_EMULATOR.
#
# Wine run by root lets root write files that Windows keeps read-only, so
# when root configures, Wine runs as an unprivileged user (if that user can
# reach the build tree).
find_program(LUMO_WINE NAMES wine wine64 REQUIRED)
set(LUMO_WINE_PREFIX ${CMAKE_BINARY_DIR}/wine-prefix)
set(LUMO_WINE_USER "")
set(lumo_as_user "")
execute_process(COMMAND id -u OUTPUT_VARIABLE lumo_uid OUTPUT_STRIP_TRAILING_WHITESPACE)
find_program(LUMO_SETPRIV setpriv)
if(lumo_uid STREQUAL "0" AND LUMO_SETPRIV)
  set(lumo_nobody ${LUMO_SETPRIV} --reuid=nobody --regid=nogroup --clear-groups)
  execute_process(COMMAND ${lumo_nobody} test -r ${CMAKE_SOURCE_DIR}/CMakeLists.txt
                          -a -x ${CMAKE_BINARY_DIR} -a -r ${CMAKE_BINARY_DIR}
                  RESULT_VARIABLE lumo_reachable OUTPUT_QUIET ERROR_QUIET)
  if(lumo_reachable EQUAL 0)
    set(LUMO_WINE_USER nobody:nogroup)
    set(lumo_as_user ${lumo_nobody})
  endif()
endif()
# Any Wine command of the build: prefix it with this.
set(LUMO_WINE_ENV ${lumo_as_user} ${CMAKE_COMMAND} -E env WINEDEBUG=-all
    WINEPREFIX=${LUMO_WINE_PREFIX} HOME=${LUMO_WINE_PREFIX})
set(CMAKE_CROSSCOMPILING_EMULATOR ${LUMO_WINE_ENV} ${LUMO_WINE})
