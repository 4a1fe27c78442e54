# Install rules beyond the tool's own, and the packages: the Debian packages
# (quorlin for the cameras and development machines, the virtual camera for
# development machines only), and the tarball of quorlin alone for cameras
# without dpkg, made from the portable build.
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
set(quorlin_man_page ${PROJECT_BINARY_DIR}/man/quorlin.1.gz)
add_custom_command(OUTPUT ${quorlin_man_page}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
  COMMAND ${QUORLIN_GZIP} -9n -c ${PROJECT_SOURCE_DIR}/man/quorlin.1 > ${quorlin_man_page}
  DEPENDS ${PROJECT_SOURCE_DIR}/man/quorlin.1
  COMMENT "Compressing the quorlin(1) manual page"
  VERBATIM)
add_custom_target(quorlin_man_page ALL DEPENDS ${quorlin_man_page})
install(FILES ${quorlin_man_page}
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
  COMPONENT ${QUORLIN_TOOL_COMPONENT})

# The virtual camera stands in for the platform's libzylstream.so.1 on
# machines without the platform. Only the run-time library is shipped: the
# tool finds it through its SONAME, like the platform's own. A plain
# `cmake --install` leaves it out, since on a camera it would shadow the
# platform's library; it comes only when its component is asked for
# (`--component virtual_camera`), as the virtual camera's package does.
install(TARGETS zylstream
  LIBRARY DESTINATION ${QUORLIN_INSTALL_LIBDIR} NAMELINK_SKIP
  COMPONENT virtual_camera EXCLUDE_FROM_ALL)
# The scenarios that show a developer how to script the virtual camera.
file(GLOB quorlin_example_scenarios ${PROJECT_SOURCE_DIR}/platform/virtual/examples/*.scenario)
install(FILES ${quorlin_example_scenarios}
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/quorlin-virtual-camera/examples
  COMPONENT virtual_camera EXCLUDE_FROM_ALL)

# The portable build (cmake/aarch64-linux-gnu-portable.cmake) links against
# an old userland, not Debian 12's: a Debian 12 package of it would declare the
# wrong dependencies, so it makes the tarball.
if(QUORLIN_SYSROOT)
  set(CPACK_GENERATOR TGZ)
else()
  set(CPACK_GENERATOR DEB)
endif()
set(CPACK_PACKAGE_NAME quorlin)
set(CPACK_PACKAGE_VENDOR "quorlin developers")
set(CPACK_PACKAGE_CONTACT "quorlin developers <quorlin@localhost>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY ${PROJECT_DESCRIPTION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${QUORLIN_TOOL_COMPONENT} virtual_camera)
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

string(TOUPPER ${QUORLIN_TOOL_COMPONENT} tool_component)
set(CPACK_DEBIAN_${tool_component}_PACKAGE_NAME quorlin)
set(CPACK_COMPONENT_${tool_component}_DISPLAY_NAME quorlin)
set(CPACK_COMPONENT_${tool_component}_DESCRIPTION
  "Prints the timestamps of synchronised frame sets of three camera streams.\n\
It reads the camera's video channel 1 through the platform's libzylstream.so.1,\n\
which the camera provides; on development machines, quorlin-virtual-camera does.")
# The run-time dependencies come from the binary itself (GLib, the C and C++
# runtimes); libzylstream.so.1 belongs to the platform and is found only in the
# build tree, where it names no package.
set(CPACK_DEBIAN_${tool_component}_PACKAGE_SHLIBDEPS ON)
get_target_property(zylstream_dir zylstream LIBRARY_OUTPUT_DIRECTORY)
if(NOT zylstream_dir)
  get_target_property(zylstream_dir zylstream BINARY_DIR)
endif()
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${zylstream_dir})

set(CPACK_DEBIAN_VIRTUAL_CAMERA_PACKAGE_NAME quorlin-virtual-camera)
set(CPACK_COMPONENT_VIRTUAL_CAMERA_DISPLAY_NAME "quorlin virtual camera")
set(CPACK_COMPONENT_VIRTUAL_CAMERA_DESCRIPTION
  "A libzylstream.so.1 that simulates the camera's channel and streams.\n\
For development machines without the camera platform; never install it on a camera.")
set(CPACK_DEBIAN_VIRTUAL_CAMERA_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_VIRTUAL_CAMERA_PACKAGE_SHLIBDEPS ON)

# The tarball holds the tool's component only, under one top folder with
# bin/ and share/man/, to unpack into /usr or /usr/local of a camera.
set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
set(CPACK_QUORLIN_ARCHIVE_NAME quorlin-${PROJECT_VERSION}-${CMAKE_SYSTEM_PROCESSOR}-linux-gnu)
set(CPACK_ARCHIVE_${tool_component}_FILE_NAME ${CPACK_QUORLIN_ARCHIVE_NAME})
set(CPACK_QUORLIN_TOOL_COMPONENT ${QUORLIN_TOOL_COMPONENT})
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/PackagingPerGenerator.cmake)

include(CPack)
