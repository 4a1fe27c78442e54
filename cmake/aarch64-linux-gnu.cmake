# Toolchain for building quorlin for the cameras (64-bit Arm Linux) with
# Debian's cross compiler and the arm64 multiarch libraries, tests run under qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(QUORLIN_CROSS_TRIPLET aarch64-linux-gnu)

find_program(QUORLIN_CROSS_CXX ${QUORLIN_CROSS_TRIPLET}-g++)
find_program(QUORLIN_CROSS_CC ${QUORLIN_CROSS_TRIPLET}-gcc)
if(NOT QUORLIN_CROSS_CXX OR NOT QUORLIN_CROSS_CC)
  message(FATAL_ERROR
    "No ${QUORLIN_CROSS_TRIPLET} cross compiler found. On Debian: "
    "apt-get install g++-${QUORLIN_CROSS_TRIPLET} "
    "(scripts/stages/cross-aarch64.sh installs everything the cross build needs).")
endif()
set(CMAKE_C_COMPILER ${QUORLIN_CROSS_CC})
set(CMAKE_CXX_COMPILER ${QUORLIN_CROSS_CXX})

# The cross compiler's own runtime lives in /usr/aarch64-linux-gnu; GLib and
# GoogleTest come from the arm64 multiarch packages under /usr/lib/aarch64-linux-gnu,
# which only the "/" root reaches. The library architecture keeps amd64's folders out.
set(CMAKE_LIBRARY_ARCHITECTURE ${QUORLIN_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH /usr/${QUORLIN_CROSS_TRIPLET} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config must describe the arm64 GLib, never the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${QUORLIN_CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# Programs run against the arm64 multiarch runtime (libc6:arm64, libstdc++6:arm64),
# as on the camera. Not "-L /usr/aarch64-linux-gnu": its loader belongs to the
# cross compiler's C library, the loader then picks up the multiarch libc.so.6
# of another build, and that pair hangs in pthread_create.
find_program(QUORLIN_QEMU_AARCH64 qemu-aarch64)
if(QUORLIN_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QUORLIN_QEMU_AARCH64} -L /)
  if(NOT EXISTS /lib/ld-linux-aarch64.so.1 OR NOT EXISTS /usr/lib/${QUORLIN_CROSS_TRIPLET}/libstdc++.so.6)
    message(STATUS "libc6:arm64 or libstdc++6:arm64 is missing: this build's programs cannot run under qemu here")
  endif()
else()
  message(STATUS "qemu-aarch64 not found: this build's tests cannot run on this machine")
endif()
