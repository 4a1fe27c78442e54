# Toolchain for the portable camera build: aarch64 binaries linked against an
# old arm64 userland (QUORLIN_SYSROOT, made by scripts/bullseye-sysroot.sh)
# instead of this machine's, with the C++ runtime linked in, so that a camera
# needs only its C library, GLib and its platform's libzylstream.so.1.
#
# clang, not Debian's aarch64 g++: that one mixes its own newer C library's
# headers and start files into a --sysroot link, while clang takes the headers,
# start files and GCC runtime from the sysroot alone.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(QUORLIN_CROSS_TRIPLET aarch64-linux-gnu)

if(NOT QUORLIN_SYSROOT AND DEFINED ENV{QUORLIN_SYSROOT})
  set(QUORLIN_SYSROOT $ENV{QUORLIN_SYSROOT})
endif()
if(QUORLIN_SYSROOT)
  # try_compile projects read this file again from folders of their own.
  get_filename_component(QUORLIN_SYSROOT ${QUORLIN_SYSROOT} ABSOLUTE)
endif()
if(NOT QUORLIN_SYSROOT OR NOT EXISTS ${QUORLIN_SYSROOT}/usr/include/features.h)
  message(FATAL_ERROR
    "QUORLIN_SYSROOT must name an arm64 userland with the C library's headers "
    "(make one with scripts/bullseye-sysroot.sh, or run scripts/stages/portable-aarch64.sh)")
endif()
set(QUORLIN_SYSROOT ${QUORLIN_SYSROOT} CACHE PATH "The arm64 userland the portable build links against" FORCE)
# try_compile projects see only the variables named here.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QUORLIN_SYSROOT)

find_program(QUORLIN_CLANG clang)
find_program(QUORLIN_CLANGXX clang++)
find_program(QUORLIN_LLD ld.lld)
if(NOT QUORLIN_CLANG OR NOT QUORLIN_CLANGXX OR NOT QUORLIN_LLD)
  message(FATAL_ERROR "The portable build needs clang and lld (Debian: apt-get install clang lld)")
endif()
set(CMAKE_C_COMPILER ${QUORLIN_CLANG})
set(CMAKE_CXX_COMPILER ${QUORLIN_CLANGXX})
set(CMAKE_C_COMPILER_TARGET ${QUORLIN_CROSS_TRIPLET})
set(CMAKE_CXX_COMPILER_TARGET ${QUORLIN_CROSS_TRIPLET})
set(CMAKE_SYSROOT ${QUORLIN_SYSROOT})

# The camera's libstdc++ (if it has one) may be older than the sysroot's:
# every program and the virtual camera carry their own. -static-libstdc++
# goes to the links the C++ driver makes, and those alone: the recorder is
# linked by the C driver and brings no C++ runtime at all, and clang 11
# warns of the flag as unused there.
set(quorlin_link_flags "-fuse-ld=lld -static-libgcc")
set(CMAKE_EXE_LINKER_FLAGS_INIT ${quorlin_link_flags})
set(CMAKE_SHARED_LINKER_FLAGS_INIT ${quorlin_link_flags})
set(CMAKE_MODULE_LINKER_FLAGS_INIT ${quorlin_link_flags})
set(CMAKE_CXX_STANDARD_LIBRARIES_INIT -static-libstdc++)

set(CMAKE_LIBRARY_ARCHITECTURE ${QUORLIN_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config describes the sysroot's GLib, with the sysroot before its paths.
set(ENV{PKG_CONFIG_LIBDIR}
  ${QUORLIN_SYSROOT}/usr/lib/${QUORLIN_CROSS_TRIPLET}/pkgconfig:${QUORLIN_SYSROOT}/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} ${QUORLIN_SYSROOT})

# Programs run on the sysroot's userland itself: its loader through -L, and its
# libraries through the guest's library path, because for any file the sysroot
# lacks (its ld.so.cache among them) qemu falls back to this machine's arm64
# files, and that cache would hand the loader this machine's newer GLib.
set(QUORLIN_SYSROOT_LIBRARY_PATH
  ${QUORLIN_SYSROOT}/lib/${QUORLIN_CROSS_TRIPLET}:${QUORLIN_SYSROOT}/usr/lib/${QUORLIN_CROSS_TRIPLET})
find_program(QUORLIN_QEMU_AARCH64 qemu-aarch64)
if(QUORLIN_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR
    ${QUORLIN_QEMU_AARCH64} -L ${QUORLIN_SYSROOT} -E LD_LIBRARY_PATH=${QUORLIN_SYSROOT_LIBRARY_PATH})
else()
  message(STATUS "qemu-aarch64 not found: this build's tests cannot run on this machine")
endif()
