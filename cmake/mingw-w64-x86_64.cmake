# Cross-build for 64-bit Windows with Debian's MinGW-w64 (POSIX threads flavour, so std::thread
# and std::mutex work), linked statically so the .exe files need no MinGW DLLs beside them.
#
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
#         -DMERO_WINDOWS_DEPS=/var/cache/mero/mingw-<versions>
#
# MERO_WINDOWS_DEPS is the prefix scripts/build-windows-deps.sh fills: the cross-built libraries
# (libjpeg-turbo, OpenH264, GoogleTest) and an include folder holding only the header-only
# libraries taken from Debian's /usr/include.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(MERO_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${MERO_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MERO_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${MERO_MINGW_TRIPLET}-windres)
set(CMAKE_AR ${MERO_MINGW_TRIPLET}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${MERO_MINGW_TRIPLET}-gcc-ranlib-posix CACHE FILEPATH "")

set(MERO_WINDOWS_DEPS "" CACHE PATH "Prefix of the cross-built Windows libraries")
list(APPEND CMAKE_PREFIX_PATH "${MERO_WINDOWS_DEPS}")
set(CMAKE_FIND_ROOT_PATH /usr/${MERO_MINGW_TRIPLET} "${MERO_WINDOWS_DEPS}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config looks only at the cross-built libraries, never at the machine's own.
set(ENV{PKG_CONFIG_LIBDIR} "${MERO_WINDOWS_DEPS}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Tests and programs of this build run under Wine (see tests/harness/wine-run).
if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/../tests/harness/wine-run")
endif()
