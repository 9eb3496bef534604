# Cross-builds for 64-bit Windows with Debian's MinGW-w64 (GCC 12). The posix
# thread model is the one whose libstdc++ has std::thread, std::mutex and
# std::condition_variable; the win32 one has none of them in GCC 12.
#
# LAGWELL_MINGW_DEPS (a cache variable, or the environment variable of that
# name) is the folder scripts/windows.sh builds the libraries Debian has no
# MinGW build of into; packages are looked for there and in MinGW's own root,
# never on the build machine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(LAGWELL_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${LAGWELL_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${LAGWELL_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${LAGWELL_MINGW_TRIPLE}-windres)

if(NOT LAGWELL_MINGW_DEPS AND DEFINED ENV{LAGWELL_MINGW_DEPS})
  set(LAGWELL_MINGW_DEPS "$ENV{LAGWELL_MINGW_DEPS}")
endif()
set(LAGWELL_MINGW_DEPS "${LAGWELL_MINGW_DEPS}" CACHE PATH "Libraries cross-built for MinGW (scripts/windows.sh)")
# try_compile projects read this file again without the cache.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES LAGWELL_MINGW_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/${LAGWELL_MINGW_TRIPLE} ${LAGWELL_MINGW_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config reads only the .pc files of the Windows libraries.
set(ENV{PKG_CONFIG_LIBDIR} "${LAGWELL_MINGW_DEPS}/lib/pkgconfig:/usr/${LAGWELL_MINGW_TRIPLE}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# The cache holds static libraries only; FindOpenSSL then adds the system
# libraries a static libcrypto needs (ws2_32, crypt32).
set(OPENSSL_USE_STATIC_LIBS TRUE)

# Everything is linked in (libstdc++, libgcc, winpthread), so the program
# imports only Windows' own DLLs and runs from any folder.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Test programs run under Wine, in a Wine prefix of the build folder's own;
# scripts/windows.sh test makes it and keeps its server up while ctest runs.
find_program(LAGWELL_WINE wine)
if(LAGWELL_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR
      env WINEPREFIX=${CMAKE_BINARY_DIR}/wine WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml= ${LAGWELL_WINE})
endif()
