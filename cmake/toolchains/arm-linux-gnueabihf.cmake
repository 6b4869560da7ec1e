# 32-bit ARM Linux with hardware floating point (Debian armhf, ARMv7): 32-bit
# pointers and size_t, as on 32-bit Android devices. Debian's
# g++-arm-linux-gnueabihf, run under qemu-arm-static.
#   cmake -S . -B build/cross-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/arm-linux-gnueabihf.cmake
set(DVMOVIE_CROSS_TRIPLET arm-linux-gnueabihf)
set(DVMOVIE_CROSS_PROCESSOR arm)
set(DVMOVIE_CROSS_DEBIAN_ARCH armhf)
set(DVMOVIE_CROSS_QEMU qemu-arm-static)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
# GCC notes, for every by-value argument of 8-byte alignment (the tests pass
# std::vector's iterators over records), that GCC 7.1 changed how it is
# passed; that matters only when linking with code built by older compilers.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")
