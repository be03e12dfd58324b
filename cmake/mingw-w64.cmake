# Cross-builds the Windows DLL and its tests with mingw-w64 (x86_64):
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
# Compilers, where to find the target's files, and linker flags only: the
# project itself sets up Wine to run the tests (cmake/LumoWine.cmake).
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
