# Cross-compiles for 64-bit Windows with Debian's mingw-w64 (the posix thread
# model, which std::thread, std::mutex and std::condition_variable need) and
# finds libraries only in the prefix that scripts/build-windows-deps.sh fills:
#
#   cmake -S . -B build-windows -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
#
# The prefix is ZOLVANE_WINDOWS_DEPS (a CMake variable or the environment
# variable), else the same default the script uses. Everything links
# statically, so the programs run under Wine or on Windows without the
# compiler's DLLs beside them.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_zolvane_triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_zolvane_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_zolvane_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${_zolvane_triple}-windres)
set(CMAKE_AR ${_zolvane_triple}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${_zolvane_triple}-ranlib CACHE FILEPATH "")

if(NOT ZOLVANE_WINDOWS_DEPS)
  if(DEFINED ENV{ZOLVANE_WINDOWS_DEPS} AND NOT "$ENV{ZOLVANE_WINDOWS_DEPS}" STREQUAL "")
    set(ZOLVANE_WINDOWS_DEPS "$ENV{ZOLVANE_WINDOWS_DEPS}")
  elseif(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
    set(ZOLVANE_WINDOWS_DEPS "$ENV{XDG_CACHE_HOME}/zolvane-panel/windows-deps")
  else()
    set(ZOLVANE_WINDOWS_DEPS "$ENV{HOME}/.cache/zolvane-panel/windows-deps")
  endif()
endif()
# try_compile projects read this file again; they must see the same prefix.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZOLVANE_WINDOWS_DEPS)

set(CMAKE_FIND_ROOT_PATH ${ZOLVANE_WINDOWS_DEPS} /usr/${_zolvane_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Static libraries only: a .dll.a import library must never win over them.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)

# pkg-config must describe the Windows libraries, never the host's.
set(ENV{PKG_CONFIG_LIBDIR} "${ZOLVANE_WINDOWS_DEPS}/lib/pkgconfig:${ZOLVANE_WINDOWS_DEPS}/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
set(ENV{PKG_CONFIG_PATH} "")

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")

# Tests run under Wine; ctest and add_test use this to start them. Debian's
# wine package gives the wrapper; wine64 alone has its loader in /usr/lib/wine.
find_program(ZOLVANE_WINE NAMES wine wine64 PATHS /usr/lib/wine)
if(ZOLVANE_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ZOLVANE_WINE})
endif()
