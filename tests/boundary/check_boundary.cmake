# One check of the quorlin binary against the platform boundary, chosen by CHECK:
#   imports            its imports from the platform are operations that zylstream.h declares
#   needed             it needs only libzylstream.so.1, GLib/GObject and the C/C++ runtimes
#   installed-runpath  once installed, it looks for no library in the build or source tree
cmake_minimum_required(VERSION 3.18)

# A script cannot choose its exit status before CMake 3.29: the test takes
# this message as its skip.
if(NOT READELF)
  message(FATAL_ERROR "readelf not found: skipping")
endif()

function(readelf out)
  execute_process(COMMAND ${READELF} -W ${ARGN}
    OUTPUT_VARIABLE text ERROR_VARIABLE errors RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${READELF} -W ${ARGN} failed: ${errors}")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# Dynamic symbols of an ELF file as "name[@version]" entries; DEFINED selects
# the ones the file provides, otherwise the ones it imports.
function(dynamic_symbols out file kind)
  readelf(text --dyn-syms ${file})
  string(REPLACE "\n" ";" lines "${text}")
  set(names "")
  foreach(line IN LISTS lines)
    # Num: Value Size Type Bind Vis Ndx Name
    if(NOT line MATCHES "^ *[0-9]+: +[0-9a-f]+ +[0-9x]+ +[A-Z_]+ +([A-Z_]+) +[A-Z_]+ +([A-Z0-9]+) +([^ ]+)")
      continue()
    endif()
    set(bind ${CMAKE_MATCH_1})
    set(index ${CMAKE_MATCH_2})
    set(name ${CMAKE_MATCH_3})
    if(bind STREQUAL "LOCAL")
      continue()
    endif()
    if(kind STREQUAL "DEFINED" AND NOT index STREQUAL "UND")
      list(APPEND names ${name})
    elseif(kind STREQUAL "IMPORTED" AND index STREQUAL "UND")
      list(APPEND names ${name})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES names)
  list(SORT names)
  set(${out} ${names} PARENT_SCOPE)
endfunction()

function(strip_versions out)
  set(names "")
  foreach(name IN LISTS ARGN)
    string(REGEX REPLACE "@.*" "" name "${name}")
    list(APPEND names ${name})
  endforeach()
  set(${out} ${names} PARENT_SCOPE)
endfunction()

function(dynamic_entries out file tag)
  readelf(text --dynamic ${file})
  string(REGEX MATCHALL "\\(${tag}\\)[^\n]*\\[[^]\n]*\\]" entries "${text}")
  set(values "")
  foreach(entry IN LISTS entries)
    string(REGEX REPLACE ".*\\[(.*)\\]" "\\1" value "${entry}")
    list(APPEND values "${value}")
  endforeach()
  set(${out} ${values} PARENT_SCOPE)
endfunction()

set(failures "")

if(CHECK STREQUAL "imports")
  # The operations the platform's library documents, by the names declared in the header.
  file(READ ${HEADER} header)
  string(REGEX REPLACE "/\\*([^*]|\\*+[^*/])*\\*+/" "" header "${header}")
  string(REGEX MATCHALL "[ *](zyl_[a-z0-9_]+) *\\(" declared "${header}")
  list(TRANSFORM declared REPLACE "^[ *](zyl_[a-z0-9_]+) *\\($" "\\1")
  list(REMOVE_DUPLICATES declared)
  list(SORT declared)
  list(LENGTH declared declared_count)
  if(declared_count EQUAL 0)
    message(FATAL_ERROR "found no zyl_ operation declared in ${HEADER}")
  endif()

  # What quorlin takes from the platform: every import that the library in the
  # build provides, and every zyl_ import whatever provides it.
  dynamic_symbols(imported ${QUORLIN} IMPORTED)
  dynamic_symbols(provided ${PLATFORM_LIBRARY} DEFINED)
  strip_versions(provided_names ${provided})
  set(from_platform "")
  foreach(symbol IN LISTS imported)
    string(REGEX REPLACE "@.*" "" name "${symbol}")
    if(name MATCHES "^zyl_" OR name IN_LIST provided_names)
      list(APPEND from_platform ${symbol})
    endif()
  endforeach()
  list(JOIN from_platform " " shown)
  message("quorlin imports from the platform: ${shown}")
  list(JOIN declared " " shown)
  message("operations declared in zylstream.h: ${shown}")

  if(NOT from_platform)
    list(APPEND failures "quorlin imports nothing from the platform library; is it linked at all?")
  endif()
  foreach(symbol IN LISTS from_platform)
    string(REGEX REPLACE "@.*" "" name "${symbol}")
    if(name MATCHES "^zyl_virtual_")
      list(APPEND failures "${name} exists only in the virtual camera")
    elseif(NOT name IN_LIST declared)
      list(APPEND failures "${name} is not an operation of the platform library")
    endif()
    # Nothing says which symbol versions the platform's library defines; a
    # reference to a version it lacks stops the loader on the camera.
    if(NOT symbol STREQUAL name)
      list(APPEND failures "${symbol} asks for a symbol version the platform's library is not known to define")
    endif()
  endforeach()

elseif(CHECK STREQUAL "needed")
  dynamic_entries(needed ${QUORLIN} NEEDED)
  list(JOIN needed " " shown)
  message("quorlin needs: ${shown}")
  set(allowed
    "^libzylstream\\.so\\.1$"
    "^libglib-2\\.0\\.so\\.0$" "^libgobject-2\\.0\\.so\\.0$"
    "^libstdc\\+\\+\\.so\\.6$" "^libgcc_s\\.so\\.1$"
    # C libraries before 2.34 keep the thread functions in a library of their own.
    "^libc\\.so\\.6$" "^libm\\.so\\.6$" "^libpthread\\.so\\.0$" "^ld-linux[-a-z0-9_]*\\.so\\.[0-9]+$")
  foreach(library IN LISTS needed)
    set(known FALSE)
    foreach(pattern IN LISTS allowed)
      if(library MATCHES "${pattern}")
        set(known TRUE)
      endif()
    endforeach()
    if(NOT known)
      list(APPEND failures "${library} is neither the platform library, GLib/GObject nor a C/C++ runtime")
    endif()
  endforeach()
  if(NOT "libzylstream.so.1" IN_LIST needed)
    list(APPEND failures "libzylstream.so.1 is not needed, so the platform's library cannot take the virtual camera's place")
  endif()

elseif(CHECK STREQUAL "installed-runpath")
  # A staged install with the packages' prefix, so the prefix itself is not in the build tree.
  file(REMOVE_RECURSE ${STAGING})
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env DESTDIR=${STAGING}
            ${CMAKE_COMMAND} --install ${BUILD_TREE} --prefix /usr
    OUTPUT_VARIABLE output ERROR_VARIABLE output RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "installing into ${STAGING} failed:\n${output}")
  endif()
  set(installed ${STAGING}/usr/bin/quorlin)
  if(NOT EXISTS ${installed})
    message(FATAL_ERROR "the install put no quorlin at /usr/bin/quorlin")
  endif()
  dynamic_entries(build_paths ${QUORLIN} "R(UN)?PATH")
  dynamic_entries(paths ${installed} "R(UN)?PATH")
  list(JOIN build_paths " " shown)
  message("build-tree quorlin searches: ${shown}")
  list(JOIN paths " " shown)
  message("installed quorlin searches: ${shown}")
  foreach(entry IN LISTS paths)
    string(REPLACE ":" ";" directories "${entry}")
    foreach(directory IN LISTS directories)
      foreach(tree IN ITEMS ${BUILD_TREE} ${SOURCE_TREE} ${STAGING})
        string(FIND "${directory}" "${tree}" at)
        if(at EQUAL 0)
          list(APPEND failures "installed quorlin searches ${directory}, inside ${tree}")
        endif()
      endforeach()
    endforeach()
  endforeach()

else()
  message(FATAL_ERROR "unknown CHECK '${CHECK}'")
endif()

if(failures)
  list(JOIN failures "\n  " text)
  message(FATAL_ERROR "boundary check ${CHECK} failed:\n  ${text}")
endif()
