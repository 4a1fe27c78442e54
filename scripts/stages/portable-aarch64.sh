#!/usr/bin/env bash
# The portable camera build: quorlin, its recorder, the virtual camera and the tests built
# against the Debian 11 (bullseye) arm64 userland with the C++ runtime linked
# in, audited for the C library floor, tested under qemu on that userland
# itself, and packed into the tarball for cameras, which is checked too.
# needs: @build debootstrap clang lld llvm qemu-user
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
install_stage_needs "${BASH_SOURCE[0]}"

fail() {
  echo "portable-aarch64: $*" >&2
  exit 1
}

# The newest C library version the shipped binary may need: the first aarch64
# glibc. The virtual camera only has to run on the userland the tests use.
quorlin_limit=2.17
camera_limit=2.31

top="$QUORLIN_ROOT/build-portable"
dir="$top/tree"
sysroot=$(bash "$QUORLIN_ROOT/scripts/bullseye-sysroot.sh")
echo "--- sysroot: $sysroot"
# A tree configured on another sysroot keeps that one's findings in its cache.
grep -q "^QUORLIN_SYSROOT:[A-Z]*=$sysroot\$" "$dir/CMakeCache.txt" 2>/dev/null || rm -f "$dir/CMakeCache.txt"
build_tree "$dir" -DCMAKE_TOOLCHAIN_FILE="$QUORLIN_ROOT/cmake/aarch64-linux-gnu-portable.cmake" \
  -DQUORLIN_SYSROOT="$sysroot" -DQUORLIN_WERROR=ON -DBUILD_TESTING=ON >/dev/null
audit=("$QUORLIN_ROOT/scripts/audit-portable.sh")

# The audit must be able to fail: a program that calls reallocarray
# (GLIBC_2.26) must be refused with the call named, and one linked with the
# shared C++ runtime must be refused for its NEEDED entry.
probe="$top/audit-probe"
mkdir -p "$probe"
printf '%s\n' '#include <cstdlib>' '#include <string>' \
  'void *needs_a_newer_c_library(void *p, std::size_t n) { return reallocarray(p, n, 2); }' \
  'int main(int argc, char **argv) { return needs_a_newer_c_library(nullptr, std::string(argv[0]).size() + argc) ? 0 : 1; }' \
  >"$probe/probe.cpp"
probe_cxx=(clang++ --target=aarch64-linux-gnu --sysroot="$sysroot" -fuse-ld=lld -O1 "$probe/probe.cpp")
"${probe_cxx[@]}" -static-libstdc++ -static-libgcc -o "$probe/newer-call"
"${probe_cxx[@]}" -o "$probe/shared-runtime"
! "${audit[@]}" "$probe/newer-call" >"$probe/newer-call.out" 2>&1 &&
  grep -q 'reallocarray@GLIBC_2.26 .*needs_a_newer_c_library' "$probe/newer-call.out" ||
  fail "the audit let a call of reallocarray pass or did not name its caller:"$'\n'"$(cat "$probe/newer-call.out")"
! "${audit[@]}" "$probe/shared-runtime" >"$probe/shared-runtime.out" 2>&1 &&
  grep -q 'needs libstdc++.so.6' "$probe/shared-runtime.out" ||
  fail "the audit let the shared C++ runtime pass:"$'\n'"$(cat "$probe/shared-runtime.out")"

echo "--- audit (floor GLIBC_$quorlin_limit for quorlin and the recorder, GLIBC_$camera_limit for the virtual camera)"
"${audit[@]}" --limit "$quorlin_limit" "$dir/tool/quorlin"
"${audit[@]}" --limit "$quorlin_limit" "$dir/record/quorlin-record"
"${audit[@]}" --limit "$quorlin_limit" "$dir/record/libquorlin-record.so"
"${audit[@]}" --limit "$camera_limit" "$dir/platform/virtual/libzylstream.so.1"

# Everything runs on the sysroot's loader, C library and GLib: qemu takes
# the loader from -L, the guest's library path names the userland's folders
# (see the toolchain file for why -L alone is not enough).
library_path="$sysroot/lib/aarch64-linux-gnu:$sysroot/usr/lib/aarch64-linux-gnu"
qemu=$(command -v qemu-aarch64)
export QUORLIN_EMULATOR="$qemu -L $sysroot -E LD_LIBRARY_PATH=$library_path"
export QUORLIN_DEADLINE_SCALE="${QUORLIN_DEADLINE_SCALE:-3}"

echo "--- libraries quorlin loads under \$QUORLIN_EMULATOR"
# The loader's own list, with the emulator the end-to-end runners use: every
# library from the sysroot but the virtual camera, which is the build's.
loaded=$($QUORLIN_EMULATOR -E LD_TRACE_LOADED_OBJECTS=1 "$dir/tool/quorlin") ||
  fail "the loader cannot list quorlin's libraries on the bullseye userland: $loaded"
echo "$loaded"
while read -r library arrow path _; do
  [ "$arrow" = "=>" ] || continue
  case $path in
    "$sysroot"/*) ;;
    "$dir/platform/virtual/libzylstream.so.1") ;;
    *) fail "quorlin loads $library from $path, outside the bullseye userland" ;;
  esac
done <<<"$loaded"
[ -e "$sysroot/lib/ld-linux-aarch64.so.1" ] || fail "the sysroot has no loader of its own"
# The loader checks nothing of the GLib version: this program compares the
# versions it runs on with those of the headers it was built with.
$QUORLIN_EMULATOR "$dir/tests/userland/runtime_versions" || fail "the tests do not run on the bullseye userland"

echo "--- tests under qemu on the bullseye userland"
# The soak has a stage of its own; a million sets under emulation would take
# longer than this stage may. The test of failed allocations replaces
# operator new for its process, which a virtual camera with its own static
# C++ runtime never calls; the other stages run it.
run_ctest "$dir" --output-on-failure -j "$QUORLIN_TEST_JOBS" -LE soak \
  -E '^zylstream\.ExceptionBoundary\.FailedAllocations'

echo "--- tarball"
version=$(sed -n 's/^project(quorlin VERSION \([0-9.]*\).*/\1/p' "$QUORLIN_ROOT/CMakeLists.txt")
[ -n "$version" ] || fail "cannot read the project version from CMakeLists.txt"
name="quorlin-$version-aarch64-linux-gnu"
tarball="$dir/packages/$name.tar.gz"
rm -rf "$dir/packages"
(cd "$dir" && cpack -G TGZ >/dev/null)
[ -f "$tarball" ] || fail "no $tarball; cpack made: $(ls "$dir/packages")"
files=$(tar -tzf "$tarball" | grep -v '/$' | sort)
recorder_library=lib/aarch64-linux-gnu/quorlin/libquorlin-record.so
expected=$(printf '%s\n' "$name/bin/quorlin" "$name/bin/quorlin-record" "$name/$recorder_library" \
  "$name/share/doc/quorlin-record/changelog.gz" "$name/share/doc/quorlin-record/copyright" \
  "$name/share/doc/quorlin/changelog.gz" "$name/share/doc/quorlin/copyright" \
  "$name/share/man/man1/quorlin-record.1.gz" "$name/share/man/man1/quorlin.1.gz" | sort)
[ "$files" = "$expected" ] || fail "$tarball holds"$'\n'"$files"$'\n'"instead of"$'\n'"$expected"
unpacked="$top/unpacked"
rm -rf "$unpacked"
mkdir -p "$unpacked"
tar -xzf "$tarball" -C "$unpacked"
binary="$unpacked/$name/bin/quorlin"
echo "$(basename "$tarball"): $(stat -c %s "$tarball") bytes"
check_binary --no-search-path AArch64 "$binary" "$unpacked/$name/bin/quorlin-record" \
  "$unpacked/$name/$recorder_library" || fail "the binaries in $tarball are not as shipped"
"${audit[@]}" --limit "$quorlin_limit" --symbols "$dir/tool/quorlin" "$binary"
"${audit[@]}" --limit "$quorlin_limit" --symbols "$dir/record/quorlin-record" "$unpacked/$name/bin/quorlin-record"
"${audit[@]}" --limit "$quorlin_limit" --symbols "$dir/record/libquorlin-record.so" "$unpacked/$name/$recorder_library"
gzip -dc "$unpacked/$name/share/man/man1/quorlin-record.1.gz" | cmp -s - "$QUORLIN_ROOT/man/quorlin-record.1" ||
  fail "the manual page quorlin-record.1 in $tarball is not man/quorlin-record.1"
gzip -dc "$unpacked/$name/share/man/man1/quorlin.1.gz" | cmp -s - "$QUORLIN_ROOT/man/quorlin.1" ||
  fail "the manual page in $tarball is not man/quorlin.1"
cmp -s "$unpacked/$name/share/doc/quorlin/copyright" "$QUORLIN_ROOT/packaging/copyright" ||
  fail "the copyright file in $tarball is not packaging/copyright"
for package in quorlin quorlin-record; do
  gzip -dc "$unpacked/$name/share/doc/$package/changelog.gz" | cmp -s - "$QUORLIN_ROOT/CHANGELOG" ||
    fail "the changelog of $package in $tarball is not CHANGELOG"
done

# The tarball's quorlin on the portable virtual camera, on the bullseye userland.
smoke_run_packed "$unpacked" "$qemu" -L "$sysroot" -E LD_LIBRARY_PATH="$library_path:$dir/platform/virtual" "$binary" ||
  fail "the tarball's quorlin failed its smoke run on the bullseye userland"
echo "the tarball's quorlin ran on the bullseye userland: printed '$(cat "$unpacked/smoke.out")', then $(cat "$unpacked/smoke.err")"

# The tarball's recorder in front of the tarball's quorlin on the portable
# virtual camera, and the recording replayed, on the bullseye userland.
record_round_trip_packed "$unpacked" "$unpacked/$name/$recorder_library" \
  "$qemu" -L "$sysroot" -E LD_LIBRARY_PATH="$library_path:$dir/platform/virtual" "$binary" ||
  fail "the tarball's recorder failed its round trip on the bullseye userland"
echo "the tarball's recorder recorded the tarball's quorlin, and the recording replayed to the same end: $(cat "$unpacked/replayed.err")"
