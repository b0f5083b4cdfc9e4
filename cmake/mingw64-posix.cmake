# Cross build for 64-bit Windows with Debian's mingw-w64. The -posix compilers are named
# explicitly: Debian's default alternative is the win32 thread model, which has no std::thread or
# std::mutex in gcc 12.
#
# BALCOR_WINDOWS_DEPS is the folder scripts/windows builds the libraries into: <it>/qt holds the
# cross-built Qt, <it>/prefix every other library.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(BALCOR_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${BALCOR_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${BALCOR_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${BALCOR_MINGW}-windres)
set(CMAKE_AR /usr/bin/${BALCOR_MINGW}-ar)
set(CMAKE_RANLIB /usr/bin/${BALCOR_MINGW}-ranlib)

if(NOT BALCOR_WINDOWS_DEPS AND DEFINED ENV{BALCOR_WINDOWS_DEPS})
  set(BALCOR_WINDOWS_DEPS "$ENV{BALCOR_WINDOWS_DEPS}")
endif()
# try_compile projects read the toolchain again without the cache.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES BALCOR_WINDOWS_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/${BALCOR_MINGW})
if(BALCOR_WINDOWS_DEPS)
  list(PREPEND CMAKE_FIND_ROOT_PATH "${BALCOR_WINDOWS_DEPS}/qt" "${BALCOR_WINDOWS_DEPS}/prefix")
  # There is no cross pkg-config for mingw in Debian: point the host's at the prefix alone.
  set(ENV{PKG_CONFIG_LIBDIR} "${BALCOR_WINDOWS_DEPS}/prefix/lib/pkgconfig")
  set(ENV{PKG_CONFIG_PATH} "")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Qt's code generators (moc, uic, rcc, lrelease) are the host's: Debian 12's Qt 6.4.2, whose CMake
# files live in the multiarch folder.
set(QT_HOST_PATH /usr)
set(QT_HOST_PATH_CMAKE_DIR /usr/lib/x86_64-linux-gnu/cmake)
