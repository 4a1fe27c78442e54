# Shared helpers for the scripts in this folder; sourced, not run.

# The repo's top folder, wherever the script was called from.
QUORLIN_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
QUORLIN_JOBS=${QUORLIN_JOBS:-$(nproc)}
# ctest's slots: four per core, because most tests wait rather than compute;
# those that compute claim a core's four (cmake/TestCosts.cmake says which).
QUORLIN_TEST_JOBS=${QUORLIN_TEST_JOBS:-$((QUORLIN_JOBS * 4))}

# Where what outlives a work tree is kept (the portable stage's sysroot):
# outside any clone, so that every clone on the machine shares it.
quorlin_cache_dir() {
  echo "${QUORLIN_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/quorlin}"
}

# Installs the named Debian packages that are missing (as root, or with sudo).
need_packages() {
  local missing=()
  local pkg
  for pkg in "$@"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  # Set-up chatter goes to standard error: standard output may be piped on.
  echo "installing: ${missing[*]}" >&2
  if [ -z "${QUORLIN_APT_UPDATED:-}" ]; then
    "${sudo[@]}" apt-get update -qq >&2
    export QUORLIN_APT_UPDATED=1
  fi
  # Stages that run side by side may install at the same time: wait for dpkg.
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends \
    -o DPkg::Lock::Timeout=600 "${missing[@]}" >&2
}

# What a native build and its tests need (libgmock-dev only because
# GoogleTest's package configuration names its libraries too).
QUORLIN_BUILD_PACKAGES="build-essential cmake pkg-config libglib2.0-dev libgtest-dev libgmock-dev"
need_build_packages() {
  # shellcheck disable=SC2086 # one word per package
  need_packages $QUORLIN_BUILD_PACKAGES
}

# A stage names what it needs in lines of its own, near its top:
#   # needs: PACKAGE...                  installed before it runs (@build:
#                                        the packages of a native build)
#   # needs where available: PACKAGE...  installed where the archive has them
#   # needs architecture: ARCH           added to dpkg's architectures first
# scripts/test.sh reads them from every stage it runs and installs all at
# once; a stage run alone installs its own (install_stage_needs).
#   stage_needs FILE KIND   prints the words of FILE's lines of KIND ("", " where available", " architecture")
stage_needs() {
  local file=$1 kind=$2
  sed -n "s/^# needs$kind: //p" "$file" | tr ' ' '\n' | sed "s/^@build\$/$QUORLIN_BUILD_PACKAGES/" | tr ' ' '\n' |
    grep -v '^$' || true
}

# Of the packages named, those the archive has (after an apt-get update).
available_packages() {
  local pkg
  for pkg in "$@"; do
    apt-cache show "$pkg" >/dev/null 2>&1 && echo "$pkg"
  done
  return 0
}

# Installs what the stage script $1 names in its "# needs" lines.
install_stage_needs() {
  local file=$1 arch optional=()
  for arch in $(stage_needs "$file" " architecture"); do
    need_foreign_architecture "$arch"
  done
  # shellcheck disable=SC2046 # one word per package
  need_packages $(stage_needs "$file" "")
  mapfile -t optional < <(stage_needs "$file" " where available")
  [ ${#optional[@]} -gt 0 ] || return 0
  local missing=() pkg
  for pkg in "${optional[@]}"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
  done
  [ ${#missing[@]} -gt 0 ] || return 0
  if [ -z "${QUORLIN_APT_UPDATED:-}" ]; then
    local sudo=()
    [ "$(id -u)" -eq 0 ] || sudo=(sudo)
    "${sudo[@]}" apt-get update -qq >&2
    export QUORLIN_APT_UPDATED=1
  fi
  # shellcheck disable=SC2046
  need_packages $(available_packages "${missing[@]}")
}

# Configures and builds the tree in folder $1 with the remaining arguments given to cmake.
build_tree() {
  local dir=$1
  shift
  cmake -S "$QUORLIN_ROOT" -B "$dir" "$@" >/dev/null
  cmake --build "$dir" -j "$QUORLIN_JOBS"
}

# Lets apt install packages of architecture $1 (e.g. arm64) next to the native ones.
need_foreign_architecture() {
  local arch=$1
  dpkg --print-foreign-architectures | grep -qx "$arch" && return 0
  local sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  echo "adding architecture: $arch" >&2
  "${sudo[@]}" dpkg --add-architecture "$arch"
  # The package lists fetched so far know nothing of the new architecture.
  unset QUORLIN_APT_UPDATED
}

# Checks ELF files: each is built for MACHINE (as readelf names it:
# AArch64, Advanced Micro Devices X86-64) and, with --no-search-path, carries
# no library search path (RPATH or RUNPATH), so that the loader finds the
# platform's libzylstream.so.1 in the system's folders, as a shipped file
# must. Says what is wrong with each file that fails.
#   check_binary [--no-search-path] MACHINE FILE...
check_binary() {
  local search_path=allowed
  [ "$1" = --no-search-path ] && { search_path=refused; shift; }
  local machine=$1 file status=0 found
  shift
  for file in "$@"; do
    found=$(readelf -h "$file" | sed -n 's/^ *Machine: *//p')
    [ "$found" = "$machine" ] || { echo "$file is not an $machine binary but ${found:-no ELF file}" >&2; status=1; }
    [ "$search_path" = refused ] || continue
    found=$(readelf -d "$file" | grep -E '\((RPATH|RUNPATH)\)' || true)
    [ -z "$found" ] || { echo "$file carries a library search path: $found" >&2; status=1; }
  done
  return "$status"
}

# Runs a packed quorlin (the command in the remaining arguments) on the
# scenario of the packages' smoke runs, with its files in folder $1: one
# synchronised set, then a hang-up of a stream the next set needs a frame
# from, which ends the run as a failure. Says what happened otherwise.
smoke_run_packed() {
  local work=$1
  shift
  printf '%s\n' 'mode scripted' 'stream 0 100 200 idle' 'stream 1 200 hangup' 'stream 2 150 200 idle' \
    >"$work/smoke.scenario"
  local status=0
  ZYL_VCAM_SCENARIO="$work/smoke.scenario" timeout 60 "$@" >"$work/smoke.out" 2>"$work/smoke.err" || status=$?
  [ "$status" -eq 1 ] && [ "$(cat "$work/smoke.out")" = "200 200 200 " ] && grep -q '^quorlin: ' "$work/smoke.err" &&
    return 0
  echo "it ended with status $status, printed '$(cat "$work/smoke.out")' and reported '$(cat "$work/smoke.err")'" >&2
  return 1
}

# Records a packed quorlin (the command in the remaining arguments) with the
# packed recorder library $2 in front, on the smoke runs' scenario, in folder
# $1, then replays the recording on the virtual camera: both runs must print,
# report and end alike. Behind qemu-user (the command's first word) the
# variables reach the guest through QEMU_SET_ENV, never qemu's own loader.
record_round_trip_packed() {
  local work=$1 recorder=$2
  shift 2
  printf '%s\n' 'mode scripted' 'stream 0 100 200 idle' 'stream 1 200 hangup' 'stream 2 150 200 idle' \
    >"$work/smoke.scenario"
  local recording="$work/smoke.recording" recorded=0 replayed=0
  # The recorder numbers on from the parts of a recording already there.
  rm -f "$recording" "$recording".[0-9]*
  local preload=(env LD_PRELOAD="$recorder" QUORLIN_RECORD="$recording")
  case $(basename "$1") in qemu*) preload=(env QEMU_SET_ENV="LD_PRELOAD=$recorder,QUORLIN_RECORD=$recording") ;; esac
  ZYL_VCAM_SCENARIO="$work/smoke.scenario" timeout 60 "${preload[@]}" "$@" >"$work/recorded.out" 2>"$work/recorded.err" ||
    recorded=$?
  ZYL_VCAM_SCENARIO="$recording" timeout 60 "$@" >"$work/replayed.out" 2>"$work/replayed.err" || replayed=$?
  if [ "$recorded" -eq 1 ] && [ "$replayed" -eq 1 ] && [ "$(cat "$work/recorded.out")" = "200 200 200 " ] &&
    cmp -s "$work/recorded.out" "$work/replayed.out" && cmp -s "$work/recorded.err" "$work/replayed.err" &&
    grep -qx 'end' "$recording"; then
    return 0
  fi
  echo "recorded: status $recorded, printed '$(cat "$work/recorded.out")', reported '$(cat "$work/recorded.err")'" >&2
  echo "replayed: status $replayed, printed '$(cat "$work/replayed.out")', reported '$(cat "$work/replayed.err")'" >&2
  echo "recording:" >&2
  cat "$recording" >&2 || true
  return 1
}

# The first Debian archive that apt is configured with, in either sources
# format (QUORLIN_DEBIAN_MIRROR overrides it).
debian_mirror() {
  [ -n "${QUORLIN_DEBIAN_MIRROR:-}" ] && { echo "$QUORLIN_DEBIAN_MIRROR"; return; }
  local uri
  uri=$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
    awk '$1 == "deb" { for (i = 2; i <= NF; i++) if ($i ~ /^[a-z]+:\/\//) { print $i; break } }' |
    grep -v -- '-security' | grep '/debian/\?$' | head -n 1 || true)
  if [ -z "$uri" ]; then
    uri=$(cat /etc/apt/sources.list.d/*.sources 2>/dev/null |
      awk 'tolower($1) == "uris:" { for (i = 2; i <= NF; i++) print $i }' |
      grep -v -- '-security' | grep '/debian/\?$' | head -n 1 || true)
  fi
  echo "${uri:-http://deb.debian.org/debian}"
}

# Runs ctest in the build tree $1 with the remaining arguments (ctest's own
# --test-dir needs CMake 3.20).
run_ctest() {
  local dir=$1
  shift
  (cd "$dir" && ctest "$@")
}
