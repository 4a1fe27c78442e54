#!/bin/sh
# Builds an example against the build tree's virtual camera through its
# zylstream.pc alone, and runs it there:
#   build_with_pkg_config.sh CC CFLAGS PC_FOLDER SOURCE WORK_FOLDER
# PC_FOLDER holds zylstream.pc and the library; the program finds the library
# through LD_LIBRARY_PATH, as a user's own program built this way would.
set -eu
cc=$1 cflags=$2 pc_folder=$3 source=$4 work=$5
mkdir -p "$work"
flags=$(PKG_CONFIG_PATH="$pc_folder" pkg-config --cflags --libs zylstream)
# shellcheck disable=SC2086 # the flags are words
"$cc" $cflags -o "$work/example" "$source" $flags
LD_LIBRARY_PATH="$pc_folder${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" "$work/example"
