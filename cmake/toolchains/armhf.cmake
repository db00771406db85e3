# 32-bit ARM, hard float (Debian armhf: ARMv7, 32-bit long, size_t and
# time_t): cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/armhf.cmake
set(CMAKE_SYSTEM_PROCESSOR arm)
set(MVWSS_CROSS_TRIPLET arm-linux-gnueabihf)
set(MVWSS_CROSS_QEMU qemu-arm-static)
include(${CMAKE_CURRENT_LIST_DIR}/cross-debian.cmake)
