# Toolchain of the shipped programs: the host's C++ compiler, with the C library, the X and font
# libraries and the static third-party libraries of the Debian 11 build root that
# scripts/portable-root makes. What the programs ask of a user's system is then no newer than
# Debian 11's glibc 2.31, while the code keeps the host compiler's C++ and its static runtime.
# Usage: cmake -DCMAKE_TOOLCHAIN_FILE=cmake/portable.cmake -DTAVENA_PORTABLE_ROOT=<root> ...
if(NOT TAVENA_PORTABLE_ROOT)
  set(TAVENA_PORTABLE_ROOT "$ENV{TAVENA_PORTABLE_ROOT}")
endif()
if(NOT IS_DIRECTORY "${TAVENA_PORTABLE_ROOT}/opt/static")
  message(FATAL_ERROR "TAVENA_PORTABLE_ROOT must name the root scripts/portable-root prints")
endif()
# Try-compiles read the toolchain again, and see the root through the environment.
set(ENV{TAVENA_PORTABLE_ROOT} "${TAVENA_PORTABLE_ROOT}")

set(CMAKE_C_COMPILER gcc-12)
set(CMAKE_CXX_COMPILER g++-12)
set(CMAKE_SYSROOT "${TAVENA_PORTABLE_ROOT}")
set(CMAKE_PREFIX_PATH /opt/static)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${TAVENA_PORTABLE_ROOT}")
set(ENV{PKG_CONFIG_LIBDIR}
    "${TAVENA_PORTABLE_ROOT}/opt/static/lib/pkgconfig:${TAVENA_PORTABLE_ROOT}/usr/lib/x86_64-linux-gnu/pkgconfig:${TAVENA_PORTABLE_ROOT}/usr/share/pkgconfig")
set(OPENSSL_USE_STATIC_LIBS ON)
set(ZLIB_USE_STATIC_LIBS ON)

# The host compiler looks for the C library's start files and libraries beside its own first; the
# root's must win. The root's compiler's libgcc unwinds without _dl_find_object (glibc 2.35).
set(_root_libraries "${TAVENA_PORTABLE_ROOT}/usr/lib/x86_64-linux-gnu")
string(JOIN " " _portable_link
       "-B${_root_libraries}/" "-L${TAVENA_PORTABLE_ROOT}/opt/runtime" "-L${_root_libraries}"
       "-L${TAVENA_PORTABLE_ROOT}/lib/x86_64-linux-gnu" -pthread -static-libstdc++ -static-libgcc
       -Wl,--gc-sections -Wl,-O1 -Wl,--as-needed)
set(CMAKE_EXE_LINKER_FLAGS_INIT "${_portable_link}")
set(CMAKE_C_FLAGS_INIT "-ffunction-sections -fdata-sections")
set(CMAKE_CXX_FLAGS_INIT "-ffunction-sections -fdata-sections")
# The root's Qt was built with the root's older CMake; the host's is new enough to use it.
set(QT_FORCE_MIN_CMAKE_VERSION_FOR_USING_QT 3.21)
