# What the two cross toolchain files share: Debian's cross compiler for
# DVMOVIE_CROSS_TRIPLET (its C library lives in /usr/<triplet>), the project's
# sysroot of the target's libraries, and Debian's qemu-user-static as the
# emulator, so that CTest and gtest_discover_tests run the target's programs
# unchanged. scripts/install-deps.sh --cross brings all three.
#
# The sysroot (build/sysroot-<Debian architecture> by default, or
# -DDVMOVIE_CROSS_SYSROOT=DIR) holds yyjson unpacked from Debian's packages for
# the target and GoogleTest built from Debian's sources. Its lib/ links to the
# cross C library, so it is also the root that qemu loads the program's
# interpreter and libraries from: the programs find yyjson there without a
# library path, the installed ones included.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${DVMOVIE_CROSS_PROCESSOR})
set(CMAKE_LIBRARY_ARCHITECTURE ${DVMOVIE_CROSS_TRIPLET})
set(CMAKE_C_COMPILER ${DVMOVIE_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${DVMOVIE_CROSS_TRIPLET}-g++)

if(NOT DVMOVIE_CROSS_SYSROOT)
  get_filename_component(DVMOVIE_CROSS_SYSROOT
    "${CMAKE_CURRENT_LIST_DIR}/../../build/sysroot-${DVMOVIE_CROSS_DEBIAN_ARCH}" ABSOLUTE)
endif()
# try_compile projects read this file again and need the same value.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES DVMOVIE_CROSS_SYSROOT)

set(_qemu /usr/bin/${DVMOVIE_CROSS_QEMU})
if(NOT EXISTS "${_qemu}" OR NOT EXISTS "${DVMOVIE_CROSS_SYSROOT}/lib")
  message(FATAL_ERROR "${DVMOVIE_CROSS_QEMU} or the sysroot ${DVMOVIE_CROSS_SYSROOT} is missing: "
                      "run scripts/install-deps.sh --cross")
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR "${_qemu};-L;${DVMOVIE_CROSS_SYSROOT}")

# Libraries, headers and packages of the target only; programs of the host.
# APPEND keeps a root that a consumer adds with -DCMAKE_FIND_ROOT_PATH (the
# install check adds its temporary prefix).
list(APPEND CMAKE_FIND_ROOT_PATH "${DVMOVIE_CROSS_SYSROOT}" /usr/${DVMOVIE_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The cross linker does not look in the sysroot by itself: libdvmovie.so's own
# dependency on libyyjson.so.0 has to be found when a program links against it.
set(_target_libs "${DVMOVIE_CROSS_SYSROOT}/usr/lib/${DVMOVIE_CROSS_TRIPLET}")
foreach(_kind EXE SHARED MODULE)
  set(CMAKE_${_kind}_LINKER_FLAGS_INIT "-Wl,-rpath-link,${_target_libs}")
endforeach()

# pkg-config, where a project falls back to it, reads the target's files only.
set(ENV{PKG_CONFIG_LIBDIR} "${_target_libs}/pkgconfig:${DVMOVIE_CROSS_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${DVMOVIE_CROSS_SYSROOT}")
