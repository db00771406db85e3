# Shared part of the Debian cross toolchains (arm64.cmake, armhf.cmake).
# Expects MVWSS_CROSS_TRIPLET (the GNU triplet of the cross compilers and
# of Debian's multiarch directories) and MVWSS_CROSS_QEMU (the qemu-user
# program for the target) to be set by the including file.
#
# Everything comes from Debian's multiarch packages: the cross compilers of
# crossbuild-essential-<arch> and the target's libraries installed as
# <package>:<arch>. libwebsockets-dev is not co-installable with the native
# one (its lws_config.h names the architecture's library directory), so
# scripts/cross-test.sh unpacks it into the build directory instead and
# passes its root as MVWSS_LWS_DEV_ROOT.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${MVWSS_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${MVWSS_CROSS_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${MVWSS_CROSS_TRIPLET})

# Look for the target's libraries and packages only in the target's
# directories, but run the build machine's programs.
set(CMAKE_FIND_ROOT_PATH /usr/${MVWSS_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# pkg-config: the target's .pc files only (plus the unpacked
# libwebsockets-dev), never the build machine's. try_compile reads this
# file again in the same process, so the root is passed on to it and the
# search path is set whole each time.
set(MVWSS_LWS_DEV_ROOT "$ENV{MVWSS_LWS_DEV_ROOT}" CACHE PATH
    "Root of the unpacked libwebsockets-dev package for the target")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES MVWSS_LWS_DEV_ROOT)
set(pc_dirs /usr/lib/${MVWSS_CROSS_TRIPLET}/pkgconfig /usr/share/pkgconfig)
if(MVWSS_LWS_DEV_ROOT)
  list(PREPEND pc_dirs ${MVWSS_LWS_DEV_ROOT}/usr/lib/${MVWSS_CROSS_TRIPLET}/pkgconfig)
  # The package's .pc file says prefix=/usr; point it at the unpacked copy.
  set(PKG_CONFIG_ARGN "--define-variable=prefix=${MVWSS_LWS_DEV_ROOT}/usr")
endif()
string(REPLACE ";" ":" pc_dirs "${pc_dirs}")
set(ENV{PKG_CONFIG_LIBDIR} "${pc_dirs}")

# Test programs (and gtest_discover_tests, which lists the tests by running
# them at build time) run under qemu-user. No -L sysroot: the loader must be
# the one of the target's multiarch libc6 (/lib/ld-linux-*.so.*), which
# matches the libc.so.6 that the multiarch libraries load. The cross
# toolchain's tree /usr/<triplet> holds another build of glibc, and its
# loader with that libc crashes in the first pthread_create.
find_program(MVWSS_QEMU ${MVWSS_CROSS_QEMU} REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${MVWSS_QEMU})
