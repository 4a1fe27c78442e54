# Read by cpack once for each generator it runs: what differs between the
# Debian packages and the tarball.
if(CPACK_GENERATOR STREQUAL "TGZ")
  # The virtual camera has no place on a camera; the recorder goes with
  # quorlin, in one tarball.
  set(CPACK_COMPONENTS_ALL ${CPACK_QUORLIN_TOOL_COMPONENT} recorder)
  set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
  set(CPACK_PACKAGING_INSTALL_PREFIX "/")
  # The top folder is named like the tarball.
  set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY ON)
  set(CPACK_PACKAGE_FILE_NAME ${CPACK_QUORLIN_ARCHIVE_NAME})
endif()

if(CPACK_GENERATOR STREQUAL "DEB")
  # Each package's description starts with its own summary; CPack would put
  # the project's before it.
  unset(CPACK_PACKAGE_DESCRIPTION_SUMMARY)
  # dpkg-shlibdeps dates GLib's dependency by the oldest symbols file entry
  # the binary uses (2.12 for quorlin); the code is built against the API
  # floor, so that is the oldest GLib it is known to work with. CPackDeb
  # looks for dpkg-shlibdeps only when this is not set.
  set(SHLIBDEPS_EXECUTABLE ${CPACK_QUORLIN_SHLIBDEPS})
  set(ENV{QUORLIN_GLIB_FLOOR} ${CPACK_QUORLIN_GLIB_FLOOR})

  # The virtual camera's dependencies, from dpkg-shlibdeps through the same
  # wrapper (Packaging.cmake says why CPack does not run it for this
  # package). dpkg-shlibdeps wants a debian/control to exist, as CPack's
  # own run does.
  set(quorlin_shlibdeps_dir ${CPACK_PACKAGE_DIRECTORY}/virtual-camera-shlibdeps)
  file(MAKE_DIRECTORY ${quorlin_shlibdeps_dir}/debian)
  file(WRITE ${quorlin_shlibdeps_dir}/debian/control "")
  execute_process(COMMAND sh ${CPACK_QUORLIN_SHLIBDEPS} -O -e${CPACK_QUORLIN_VIRTUAL_CAMERA_LIBRARY}
    WORKING_DIRECTORY ${quorlin_shlibdeps_dir}
    RESULT_VARIABLE quorlin_shlibdeps_status
    OUTPUT_VARIABLE quorlin_shlibdeps_answer
    ERROR_VARIABLE quorlin_shlibdeps_error
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  file(REMOVE_RECURSE ${quorlin_shlibdeps_dir})
  if(NOT quorlin_shlibdeps_status EQUAL 0 OR NOT quorlin_shlibdeps_answer MATCHES "^shlibs:Depends=(.+)$")
    message(FATAL_ERROR "dpkg-shlibdeps found no dependencies of the virtual camera "
      "(${quorlin_shlibdeps_status}): ${quorlin_shlibdeps_answer} ${quorlin_shlibdeps_error}")
  endif()
  set(CPACK_DEBIAN_VIRTUAL_CAMERA_PACKAGE_DEPENDS ${CMAKE_MATCH_1})
endif()

# CMake before 3.20 does not hand dpkg-shlibdeps the private folder of the
# virtual camera in the build tree, and it stops at a library it cannot find.
# The library search path leads it there instead; the library then belongs
# to no package, which CMake tells it to accept, as it does for a private one.
if(CPACK_GENERATOR STREQUAL "DEB" AND CMAKE_VERSION VERSION_LESS 3.20 AND CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS)
  string(REPLACE ";" ":" quorlin_private_dirs "${CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS}")
  if(DEFINED ENV{LD_LIBRARY_PATH})
    string(APPEND quorlin_private_dirs ":$ENV{LD_LIBRARY_PATH}")
  endif()
  set(ENV{LD_LIBRARY_PATH} "${quorlin_private_dirs}")
endif()
