#!/usr/bin/env bash
# Runs the test suite: the stages in scripts/stages, side by side where they
# do not share a build folder, after one install of every package they need.
#
#   scripts/test.sh             every stage
#   scripts/test.sh STAGE...    the stages named (an unknown name is an error)
#   scripts/test.sh --quick     the native stage alone
#
# Each stage's whole log goes to build-logs/<stage>.log (QUORLIN_LOGS names
# another folder); a line shows as each stage starts and ends, and a table of
# them all at the end.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

# The stages, and the build folder each works in (the packages stage works
# in two, build-pkg-arm64 and build-pkg-amd64, which no other stage uses).
# Stages that share a folder take turns, in this order: memcheck and soak
# reuse the native build as it is (nothing is built twice), so they run after
# native and never while another stage builds or tests in build/. Any other
# two stages may run at once. Where several may start, the one listed first
# does: the longest chains first (the sanitizer stage's complete searches are
# the suite's longest tests).
graph=(
  "sanitize          build-asan"
  "native            build"
  "memcheck          build"
  "soak              build"
  "cross-aarch64     build-aarch64"
  "portable-aarch64  build-portable"
  "packages          build-pkg"
  "fuzz              build-fuzz"
  "bench             build-bench"
)

wanted=("$@")
[ "${1:-}" = "--quick" ] && wanted=(native)
for name in "${wanted[@]}"; do
  known=0
  for line in "${graph[@]}"; do
    [ "${line%% *}" = "$name" ] && known=1
  done
  [ "$known" -eq 1 ] || {
    echo "test.sh: no stage '$name'; the stages are:$(printf ' %s' "${graph[@]%% *}")" >&2
    exit 2
  }
done
order=() folder=()
for line in "${graph[@]}"; do
  read -r name dir <<<"$line"
  [ ${#wanted[@]} -eq 0 ] || [[ " ${wanted[*]} " == *" $name "* ]] || continue
  order+=("$name")
  folder+=("$dir")
done

logs=${QUORLIN_LOGS:-$QUORLIN_ROOT/build-logs}
mkdir -p "$logs"
rm -f "$logs"/*.log "$logs"/*.result "$logs"/*.session
started=$SECONDS

# How many stages run at once: as many as the memory holds, each with up to
# QUORLIN_JOBS compilers of some 300 MB (the sanitizer build's, the largest,
# peaked near 200 MB each), and one per two of QUORLIN_JOBS, since a stage
# uses more than a core once it tests; two at the least, because most
# stages end on one long test while their other cores idle. QUORLIN_STAGES
# overrides it.
available_mb=$(awk '/^MemAvailable:/ { print int($2 / 1024) }' /proc/meminfo)
slots=$((available_mb / (QUORLIN_JOBS * 300)))
[ "$slots" -le $((QUORLIN_JOBS / 2)) ] || slots=$((QUORLIN_JOBS / 2))
[ "$slots" -ge 2 ] || slots=2
slots=${QUORLIN_STAGES:-$slots}

say() {
  printf '[%4d s] %s\n' $((SECONDS - started)) "$*"
}

# Every stage names what it needs in "# needs" lines (see stage_needs in
# lib.sh); all of it is installed here in one go, with one apt-get update,
# so that the stages themselves find nothing missing.
install_packages() {
  local stage file archs=() packages=() optional=() missing=() arch pkg sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  for stage in "${order[@]}"; do
    file="$QUORLIN_ROOT/scripts/stages/$stage.sh"
    mapfile -t -O "${#archs[@]}" archs < <(stage_needs "$file" " architecture")
    mapfile -t -O "${#packages[@]}" packages < <(stage_needs "$file" "")
    mapfile -t -O "${#optional[@]}" optional < <(stage_needs "$file" " where available")
  done
  for arch in $(printf '%s\n' "${archs[@]}" | sort -u); do
    dpkg --print-foreign-architectures | grep -qx "$arch" && continue
    say "adding architecture $arch"
    "${sudo[@]}" dpkg --add-architecture "$arch"
    unset QUORLIN_APT_UPDATED
  done
  for pkg in $(printf '%s\n' "${packages[@]}" "${optional[@]}" | sort -u); do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
  done
  [ ${#missing[@]} -gt 0 ] || return 0
  if [ -z "${QUORLIN_APT_UPDATED:-}" ]; then
    say "apt-get update"
    "${sudo[@]}" apt-get update -qq >>"$logs/install.log" 2>&1 || {
      tail -n 20 "$logs/install.log"
      echo "apt-get update failed; the whole log is in $logs/install.log" >&2
      exit 1
    }
    export QUORLIN_APT_UPDATED=1
  fi
  # The optional ones only where the archive has them.
  local install=()
  for pkg in "${missing[@]}"; do
    if [[ " ${optional[*]} " != *" $pkg "* ]] || apt-cache show "$pkg" >/dev/null 2>&1; then
      install+=("$pkg")
    fi
  done
  [ ${#install[@]} -gt 0 ] || return 0
  say "installing ${#install[@]} packages: ${install[*]}"
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends \
    -o DPkg::Lock::Timeout=600 "${install[@]}" >>"$logs/install.log" 2>&1 || {
    tail -n 20 "$logs/install.log"
    echo "installing the stages' packages failed; the whole log is in $logs/install.log" >&2
    exit 1
  }
}

# Runs stage $1 in the background, in a session of its own so that an
# interrupted suite can end it whole; its status and time land in a file.
start_stage() {
  local stage=$1
  (
    begun=$SECONDS status=0
    setsid bash "$QUORLIN_ROOT/scripts/stages/$stage.sh" </dev/null >"$logs/$stage.log" 2>&1 &
    echo $! >"$logs/$stage.session"
    wait $! || status=$?
    echo "$status $((SECONDS - begun))" >"$logs/$stage.result.partial"
    mv "$logs/$stage.result.partial" "$logs/$stage.result"
  ) &
}

# Ends the running stages, each with all it started.
stop_stages() {
  local stage
  for stage in "${order[@]}"; do
    [ "${state[$stage]}" = running ] && [ -f "$logs/$stage.session" ] || continue
    kill -TERM -- "-$(cat "$logs/$stage.session")" 2>/dev/null || true
  done
}

# ctest's summaries in a stage's log: the tests that ran, and those skipped.
test_counts() {
  local log=$1 total skipped
  total=$(sed -n 's/.*tests passed, [0-9]* tests\{0,1\} failed out of \([0-9]*\).*/\1/p' "$log" |
    awk '{ sum += $1 } END { if (NR) print sum }')
  [ -n "$total" ] || { echo "- -"; return; }
  skipped=$(grep -cE '^[[:space:]]*[0-9]+ - .* \(Skipped\)$' "$log" || true)
  echo "$((total - skipped)) $skipped"
}

install_packages

declare -A state
for stage in "${order[@]}"; do state[$stage]=waiting; done
trap 'stop_stages; echo "interrupted; logs in $logs" >&2; exit 130' INT TERM

running=0 left=${#order[@]}
while [ "$left" -gt 0 ]; do
  for i in "${!order[@]}"; do
    stage=${order[$i]}
    [ "${state[$stage]}" = waiting ] && [ "$running" -lt "$slots" ] || continue
    # Any earlier stage of the same folder must have ended.
    ready=1
    for ((j = 0; j < i; j++)); do
      [ "${folder[$j]}" = "${folder[$i]}" ] && [ "${state[${order[$j]}]}" != ended ] && ready=0
    done
    [ "$ready" -eq 1 ] || continue
    state[$stage]=running
    running=$((running + 1))
    say "$stage started"
    start_stage "$stage"
  done
  sleep 1
  for stage in "${order[@]}"; do
    [ "${state[$stage]}" = running ] && [ -f "$logs/$stage.result" ] || continue
    read -r status seconds <"$logs/$stage.result"
    state[$stage]=ended
    running=$((running - 1))
    left=$((left - 1))
    if [ "$status" -eq 0 ]; then
      say "$stage passed in $seconds s"
    else
      say "$stage FAILED (exit status $status) in $seconds s; log: $logs/$stage.log"
    fi
  done
done

failed=()
echo
printf '%-18s %-7s %7s %7s %8s\n' stage status time tests skipped
for stage in "${order[@]}"; do
  read -r status seconds <"$logs/$stage.result"
  result=passed
  [ "$status" -eq 0 ] || { result=FAILED; failed+=("$stage"); }
  read -r ran skipped < <(test_counts "$logs/$stage.log")
  printf '%-18s %-7s %5d s %7s %8s\n' "$stage" "$result" "$seconds" "$ran" "$skipped"
done
echo "whole suite: $((SECONDS - started)) s; logs in $logs"

for stage in "${failed[@]}"; do
  echo
  echo "--- $stage failed; the last lines of $logs/$stage.log:"
  tail -n 40 "$logs/$stage.log"
done
[ ${#failed[@]} -eq 0 ]
