#!/usr/bin/env bash
# Builds the Debian packages for arm64 (the cameras) and amd64, checks their
# contents and dependencies with dpkg-deb, and lints the manual page.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
need_build_packages
need_foreign_architecture arm64
# CPack finds the binaries with file; dpkg-shlibdeps maps each needed library
# to the package that ships it, so the arm64 runtimes must be installed too.
need_packages file dpkg-dev man-db groff-base g++-aarch64-linux-gnu qemu-user \
  libglib2.0-dev:arm64 libstdc++6:arm64
packages_named

fail() {
  echo "packages: $*" >&2
  exit 1
}

# man prints its warnings on standard error; any warning fails the lint.
lint_man_page() {
  local page=$1 warnings
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null) ||
    fail "man cannot format $page: $warnings"
  [ -z "$warnings" ] || fail "$page has formatting warnings:"$'\n'"$warnings"
  # whatis and apropos read the NAME line through lexgrog.
  lexgrog "$page" | grep -q 'quorlin - ' || fail "$page has no NAME line that whatis can read"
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
  [ -f "$tool" ] || fail "no $tool"
  [ -f "$camera" ] || fail "no $camera"
  echo "--- $(basename "$tool")"
  dpkg-deb --field "$tool" Package Architecture Depends Installed-Size

  [ "$(dpkg-deb --field "$tool" Architecture)" = "$arch" ] || fail "$tool is not for $arch"
  local expected
  expected=$(printf '%s\n' ./usr/bin/quorlin ./usr/share/man/man1/quorlin.1.gz)
  [ "$(package_files "$tool")" = "$expected" ] ||
    fail "$tool holds"$'\n'"$(package_files "$tool")"$'\n'"instead of"$'\n'"$expected"
  local depends
  depends=$(dpkg-deb --field "$tool" Depends)
  grep -Eq '(^|, )libglib2\.0-0( |,|$)' <<<"$depends" || fail "quorlin does not depend on the GLib runtime: $depends"
  # On a camera the platform provides libzylstream.so.1; no package may stand in for it.
  ! grep -Eqi 'virtual|zylstream' <<<"$depends" || fail "quorlin depends on the virtual camera: $depends"

  local unpacked="$scratch/$arch"
  mkdir -p "$unpacked"
  dpkg-deb --extract "$tool" "$unpacked"
  readelf -h "$unpacked/usr/bin/quorlin" | grep -q "Machine: *$machine" ||
    fail "the quorlin in $tool is not an $machine binary"
  ! readelf -d "$unpacked/usr/bin/quorlin" | grep -Eq '\((RPATH|RUNPATH)\)' ||
    fail "the quorlin in $tool carries a library search path"
  gzip -dc "$unpacked/usr/share/man/man1/quorlin.1.gz" >"$unpacked/quorlin.1"
  lint_man_page "$unpacked/quorlin.1"

  smoke_run "$arch" "$triplet" "$camera" "$unpacked"

  echo "--- $(basename "$camera")"
  dpkg-deb --field "$camera" Package Architecture Depends Installed-Size
  [ "$(dpkg-deb --field "$camera" Architecture)" = "$arch" ] || fail "$camera is not for $arch"
  local files
  files=$(package_files "$camera")
  grep -qx "./usr/lib/$triplet/libzylstream.so.1" <<<"$files" ||
    fail "$camera has no usr/lib/$triplet/libzylstream.so.1:"$'\n'"$files"
  ! grep -q 'bin/quorlin' <<<"$files" || fail "$camera carries the tool"
}

# A plain install is the tool alone, as on a camera; the virtual camera only
# comes as its own component.
check_install() {
  local dir=$1 triplet=$2
  local plain="$scratch/install-plain" camera="$scratch/install-camera" expected got
  DESTDIR="$plain" cmake --install "$dir" --prefix /usr >/dev/null
  expected=$(printf '%s\n' usr/bin/quorlin usr/share/man/man1/quorlin.1.gz)
  got=$(cd "$plain" && find . ! -type d | sed 's|^\./||' | sort)
  [ "$got" = "$expected" ] || fail "cmake --install put"$'\n'"$got"$'\n'"instead of"$'\n'"$expected"
  DESTDIR="$camera" cmake --install "$dir" --prefix /usr --component virtual_camera >/dev/null
  got=$(cd "$camera" && find . ! -type d | sed 's|^\./||' | sort)
  grep -qx "usr/lib/$triplet/libzylstream.so.1" <<<"$got" ||
    fail "cmake --install --component virtual_camera put no usr/lib/$triplet/libzylstream.so.1:"$'\n'"$got"
  ! grep -q 'bin/quorlin' <<<"$got" || fail "cmake --install --component virtual_camera put the tool"
  echo "--- cmake --install: the tool alone; --component virtual_camera: the virtual camera alone"
}

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

lint_man_page "$QUORLIN_ROOT/man/quorlin.1"

QUORLIN_VERSION=$(sed -n 's/^project(quorlin VERSION \([0-9.]*\).*/\1/p' "$QUORLIN_ROOT/CMakeLists.txt")
[ -n "$QUORLIN_VERSION" ] || fail "cannot read the project version from CMakeLists.txt"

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
