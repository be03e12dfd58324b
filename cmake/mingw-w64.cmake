# Cross-builds the Windows DLL and its tests with mingw-w64 (x86_64) and runs
# them under Wine:
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(LUMO_MINGW_TRIPLET x86_64-w64-mingw32)

# The posix thread model gives the full C++ thread library; winpthread is then
# linked statically with everything else, so nothing but system DLLs is needed.
find_program(LUMO_MINGW_CC NAMES ${LUMO_MINGW_TRIPLET}-gcc-posix ${LUMO_MINGW_TRIPLET}-gcc REQUIRED)
find_program(LUMO_MINGW_CXX NAMES ${LUMO_MINGW_TRIPLET}-g++-posix ${LUMO_MINGW_TRIPLET}-g++ REQUIRED)
find_program(LUMO_MINGW_RC NAMES ${LUMO_MINGW_TRIPLET}-windres REQUIRED)
set(CMAKE_C_COMPILER ${LUMO_MINGW_CC})
set(CMAKE_CXX_COMPILER ${LUMO_MINGW_CXX})
set(CMAKE_RC_COMPILER ${LUMO_MINGW_RC})

set(CMAKE_FIND_ROOT_PATH /usr/${LUMO_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test programs carry their runtime too: Wine then finds every DLL they need
# among its own.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Wine run by root lets root write files that Windows keeps read-only, so
# when root configures, Wine runs as an unprivileged user (if that user can
# reach the build tree). Quiet, and in a Wine prefix of the build tree's own,
# initialised once when the project is configured
# (cmake/LumoWindowsDependencies.cmake).
find_program(LUMO_WINE NAMES wine wine64 REQUIRED)
set(LUMO_WINE_PREFIX ${CMAKE_BINARY_DIR}/wine-prefix)
set(LUMO_WINE_USER "")
execute_process(COMMAND id -u OUTPUT_VARIABLE lumo_uid OUTPUT_STRIP_TRAILING_WHITESPACE)
find_program(LUMO_SETPRIV setpriv)
if(lumo_uid STREQUAL "0" AND LUMO_SETPRIV)
  set(lumo_as_user ${LUMO_SETPRIV} --reuid=nobody --regid=nogroup --clear-groups)
  execute_process(COMMAND ${lumo_as_user} test -r ${CMAKE_SOURCE_DIR}/CMakeLists.txt
                          -a -x ${CMAKE_BINARY_DIR} -a -r ${CMAKE_BINARY_DIR}
                  RESULT_VARIABLE lumo_reachable OUTPUT_QUIET ERROR_QUIET)
  if(lumo_reachable EQUAL 0)
    set(LUMO_WINE_USER nobody:nogroup)
  else()
    set(lumo_as_user "")
  endif()
endif()
# Any Wine command of the build: prefix it with this.
set(LUMO_WINE_ENV ${lumo_as_user} ${CMAKE_COMMAND} -E env WINEDEBUG=-all
    WINEPREFIX=${LUMO_WINE_PREFIX} HOME=${LUMO_WINE_PREFIX})
set(CMAKE_CROSSCOMPILING_EMULATOR ${LUMO_WINE_ENV} ${LUMO_WINE})
