# Read by cpack once for each generator it runs: what differs between the
# Debian packages and the tarball.
if(CPACK_GENERATOR STREQUAL "TGZ")
  # The virtual camera has no place on a camera.
  set(CPACK_COMPONENTS_ALL ${CPACK_QUORLIN_TOOL_COMPONENT})
  set(CPACK_PACKAGING_INSTALL_PREFIX "/")
  # The top folder is named like the tarball.
  set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY ON)
  set(CPACK_PACKAGE_FILE_NAME ${CPACK_QUORLIN_ARCHIVE_NAME})
endif()
