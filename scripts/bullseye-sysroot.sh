#!/usr/bin/env bash
# Makes the Debian 11 (bullseye) arm64 userland that the portable build links
# against and its tests run on, unless it is made already, and prints its
# folder. It is kept outside the work tree, in the cache folder
# (QUORLIN_CACHE, default ${XDG_CACHE_HOME:-~/.cache}/quorlin), under a name
# keyed by this script, which decides all that goes in: every clone on the
# machine shares it, and a change here makes a new one.
# Nothing arm64 runs: debootstrap only downloads (--foreign), and every package
# is unpacked with dpkg -x. Needs debootstrap; the packages come from the
# Debian mirror this machine's apt uses (QUORLIN_DEBIAN_MIRROR overrides it).
set -euo pipefail
source "$(dirname "$0")/lib.sh"

# The C library, GLib and the C++ headers and static runtime of GCC 10, and
# GoogleTest built for that userland by its own compiler (libgmock-dev only
# because the GoogleTest package configuration names its libraries too).
packages=libc6-dev,libglib2.0-dev,libstdc++-10-dev,libgtest-dev,libgmock-dev

cache=$(quorlin_cache_dir)
key=$(sha256sum "${BASH_SOURCE[0]}" | cut -c1-16)
sysroot="$cache/bullseye-arm64-$key"
mkdir -p "$cache"
# Stages of several clones may ask at once: one makes it, the others wait.
exec 9>"$cache/bullseye-arm64.lock"
flock 9
if [ -f "$sysroot/.quorlin-sysroot" ]; then
  echo "$sysroot"
  exit 0
fi

mirror=$(debian_mirror)
echo "making the bullseye arm64 userland in $sysroot from $mirror" >&2
rm -rf "$sysroot" "$sysroot.partial"
# debootstrap insists on root; what it leaves belongs to the caller.
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
"${sudo[@]}" debootstrap --arch=arm64 --foreign --variant=minbase --include="$packages" \
  bullseye "$sysroot.partial" "$mirror" >"$sysroot.log" 2>&1 || {
  tail -n 20 "$sysroot.log" >&2
  echo "debootstrap failed; the whole log is in $sysroot.log" >&2
  exit 1
}
[ ${#sudo[@]} -eq 0 ] || sudo chown -R "$(id -u):$(id -g)" "$sysroot.partial"
# The first stage unpacks only the base packages; the rest wait in apt's cache.
for deb in "$sysroot.partial"/var/cache/apt/archives/*.deb; do
  dpkg-deb -x "$deb" "$sysroot.partial"
done
# Development links such as libm.so -> /lib/aarch64-linux-gnu/libm.so.6 are
# absolute; left so, the linker and qemu would follow them into this
# machine's own arm64 libraries. Links elsewhere (/dev/stdin...) stay.
find "$sysroot.partial/lib" "$sysroot.partial/usr/lib" -type l -lname '/*' -print0 |
  while IFS= read -r -d '' link; do
    target=$(readlink "$link")
    ln -sfn "$(realpath -m -s --relative-to="$(dirname "$link")" "$sysroot.partial$target")" "$link"
  done
rm -rf "$sysroot.partial"/var/cache/apt/archives/*.deb
echo "bullseye arm64 $key" >"$sysroot.partial/.quorlin-sysroot"
mv "$sysroot.partial" "$sysroot"
echo "$sysroot"
