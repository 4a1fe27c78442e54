#!/usr/bin/env bash
# Builds the Debian packages for arm64 (the cameras) and amd64, checks their
# contents, fields and dependencies with dpkg-deb, lints the manual pages,
# and builds the example program against the unpacked development package
# alone and runs it on the unpacked virtual camera.
# needs architecture: arm64
# CPack finds the binaries with file; dpkg-shlibdeps maps each needed library
# to the package that ships it, so the arm64 runtimes must be installed too.
# needs: @build file dpkg-dev lintian man-db groff-base g++-aarch64-linux-gnu gcc-aarch64-linux-gnu qemu-user
# needs: libglib2.0-dev:arm64 libstdc++6:arm64
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
install_stage_needs "${BASH_SOURCE[0]}"

fail() {
  echo "packages: $*" >&2
  exit 1
}

# man prints its warnings on standard error; any warning fails the lint.
# $2 is the name the page's NAME line must give.
lint_man_page() {
  local page=$1 name=$2 warnings
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null) ||
    fail "man cannot format $page: $warnings"
  [ -z "$warnings" ] || fail "$page has formatting warnings:"$'\n'"$warnings"
  # whatis and apropos read the NAME line through lexgrog.
  lexgrog "$page" | grep -q "\"$name - " || fail "$page has no NAME line for $name that whatis can read"
}

# The packages' copyright file states the terms of LICENSE, word for word.
check_copyright_source() {
  local copyright="$QUORLIN_ROOT/packaging/copyright"
  grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' "$copyright" ||
    fail "$copyright does not name the machine-readable format"
  grep -qx 'License: Expat' "$copyright" || fail "$copyright names no licence"
  # The licence paragraph's text, unindented, with its blank lines restored,
  # against LICENSE after its title and copyright line.
  diff <(sed -n '/^License: Expat$/,$p' "$copyright" | sed '1,/^License: Expat$/d' | sed 's/^ //; s/^\.$//') \
    <(sed '1,/^Copyright (c)/d' "$QUORLIN_ROOT/LICENSE" | sed '/./,$!d') ||
    fail "the licence text of $copyright is not that of LICENSE"
  grep -qx 'Copyright: 2026 the quorlin authors' "$copyright" || fail "$copyright names other holders than LICENSE"
}

# Fields every package has: its own summary, the project as maintainer, and
# the licence in /usr/share/doc/<package>/copyright.
check_common_fields() {
  local deb=$1 unpacked=$2 package maintainer
  package=$(dpkg-deb --field "$deb" Package)
  maintainer=$(dpkg-deb --field "$deb" Maintainer)
  grep -q 'quorlin' <<<"$maintainer" && ! grep -q '@localhost' <<<"$maintainer" ||
    fail "$deb has the maintainer '$maintainer'"
  # sed reads the whole description: head would leave dpkg-deb writing into a closed pipe.
  dpkg-deb --field "$deb" Description | sed -n 1p >>"$scratch/summaries"
  cmp -s "$unpacked/usr/share/doc/$package/copyright" "$QUORLIN_ROOT/packaging/copyright" ||
    fail "$deb has no /usr/share/doc/$package/copyright equal to packaging/copyright"
  gzip -dc "$unpacked/usr/share/doc/$package/changelog.gz" | cmp -s - "$QUORLIN_ROOT/CHANGELOG" ||
    fail "$deb has no /usr/share/doc/$package/changelog.gz that holds CHANGELOG"
}

# Depends names GLib's runtime at the API floor at least.
check_glib_floor_dependency() {
  local deb=$1 depends glib
  depends=$(dpkg-deb --field "$deb" Depends)
  glib=$(sed -n 's/.*libglib2\.0-0 (>= \([^)]*\)).*/\1/p' <<<"$depends")
  [ -n "$glib" ] || fail "$deb does not depend on a version of the GLib runtime: $depends"
  dpkg --compare-versions "$glib" ge "$QUORLIN_GLIB_FLOOR" ||
    fail "$deb depends on GLib $glib, older than the API floor $QUORLIN_GLIB_FLOOR: $depends"
}

# Files (not folders) in a package, one per line, sorted.
package_files() {
  dpkg-deb --fsys-tarfile "$1" | tar -t | grep -v '/$' | sort
}

# The packaged quorlin on the packaged virtual camera, unpacked side by side.
smoke_run() {
  local arch=$1 triplet=$2 camera=$3 root=$4
  dpkg-deb --extract "$camera" "$root"
  local run=("$root/usr/bin/quorlin")
  [ "$arch" = amd64 ] || run=(qemu-aarch64 -L / "${run[@]}")
  smoke_run_packed "$root" env LD_LIBRARY_PATH="$root/usr/lib/$triplet" "${run[@]}" ||
    fail "the packaged quorlin on the packaged virtual camera ($arch) failed its smoke run"
}

check_packages() {
  local arch=$1 triplet=$2 machine=$3 dir=$4
  local tool="$dir/packages/quorlin_${QUORLIN_VERSION}_${arch}.deb"
  local camera="$dir/packages/quorlin-virtual-camera_${QUORLIN_VERSION}_${arch}.deb"
  local dev="$dir/packages/quorlin-virtual-camera-dev_${QUORLIN_VERSION}_${arch}.deb"
  local deb
  for deb in "$tool" "$camera" "$dev"; do
    [ -f "$deb" ] || fail "no $deb"
  done
  echo "--- $(basename "$tool")"
  dpkg-deb --field "$tool" Package Architecture Depends Installed-Size

  [ "$(dpkg-deb --field "$tool" Architecture)" = "$arch" ] || fail "$tool is not for $arch"
  local expected
  expected=$(printf '%s\n' ./usr/bin/quorlin ./usr/share/doc/quorlin/changelog.gz ./usr/share/doc/quorlin/copyright \
    ./usr/share/man/man1/quorlin.1.gz)
  [ "$(package_files "$tool")" = "$expected" ] ||
    fail "$tool holds"$'\n'"$(package_files "$tool")"$'\n'"instead of"$'\n'"$expected"
  local depends
  depends=$(dpkg-deb --field "$tool" Depends)
  grep -Eq '(^|, )libglib2\.0-0( |,|$)' <<<"$depends" || fail "quorlin does not depend on the GLib runtime: $depends"
  # On a camera the platform provides libzylstream.so.1; no package may stand in for it.
  ! grep -Eqi 'virtual|zylstream' <<<"$depends" || fail "quorlin depends on the virtual camera: $depends"
  check_glib_floor_dependency "$tool"

  local unpacked="$scratch/$arch"
  mkdir -p "$unpacked"
  dpkg-deb --extract "$tool" "$unpacked"
  check_binary --no-search-path "$machine" "$unpacked/usr/bin/quorlin" || fail "the quorlin in $tool is not as shipped"
  check_common_fields "$tool" "$unpacked"
  gzip -dc "$unpacked/usr/share/man/man1/quorlin.1.gz" >"$unpacked/quorlin.1"
  lint_man_page "$unpacked/quorlin.1" quorlin

  smoke_run "$arch" "$triplet" "$camera" "$unpacked"
  check_recorder_package "$arch" "$triplet" "$machine" "$dir" "$camera"

  echo "--- $(basename "$camera")"
  dpkg-deb --field "$camera" Package Architecture Depends Installed-Size
  [ "$(dpkg-deb --field "$camera" Architecture)" = "$arch" ] || fail "$camera is not for $arch"
  local files
  files=$(package_files "$camera")
  expected=$(printf '%s\n' "./usr/lib/$triplet/libzylstream.so.1" "./usr/lib/$triplet/libzylstream.so.1.0.0" \
    ./usr/share/doc/quorlin-virtual-camera/changelog.gz ./usr/share/doc/quorlin-virtual-camera/copyright \
    ./usr/share/lintian/overrides/quorlin-virtual-camera ./usr/share/man/man7/zylstream-virtual.7.gz)
  [ "$files" = "$expected" ] || fail "$camera holds"$'\n'"$files"$'\n'"instead of"$'\n'"$expected"
  check_glib_floor_dependency "$camera"
  local camera_root="$scratch/$arch-camera"
  mkdir -p "$camera_root"
  dpkg-deb --extract "$camera" "$camera_root"
  check_common_fields "$camera" "$camera_root"
  gzip -dc "$camera_root/usr/share/man/man7/zylstream-virtual.7.gz" >"$camera_root/zylstream-virtual.7"
  cmp -s "$camera_root/zylstream-virtual.7" "$QUORLIN_ROOT/man/zylstream-virtual.7" ||
    fail "the manual page in $camera is not man/zylstream-virtual.7"

  echo "--- $(basename "$dev")"
  dpkg-deb --field "$dev" Package Architecture Depends Installed-Size
  [ "$(dpkg-deb --field "$dev" Architecture)" = "$arch" ] || fail "$dev is not for $arch"
  local examples=./usr/share/doc/quorlin-virtual-camera-dev/examples
  # shellcheck disable=SC2046 # the examples are one file name per word
  expected=$(printf '%s\n' ./usr/include/zylstream.h ./usr/include/zylstream_virtual.h \
    "./usr/lib/$triplet/libzylstream.so" "./usr/lib/$triplet/pkgconfig/zylstream.pc" \
    ./usr/share/doc/quorlin-virtual-camera-dev/changelog.gz ./usr/share/doc/quorlin-virtual-camera-dev/copyright \
    $(cd "$QUORLIN_ROOT/platform/virtual/examples" && printf "$examples/%s\n" *.scenario) "$examples/scripted_frame.c" | sort)
  files=$(package_files "$dev")
  [ "$files" = "$expected" ] || fail "$dev holds"$'\n'"$files"$'\n'"instead of"$'\n'"$expected"
  depends=$(dpkg-deb --field "$dev" Depends)
  grep -Fq "quorlin-virtual-camera (= $QUORLIN_VERSION)" <<<"$depends" ||
    fail "$dev does not depend on its own virtual camera: $depends"
  grep -Fq "libglib2.0-dev (>= $QUORLIN_GLIB_FLOOR)" <<<"$depends" ||
    fail "$dev does not depend on GLib's development files at the floor: $depends"
  local dev_root="$scratch/$arch-dev"
  mkdir -p "$dev_root"
  dpkg-deb --extract "$dev" "$dev_root"
  check_common_fields "$dev" "$dev_root"
  # Unpacked over the virtual camera, as installing both would put them.
  dpkg-deb --extract "$dev" "$camera_root"
  build_against_dev_package "$arch" "$triplet" "$camera_root"
}

# The recorder's package: the command, its library in a folder of its own,
# the manual and the licence; it records the packaged quorlin on the packaged
# virtual camera, and the recording replays (amd64: through the packaged
# command, which finds its library from its own place; arm64: the library
# preloaded under qemu, since the command would start quorlin without it).
check_recorder_package() {
  local arch=$1 triplet=$2 machine=$3 dir=$4 camera=$5
  local recorder="$dir/packages/quorlin-record_${QUORLIN_VERSION}_${arch}.deb"
  [ -f "$recorder" ] || fail "no $recorder"
  echo "--- $(basename "$recorder")"
  dpkg-deb --field "$recorder" Package Architecture Depends Installed-Size
  [ "$(dpkg-deb --field "$recorder" Architecture)" = "$arch" ] || fail "$recorder is not for $arch"
  local library="./usr/lib/$triplet/quorlin/libquorlin-record.so" expected files
  expected=$(printf '%s\n' ./usr/bin/quorlin-record "$library" ./usr/share/doc/quorlin-record/changelog.gz \
    ./usr/share/doc/quorlin-record/copyright ./usr/share/man/man1/quorlin-record.1.gz)
  files=$(package_files "$recorder")
  [ "$files" = "$expected" ] || fail "$recorder holds"$'\n'"$files"$'\n'"instead of"$'\n'"$expected"
  ! grep -Eqi 'virtual|zylstream' <<<"$(dpkg-deb --field "$recorder" Depends)" ||
    fail "quorlin-record depends on the virtual camera: $(dpkg-deb --field "$recorder" Depends)"
  check_glib_floor_dependency "$recorder"
  local root="$scratch/$arch-recorder"
  mkdir -p "$root"
  dpkg-deb --extract "$recorder" "$root"
  dpkg-deb --extract "$camera" "$root"
  dpkg-deb --extract "$dir/packages/quorlin_${QUORLIN_VERSION}_${arch}.deb" "$root"
  check_common_fields "$recorder" "$root"
  local file
  for file in "$root/usr/bin/quorlin-record" "$root/$library"; do
    check_binary --no-search-path "$machine" "$file" || fail "a file of $recorder is not as shipped"
  done
  gzip -dc "$root/usr/share/man/man1/quorlin-record.1.gz" >"$root/quorlin-record.1"
  lint_man_page "$root/quorlin-record.1" quorlin-record
  local work="$root/round-trip"
  mkdir -p "$work"
  if [ "$arch" = amd64 ]; then
    # The command passes its status on; the replay needs no recorder.
    record_round_trip_packed "$work" "$root/$library" \
      env LD_LIBRARY_PATH="$root/usr/lib/$triplet" "$root/usr/bin/quorlin" ||
      fail "the packaged recorder's round trip (amd64) failed"
    local status=0
    ZYL_VCAM_SCENARIO="$work/smoke.scenario" LD_LIBRARY_PATH="$root/usr/lib/$triplet" \
      "$root/usr/bin/quorlin-record" "$work/command.recording" -- "$root/usr/bin/quorlin" >/dev/null 2>&1 || status=$?
    # The same frames, from the same calls, as the library alone recorded
    # (times and process ids differ from run to run), and a whole recording.
    local frames_alone frames_command
    frames_alone=$(awk '$1 == "stream" && $2 ~ /^[0-9]+$/ { print $1, $2, $3 }' "$work/smoke.recording")
    frames_command=$(awk '$1 == "stream" && $2 ~ /^[0-9]+$/ { print $1, $2, $3 }' "$work/command.recording")
    [ "$status" -eq 1 ] && [ -n "$frames_alone" ] && [ "$frames_command" = "$frames_alone" ] &&
      grep -qx 'end' "$work/command.recording" ||
      fail "the packaged quorlin-record ended with $status or recorded otherwise than its library alone"
  else
    record_round_trip_packed "$work" "$root/$library" \
      qemu-aarch64 -L / -E LD_LIBRARY_PATH="$root/usr/lib/$triplet" "$root/usr/bin/quorlin" ||
      fail "the packaged recorder's round trip (arm64, under qemu) failed"
  fi
  echo "--- the packaged recorder ($arch) recorded the packaged quorlin and the recording replayed: $(cat "$work/replayed.err")"
}

# Builds the example program the development package ships against that
# package and GLib alone (no build or source tree), with the C and the C++
# compiler, and runs it on the package's virtual camera, whose report must
# show nothing lost.
build_against_dev_package() {
  local arch=$1 triplet=$2 root=$3
  local work="$root/desk" cc=gcc cxx=g++ run=()
  mkdir -p "$work"
  if [ "$arch" != amd64 ]; then
    cc=$triplet-gcc cxx=$triplet-g++ run=(qemu-aarch64 -L /)
  fi
  # Only the unpacked package's folder and the system's own for this architecture.
  local pc=(env PKG_CONFIG_PATH= "PKG_CONFIG_LIBDIR=$root/usr/lib/$triplet/pkgconfig:/usr/lib/$triplet/pkgconfig:/usr/share/pkgconfig" pkg-config)
  local flags
  flags=$("${pc[@]}" --cflags --libs zylstream) || fail "pkg-config finds no zylstream in the $arch development package"
  ! grep -Eq "$QUORLIN_ROOT|/build" <<<"$flags" || fail "the $arch zylstream.pc leads into the tree: $flags"
  grep -Fq -- "-I$root/usr/lib/$triplet/pkgconfig/../../../include" <<<"$flags" ||
    fail "the $arch zylstream.pc does not lead to the package's headers: $flags"

  local example="$root/usr/share/doc/quorlin-virtual-camera-dev/examples/scripted_frame.c"
  # shellcheck disable=SC2086 # the flags are words
  "$cc" -std=c11 -Wall -Wextra -Werror -o "$work/example" "$example" $flags ||
    fail "the $arch example does not build against the development package with $cc"
  # shellcheck disable=SC2086
  "$cxx" -x c++ -std=c++17 -Wall -Wextra -Werror -o "$work/example++" "$example" $flags ||
    fail "the $arch example does not build against the development package with $cxx"

  local library="$root/usr/lib/$triplet" loaded
  if [ "$arch" = amd64 ]; then
    loaded=$(env LD_LIBRARY_PATH="$library" LD_TRACE_LOADED_OBJECTS=1 "$work/example")
  else
    loaded=$(qemu-aarch64 -L / -E LD_LIBRARY_PATH="$library" -E LD_TRACE_LOADED_OBJECTS=1 "$work/example")
  fi
  grep -q "libzylstream.so.1 => $library/libzylstream.so.1 " <<<"$loaded" ||
    fail "the $arch example does not load the package's virtual camera:"$'\n'"$loaded"
  local program expected
  expected=$(printf '%s\n' 'frame 100' 'frame 200' 'frame 300' 'nothing lost')
  for program in example example++; do
    env LD_LIBRARY_PATH="$library" ZYL_VCAM_REPORT="$work/$program.report" \
      "${run[@]}" "$work/$program" >"$work/$program.out" ||
      fail "the $arch $program failed on the package's virtual camera:"$'\n'"$(cat "$work/$program.out")"
    [ "$(cat "$work/$program.out")" = "$expected" ] ||
      fail "the $arch $program printed"$'\n'"$(cat "$work/$program.out")"
    # The report file at exit agrees with the one the program read.
    for key in buffers.outstanding=0 maps.alive=0 streams.alive=0 misuse.count=0 stream.0.given_back=3; do
      grep -qx "$key" "$work/$program.report" || fail "$work/$program.report does not read $key"
    done
  done
  echo "--- the example built against the $arch development package alone ran: $(tr '\n' ' ' <"$work/example.out")"
}

# A plain install is the tool alone, as on a camera; the virtual camera only
# comes as its own component.
check_install() {
  local dir=$1 triplet=$2
  local plain="$scratch/install-plain" camera="$scratch/install-camera" expected got
  DESTDIR="$plain" cmake --install "$dir" --prefix /usr >/dev/null
  expected=$(printf '%s\n' usr/bin/quorlin usr/share/doc/quorlin/changelog.gz usr/share/doc/quorlin/copyright \
    usr/share/man/man1/quorlin.1.gz)
  got=$(cd "$plain" && find . ! -type d | sed 's|^\./||' | sort)
  [ "$got" = "$expected" ] || fail "cmake --install put"$'\n'"$got"$'\n'"instead of"$'\n'"$expected"
  DESTDIR="$camera" cmake --install "$dir" --prefix /usr --component virtual_camera >/dev/null
  got=$(cd "$camera" && find . ! -type d | sed 's|^\./||' | sort)
  grep -qx "usr/lib/$triplet/libzylstream.so.1" <<<"$got" ||
    fail "cmake --install --component virtual_camera put no usr/lib/$triplet/libzylstream.so.1:"$'\n'"$got"
  ! grep -q 'bin/quorlin' <<<"$got" || fail "cmake --install --component virtual_camera put the tool"
  local recorder="$scratch/install-recorder"
  DESTDIR="$recorder" cmake --install "$dir" --prefix /usr --component recorder >/dev/null
  expected=$(printf '%s\n' usr/bin/quorlin-record "usr/lib/$triplet/quorlin/libquorlin-record.so" \
    usr/share/doc/quorlin-record/changelog.gz usr/share/doc/quorlin-record/copyright \
    usr/share/man/man1/quorlin-record.1.gz)
  got=$(cd "$recorder" && find . ! -type d | sed 's|^\./||' | sort)
  [ "$got" = "$expected" ] || fail "cmake --install --component recorder put"$'\n'"$got"$'\n'"instead of"$'\n'"$expected"
  echo "--- cmake --install: the tool alone; --component virtual_camera: the virtual camera alone; --component recorder: the recorder alone"
}

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

lint_man_page "$QUORLIN_ROOT/man/quorlin.1" quorlin
lint_man_page "$QUORLIN_ROOT/man/zylstream-virtual.7" zylstream-virtual
lint_man_page "$QUORLIN_ROOT/man/quorlin-record.1" quorlin-record
check_copyright_source
# The changelog's newest entry is the release being packaged.
changelog_version=$(dpkg-parsechangelog -l "$QUORLIN_ROOT/CHANGELOG" -S Version) ||
  fail "dpkg-parsechangelog cannot read CHANGELOG"

QUORLIN_VERSION=$(sed -n 's/^project(quorlin VERSION \([0-9.]*\).*/\1/p' "$QUORLIN_ROOT/CMakeLists.txt")
[ -n "$QUORLIN_VERSION" ] || fail "cannot read the project version from CMakeLists.txt"
[ "$changelog_version" = "$QUORLIN_VERSION" ] ||
  fail "CHANGELOG's newest entry is $changelog_version, the project's version $QUORLIN_VERSION: add an entry"
QUORLIN_GLIB_FLOOR=$(sed -n 's/^set(QUORLIN_GLIB_FLOOR \([0-9.]*\) .*/\1/p' "$QUORLIN_ROOT/cmake/GlibFloor.cmake")
[ -n "$QUORLIN_GLIB_FLOOR" ] || fail "cannot read the GLib API floor from cmake/GlibFloor.cmake"

build_packages() {
  local dir=$1
  shift
  build_tree "$dir" -DBUILD_TESTING=OFF -DQUORLIN_WERROR=ON "$@" >/dev/null
  rm -rf "$dir/packages"
  (cd "$dir" && cpack -G DEB >/dev/null)
}

build_packages "$QUORLIN_ROOT/build-pkg-arm64" -DCMAKE_TOOLCHAIN_FILE="$QUORLIN_ROOT/cmake/aarch64-linux-gnu.cmake"
check_packages arm64 aarch64-linux-gnu AArch64 "$QUORLIN_ROOT/build-pkg-arm64"
build_packages "$QUORLIN_ROOT/build-pkg-amd64"
check_packages amd64 x86_64-linux-gnu 'Advanced Micro Devices X86-64' "$QUORLIN_ROOT/build-pkg-amd64"
check_install "$QUORLIN_ROOT/build-pkg-amd64" x86_64-linux-gnu
# Eight packages, eight summaries of their own (four per architecture).
[ "$(sort -u "$scratch/summaries" | wc -l)" -eq 4 ] && [ "$(wc -l <"$scratch/summaries")" -eq 8 ] ||
  fail "the packages do not each have a summary of their own:"$'\n'"$(cat "$scratch/summaries")"

# Debian's package checker on all eight: any error or warning fails. An
# override in a package (packaging/lintian/) says why a warning is right there.
echo "--- lintian $(lintian --version | sed 's/^Lintian v//')"
lintian --fail-on error,warning --tag-display-limit 0 \
  "$QUORLIN_ROOT"/build-pkg-arm64/packages/*.deb "$QUORLIN_ROOT"/build-pkg-amd64/packages/*.deb ||
  fail "lintian finds errors or warnings in the packages (above)"
echo "lintian: no error or warning in $(ls "$QUORLIN_ROOT"/build-pkg-*/packages/*.deb | wc -l) packages"
