# 64-bit ARM Linux (Debian arm64), as most Android devices run: Debian's
# g++-aarch64-linux-gnu, run under qemu-aarch64-static.
#   cmake -S . -B build/cross-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/aarch64-linux-gnu.cmake
set(DVMOVIE_CROSS_TRIPLET aarch64-linux-gnu)
set(DVMOVIE_CROSS_PROCESSOR aarch64)
set(DVMOVIE_CROSS_DEBIAN_ARCH arm64)
set(DVMOVIE_CROSS_QEMU qemu-aarch64-static)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
