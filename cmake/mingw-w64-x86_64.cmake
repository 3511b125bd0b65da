# Cross build for 64-bit Windows with mingw-w64 (the posix thread model: GCC's std::thread and
# std::mutex need it). tools/build-windows.sh passes CORVEXA_WIN_DEPS, the prefix of the
# cross-built dependencies, and the emulator that runs the tests.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CORVEXA_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${CORVEXA_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${CORVEXA_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${CORVEXA_MINGW_TRIPLET}-windres)
set(CMAKE_AR ${CORVEXA_MINGW_TRIPLET}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${CORVEXA_MINGW_TRIPLET}-ranlib CACHE FILEPATH "")

set(CORVEXA_WIN_DEPS "" CACHE PATH "Prefix of the cross-built dependencies")
set(CMAKE_FIND_ROOT_PATH /usr/${CORVEXA_MINGW_TRIPLET} ${CORVEXA_WIN_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The compiler checks load this file again in a project of their own, in this process: they are
# given the prefix too, and a load without it leaves the environment alone (it is the process's).
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES CORVEXA_WIN_DEPS)

# pkg-config answers for the dependency prefix alone, never for the build machine's libraries.
if(CORVEXA_WIN_DEPS)
  set(ENV{PKG_CONFIG_LIBDIR} ${CORVEXA_WIN_DEPS}/lib/pkgconfig)
  set(ENV{PKG_CONFIG_PATH} "")
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
endif()
set(PKG_CONFIG_ARGN --static)

# Every module carries its own copy of the compiler's runtime and of the dependencies, so that
# a DLL imports only our libraries and the system's.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

# The prefix is this build's /usr: header-only libraries (CLI11) are found there as they are on
# the standard include path of a Linux build.
if(CORVEXA_WIN_DEPS)
  set(CMAKE_C_STANDARD_INCLUDE_DIRECTORIES ${CORVEXA_WIN_DEPS}/include)
  set(CMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES ${CORVEXA_WIN_DEPS}/include)
endif()
