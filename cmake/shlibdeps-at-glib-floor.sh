#!/bin/sh
# dpkg-shlibdeps, for CPack, with the dependency on the GLib runtime raised to
# at least $QUORLIN_GLIB_FLOOR, the oldest GLib whose API the code is built
# against. Every other answer passes through unchanged.
set -eu
answer=$(dpkg-shlibdeps "$@")
floor=${QUORLIN_GLIB_FLOOR:?}
glib=$(printf '%s\n' "$answer" | sed -n 's/.*libglib2\.0-0 (>= \([^)]*\)).*/\1/p')
if [ -n "$glib" ] && dpkg --compare-versions "$glib" lt "$floor"; then
  answer=$(printf '%s\n' "$answer" | sed "s/libglib2\.0-0 (>= [^)]*)/libglib2.0-0 (>= $floor)/")
fi
printf '%s\n' "$answer"
