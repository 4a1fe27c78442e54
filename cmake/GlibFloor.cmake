# The oldest GLib whose API quorlin, the virtual camera and the tests may use.
# The headers then mark every newer call unavailable, which fails a build with
# warnings as errors here rather than a camera's loader later. 2.44 is the
# oldest release with everything called today (g_steal_pointer is the newest).
set(QUORLIN_GLIB_FLOOR 2.44 CACHE STRING "Oldest GLib release whose API the code may use (major.minor)")

if(NOT QUORLIN_GLIB_FLOOR MATCHES "^2\\.([0-9]*[02468])$")
  message(FATAL_ERROR "QUORLIN_GLIB_FLOOR must name a stable GLib release such as 2.44, not ${QUORLIN_GLIB_FLOOR}")
endif()
if(GLIB_VERSION VERSION_LESS QUORLIN_GLIB_FLOOR)
  message(FATAL_ERROR "GLib ${GLIB_VERSION} is older than the floor QUORLIN_GLIB_FLOOR=${QUORLIN_GLIB_FLOOR}")
endif()
string(REPLACE "." "_" quorlin_glib_floor_macro GLIB_VERSION_${QUORLIN_GLIB_FLOOR})
foreach(glib_target PkgConfig::GLIB PkgConfig::GOBJECT)
  set_property(TARGET ${glib_target} APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS
    GLIB_VERSION_MIN_REQUIRED=${quorlin_glib_floor_macro}
    GLIB_VERSION_MAX_ALLOWED=${quorlin_glib_floor_macro})
endforeach()
