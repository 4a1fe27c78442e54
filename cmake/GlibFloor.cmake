# The oldest GLib whose API quorlin, the virtual camera and the tests may use.
# The headers then mark every newer call unavailable, and such a call fails
# every build here (warnings as errors or not) rather than a camera's loader
# later. 2.44 is the oldest release with everything called today
# (g_steal_pointer is the newest). tests/glib_floor shows a build at 2.42 fail.
set(QUORLIN_GLIB_FLOOR 2.44 CACHE STRING "Oldest GLib release whose API the code may use (major.minor)")

if(NOT QUORLIN_GLIB_FLOOR MATCHES "^2\\.([0-9]*[02468])$")
  message(FATAL_ERROR "QUORLIN_GLIB_FLOOR must name a stable GLib release such as 2.44, not ${QUORLIN_GLIB_FLOOR}")
endif()
if(GLIB_VERSION VERSION_LESS QUORLIN_GLIB_FLOOR)
  message(FATAL_ERROR "GLib ${GLIB_VERSION} is older than the floor QUORLIN_GLIB_FLOOR=${QUORLIN_GLIB_FLOOR}")
endif()
string(REPLACE "." "_" quorlin_glib_floor_macro GLIB_VERSION_${QUORLIN_GLIB_FLOOR})
# GLib's include folders come through an ordinary interface library, not the
# imported targets, whose folders the compilers take as system headers: GCC
# says nothing of a mark that a macro from a system header expands to, and
# g_steal_pointer is such a macro. The mark is a deprecation, so that warning
# is an error in every build.
add_library(quorlin_glib_headers INTERFACE)
foreach(glib_target PkgConfig::GLIB PkgConfig::GOBJECT)
  get_target_property(glib_include_dirs ${glib_target} INTERFACE_INCLUDE_DIRECTORIES)
  if(glib_include_dirs)
    target_include_directories(quorlin_glib_headers INTERFACE ${glib_include_dirs})
  endif()
  set_property(TARGET ${glib_target} PROPERTY INTERFACE_INCLUDE_DIRECTORIES "")
  set_property(TARGET ${glib_target} APPEND PROPERTY INTERFACE_LINK_LIBRARIES quorlin_glib_headers)
  set_property(TARGET ${glib_target} APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS
    GLIB_VERSION_MIN_REQUIRED=${quorlin_glib_floor_macro}
    GLIB_VERSION_MAX_ALLOWED=${quorlin_glib_floor_macro})
  set_property(TARGET ${glib_target} APPEND PROPERTY INTERFACE_COMPILE_OPTIONS -Werror=deprecated-declarations)
endforeach()
