#!/bin/sh
# Fails when units of the virtual camera include one another in a circle,
# directly or through others: a unit is a .h with its .cpp, and tsort finds
# any loop among them.
#   include_loops.sh CAMERA_FOLDER
set -eu
cd "$1"
for file in src/*.h src/*.cpp scenario/*.h scenario/*.cpp; do
  unit=$(basename "$file")
  unit=${unit%.*}
  grep -o '#include "[^"]*"' "$file" | cut -d'"' -f2 | while read -r included; do
    included=${included%.*}
    if [ "$included" != "$unit" ]; then
      echo "$included $unit"
    fi
  done
done | tsort >/dev/null
echo "no unit includes itself through others"
