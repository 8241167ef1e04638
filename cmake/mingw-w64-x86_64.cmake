# Cross-compiles for Windows x64 with Debian's MinGW-w64 toolchain, against the static
# libraries that scripts/windows-build puts into its cache folder:
#   cmake -S . -B build-windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
#         -DOVIX_WINDOWS_CACHE=/var/cache/ovix-windows
# (OVIX_WINDOWS_CACHE may also come from the environment; that folder is the default.)

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)

set(OVIX_MINGW_TRIPLET x86_64-w64-mingw32)
if(NOT OVIX_WINDOWS_CACHE)
  if(DEFINED ENV{OVIX_WINDOWS_CACHE} AND NOT "$ENV{OVIX_WINDOWS_CACHE}" STREQUAL "")
    set(OVIX_WINDOWS_CACHE "$ENV{OVIX_WINDOWS_CACHE}")
  else()
    set(OVIX_WINDOWS_CACHE /var/cache/ovix-windows)
  endif()
endif()
set(OVIX_WINDOWS_CACHE "${OVIX_WINDOWS_CACHE}" CACHE PATH
    "Folder where scripts/windows-build keeps the Windows libraries")
# try_compile projects read this file again and need the same folder.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES OVIX_WINDOWS_CACHE)
set(OVIX_WINDOWS_PREFIX "${OVIX_WINDOWS_CACHE}/${OVIX_MINGW_TRIPLET}")

# The posix-threads flavour: std::thread and std::mutex need it.
set(CMAKE_C_COMPILER ${OVIX_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${OVIX_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${OVIX_MINGW_TRIPLET}-windres)
# Named here because CMake does not derive the binutils' prefix from a "-posix" compiler name.
set(CMAKE_AR ${OVIX_MINGW_TRIPLET}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${OVIX_MINGW_TRIPLET}-ranlib CACHE FILEPATH "")

# Libraries, headers and CMake packages only from the cache (the built libraries, Qt, then
# Debian's Boost and nlohmann headers), never from the Linux system; programs from the Linux
# system.
set(CMAKE_FIND_ROOT_PATH "${OVIX_WINDOWS_PREFIX}" "${OVIX_WINDOWS_CACHE}/qt6"
    "${OVIX_WINDOWS_CACHE}/headers")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# One self-contained .exe: no libgcc, libstdc++ or winpthread DLL beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")

# The cache holds static libraries only; with this FindOpenSSL also adds ws2_32 and crypt32.
set(OPENSSL_USE_STATIC_LIBS TRUE)

# pkg-config reads only the cache's files, and with --static, so the libraries a static library
# itself needs (its Libs.private and Requires.private) are linked too.
set(ENV{PKG_CONFIG_LIBDIR} "${OVIX_WINDOWS_PREFIX}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(PKG_CONFIG_ARGN --static)

# Test programs (add_test, gtest_discover_tests, try_run) run under Wine, quietly, in a Wine
# prefix of the build tree's own unless WINEPREFIX names one when CMake first runs. Creating a
# prefix takes seconds: do it before the build (`WINEPREFIX=... wineboot --init`), so that test
# discovery does not wait for it or race to make it.
find_program(OVIX_WINE NAMES wine wine64)
if(NOT OVIX_WINE_PREFIX)
  if(DEFINED ENV{WINEPREFIX} AND NOT "$ENV{WINEPREFIX}" STREQUAL "")
    set(OVIX_WINE_PREFIX "$ENV{WINEPREFIX}")
  else()
    set(OVIX_WINE_PREFIX "${CMAKE_BINARY_DIR}/wine")
  endif()
endif()
set(OVIX_WINE_PREFIX "${OVIX_WINE_PREFIX}" CACHE PATH "Wine prefix the test programs run in")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES OVIX_WINE_PREFIX)
# Wine passes no variable named QT_... to a program but hands it WINEQT_... as QT_...: the
# window tests' offscreen platform finds fonts on Windows only in the folder named so (the
# prefix's, where scripts/windows-wine.sh puts Wine's own, Tahoma among them), and Qt's messages
# go to the debugger instead of the standard error unless told otherwise. The tests choose the
# offscreen platform themselves.
if(OVIX_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR
      /usr/bin/env WINEDEBUG=-all "WINEPREFIX=${OVIX_WINE_PREFIX}"
      WINEQT_QPA_FONTDIR=C:/windows/Fonts WINEQT_FORCE_STDERR_LOGGING=1 ${OVIX_WINE})
endif()

# Qt's tools that run while building (moc, rcc, uic) are the Linux ones of the same version.
set(QT_HOST_PATH /usr CACHE PATH "")
set(QT_HOST_PATH_CMAKE_DIR /usr/lib/x86_64-linux-gnu/cmake CACHE PATH "")
