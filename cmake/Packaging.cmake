# Install rules beyond the tool's own, and the packages: the Debian packages
# (quorlin for the cameras and development machines; the virtual camera and
# its development files for development machines only), and the tarball of
# quorlin alone for cameras without dpkg, made from the portable build.
include(GNUInstallDirs)

# Debian keeps shared libraries in the multiarch folder; so does the virtual camera.
if(CMAKE_LIBRARY_ARCHITECTURE)
  set(QUORLIN_INSTALL_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE})
else()
  set(QUORLIN_INSTALL_LIBDIR ${CMAKE_INSTALL_LIBDIR})
endif()

# The tool's install rule names no component, so the binary is in CMake's
# default one; the manual page joins it there and that component is the
# quorlin package.
set(QUORLIN_TOOL_COMPONENT ${CMAKE_INSTALL_DEFAULT_COMPONENT_NAME})
if(NOT QUORLIN_TOOL_COMPONENT)
  set(QUORLIN_TOOL_COMPONENT Unspecified)
endif()

# Debian installs manual pages compressed; -n keeps the package reproducible.
find_program(QUORLIN_GZIP gzip REQUIRED)
function(quorlin_man_page page section component)
  set(compressed ${PROJECT_BINARY_DIR}/man/${page}.${section}.gz)
  add_custom_command(OUTPUT ${compressed}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
    COMMAND ${QUORLIN_GZIP} -9n -c ${PROJECT_SOURCE_DIR}/man/${page}.${section} > ${compressed}
    DEPENDS ${PROJECT_SOURCE_DIR}/man/${page}.${section}
    COMMENT "Compressing the ${page}(${section}) manual page"
    VERBATIM)
  add_custom_target(${page}_man_page ALL DEPENDS ${compressed})
  install(FILES ${compressed} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT ${component} ${ARGN})
endfunction()

# Every package, and the tarball, carries the licence where Debian looks for
# it, in the machine-readable copyright format, and the project's changelog
# (CHANGELOG, one entry per release, compressed as Debian keeps it).
set(quorlin_changelog ${PROJECT_BINARY_DIR}/packaging/changelog.gz)
add_custom_command(OUTPUT ${quorlin_changelog}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/packaging
  COMMAND ${QUORLIN_GZIP} -9n -c ${PROJECT_SOURCE_DIR}/CHANGELOG > ${quorlin_changelog}
  DEPENDS ${PROJECT_SOURCE_DIR}/CHANGELOG
  COMMENT "Compressing the changelog"
  VERBATIM)
add_custom_target(quorlin_changelog ALL DEPENDS ${quorlin_changelog})
function(quorlin_package_docs package component)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${quorlin_changelog}
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component} ${ARGN})
endfunction()

quorlin_man_page(quorlin 1 ${QUORLIN_TOOL_COMPONENT})
quorlin_package_docs(quorlin ${QUORLIN_TOOL_COMPONENT})
# The recorder (record/CMakeLists.txt), for cameras and desks alike.
quorlin_man_page(quorlin-record 1 recorder EXCLUDE_FROM_ALL)
quorlin_package_docs(quorlin-record recorder EXCLUDE_FROM_ALL)

# The virtual camera stands in for the platform's libzylstream.so.1 on
# machines without the platform. Its package holds the run-time library,
# which the tool finds through its SONAME like the platform's own, and its
# manual. A plain `cmake --install` leaves it out, since on a camera it would
# shadow the platform's library; it comes only when its component is asked
# for (`--component virtual_camera`), as the virtual camera's package does.
install(TARGETS zylstream
  LIBRARY DESTINATION ${QUORLIN_INSTALL_LIBDIR}
  COMPONENT virtual_camera NAMELINK_COMPONENT virtual_camera_dev EXCLUDE_FROM_ALL)
quorlin_man_page(zylstream-virtual 7 virtual_camera EXCLUDE_FROM_ALL)
quorlin_package_docs(quorlin-virtual-camera virtual_camera EXCLUDE_FROM_ALL)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/lintian/quorlin-virtual-camera
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides COMPONENT virtual_camera EXCLUDE_FROM_ALL)

# What a camera developer builds their own tests against: the declarations,
# the control API, a pkg-config file, and the examples (the scenarios and a
# test program of the control API). The pkg-config file finds the headers
# and the library from its own place, so it works unpacked anywhere as well
# as installed.
set(quorlin_dev_doc ${CMAKE_INSTALL_DATAROOTDIR}/doc/quorlin-virtual-camera-dev)
install(FILES ${PROJECT_SOURCE_DIR}/platform/include/zylstream.h
  ${PROJECT_SOURCE_DIR}/platform/virtual/include/zylstream_virtual.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT virtual_camera_dev EXCLUDE_FROM_ALL)
file(RELATIVE_PATH ZYLSTREAM_PC_TO_PREFIX /prefix/${QUORLIN_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" ZYLSTREAM_PC_TO_PREFIX ${ZYLSTREAM_PC_TO_PREFIX})
set(ZYLSTREAM_PC_LIBDIR ${QUORLIN_INSTALL_LIBDIR})
set(ZYLSTREAM_PC_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR})
configure_file(${PROJECT_SOURCE_DIR}/packaging/zylstream.pc.in ${PROJECT_BINARY_DIR}/packaging/zylstream.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/packaging/zylstream.pc
  DESTINATION ${QUORLIN_INSTALL_LIBDIR}/pkgconfig COMPONENT virtual_camera_dev EXCLUDE_FROM_ALL)
file(GLOB quorlin_example_scenarios ${PROJECT_SOURCE_DIR}/platform/virtual/examples/*.scenario)
install(FILES ${quorlin_example_scenarios} ${PROJECT_SOURCE_DIR}/platform/virtual/examples/scripted_frame.c
  DESTINATION ${quorlin_dev_doc}/examples COMPONENT virtual_camera_dev EXCLUDE_FROM_ALL)
quorlin_package_docs(quorlin-virtual-camera-dev virtual_camera_dev EXCLUDE_FROM_ALL)

# The portable build (cmake/aarch64-linux-gnu-portable.cmake) links against
# an old userland, not Debian 12's: a Debian 12 package of it would declare the
# wrong dependencies, so it makes the tarball.
if(QUORLIN_SYSROOT)
  set(CPACK_GENERATOR TGZ)
else()
  set(CPACK_GENERATOR DEB)
endif()
set(CPACK_PACKAGE_NAME quorlin)
set(CPACK_PACKAGE_VENDOR "the quorlin authors")
# The project has no address of its own yet; whoever ships the packages names theirs.
set(QUORLIN_PACKAGE_MAINTAINER "the quorlin authors <quorlin-authors@example.org>"
  CACHE STRING "Maintainer field of the Debian packages: name <address>")
set(CPACK_PACKAGE_CONTACT ${QUORLIN_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${QUORLIN_TOOL_COMPONENT} recorder virtual_camera virtual_camera_dev)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
if(NOT CPACK_DEBIAN_PACKAGE_ARCHITECTURE)
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
  elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|amd64)$")
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
  endif()
endif()

# The first line of each description is its package's summary
# (PackagingPerGenerator.cmake keeps the project's from going before it).
string(TOUPPER ${QUORLIN_TOOL_COMPONENT} tool_component)
set(CPACK_DEBIAN_${tool_component}_PACKAGE_NAME quorlin)
set(CPACK_COMPONENT_${tool_component}_DISPLAY_NAME quorlin)
set(CPACK_COMPONENT_${tool_component}_DESCRIPTION
  "print the timestamps of synchronised frame sets of three camera streams\n\
quorlin opens three video streams of the camera's channel 1 and prints one\n\
line for every set of three frames that carry the same timestamp, holding at\n\
most one buffer per stream. It reads them through the platform's\n\
libzylstream.so.1, which the camera provides; on development machines,\n\
quorlin-virtual-camera does.")
# The run-time dependencies come from the binary itself (GLib, the C and C++
# runtimes); libzylstream.so.1 belongs to the platform and is found only in the
# build tree, where it names no package. GLib's symbols carry no versions, so
# its dependency is raised to the API floor (PackagingPerGenerator.cmake).
set(CPACK_DEBIAN_${tool_component}_PACKAGE_SHLIBDEPS ON)
get_target_property(zylstream_dir zylstream LIBRARY_OUTPUT_DIRECTORY)
if(NOT zylstream_dir)
  get_target_property(zylstream_dir zylstream BINARY_DIR)
endif()
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${zylstream_dir})
set(CPACK_QUORLIN_GLIB_FLOOR ${QUORLIN_GLIB_FLOOR})
set(CPACK_QUORLIN_SHLIBDEPS ${CMAKE_CURRENT_LIST_DIR}/shlibdeps-at-glib-floor.sh)

set(CPACK_DEBIAN_RECORDER_PACKAGE_NAME quorlin-record)
set(CPACK_COMPONENT_RECORDER_DISPLAY_NAME "quorlin recorder")
set(CPACK_COMPONENT_RECORDER_DESCRIPTION
  "record what the camera's video stream library answers, to replay it anywhere\n\
quorlin-record runs a program (quorlin or any other) with a recorder in\n\
front of the platform's libzylstream.so.1, which passes every call on\n\
unchanged and writes the library's answers to a file: a scenario that the\n\
virtual camera replays on a development machine. It also summarises a\n\
recording: per stream its frames, timestamp steps and failures, and which\n\
timestamps the streams share.")
set(CPACK_DEBIAN_RECORDER_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_RECORDER_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_VIRTUAL_CAMERA_PACKAGE_NAME quorlin-virtual-camera)
set(CPACK_COMPONENT_VIRTUAL_CAMERA_DISPLAY_NAME "quorlin virtual camera")
set(CPACK_COMPONENT_VIRTUAL_CAMERA_DESCRIPTION
  "simulated camera platform library for development machines\n\
A libzylstream.so.1 that simulates the camera's video channel and streams,\n\
live, scripted by a scenario file, or flooding frames for benchmarks, and\n\
accounts for every buffer and object its caller obtained, so that a test can\n\
show nothing was lost. The manual is zylstream-virtual(7). For development\n\
machines without the camera platform; never install it on a camera, where it\n\
would shadow the platform's library.")
set(CPACK_DEBIAN_VIRTUAL_CAMERA_PACKAGE_SECTION devel)
# As Debian's own library packages do: a shlibs file, so that programs built
# against the library depend on this package, and dpkg's ldconfig trigger
# instead of ldconfig calls in maintainer scripts. CPack writes such scripts
# for any package it runs dpkg-shlibdeps on that holds a library in
# /usr/lib; so the library's dependencies come from dpkg-shlibdeps run in
# PackagingPerGenerator.cmake instead.
set(CPACK_DEBIAN_VIRTUAL_CAMERA_PACKAGE_SHLIBDEPS OFF)
set(CPACK_QUORLIN_VIRTUAL_CAMERA_LIBRARY ${zylstream_dir}/libzylstream.so.1)
configure_file(${PROJECT_SOURCE_DIR}/packaging/shlibs.in ${PROJECT_BINARY_DIR}/packaging/shlibs @ONLY)
set(CPACK_DEBIAN_VIRTUAL_CAMERA_PACKAGE_CONTROL_EXTRA
  ${PROJECT_BINARY_DIR}/packaging/shlibs ${PROJECT_SOURCE_DIR}/packaging/triggers)
set(CPACK_DEBIAN_VIRTUAL_CAMERA_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_VIRTUAL_CAMERA_DEV_PACKAGE_NAME quorlin-virtual-camera-dev)
set(CPACK_COMPONENT_VIRTUAL_CAMERA_DEV_DISPLAY_NAME "quorlin virtual camera, development files")
set(CPACK_COMPONENT_VIRTUAL_CAMERA_DEV_DESCRIPTION
  "headers and pkg-config file to test camera applications on the virtual camera\n\
The declarations of the platform's video stream library (zylstream.h), the\n\
virtual camera's control API for tests that drive it in their own process\n\
(zylstream_virtual.h), the pkg-config file zylstream, and examples: scenario\n\
files and a test program that scripts the camera, streams from it and reads\n\
its accounting.")
set(CPACK_DEBIAN_VIRTUAL_CAMERA_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_VIRTUAL_CAMERA_DEV_PACKAGE_DEPENDS
  "quorlin-virtual-camera (= ${PROJECT_VERSION}), libglib2.0-dev (>= ${QUORLIN_GLIB_FLOOR})")

# The tarball holds the tool's component and the recorder's, under one top
# folder with bin/, lib/ and share/, to unpack into /usr or /usr/local of a
# camera.
set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
set(CPACK_QUORLIN_ARCHIVE_NAME quorlin-${PROJECT_VERSION}-${CMAKE_SYSTEM_PROCESSOR}-linux-gnu)
set(CPACK_ARCHIVE_${tool_component}_FILE_NAME ${CPACK_QUORLIN_ARCHIVE_NAME})
set(CPACK_QUORLIN_TOOL_COMPONENT ${QUORLIN_TOOL_COMPONENT})
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/PackagingPerGenerator.cmake)

include(CPack)
