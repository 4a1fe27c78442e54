#!/usr/bin/env bash
# The end-to-end runs with quorlin under valgrind memcheck: no error, nothing
# definitely or indirectly lost.
# needs: @build valgrind
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
install_stage_needs "${BASH_SOURCE[0]}"

# The native build: the same configuration, so nothing is built twice.
build="$QUORLIN_ROOT/build"
build_tree "$build" -DQUORLIN_WERROR=ON -DBUILD_TESTING=ON

logs="$build/valgrind-logs"
rm -rf "$logs"
mkdir -p "$logs"
# One log per process, apart from quorlin's own output, which the tests read;
# a memcheck error or leak also changes the exit status to one no test expects.
# The runner starts the first word as a path, without a search.
export QUORLIN_EMULATOR="$(command -v valgrind) --tool=memcheck --error-exitcode=86 --leak-check=full
  --show-leak-kinds=definite,indirect --errors-for-leak-kinds=definite,indirect
  --log-file=$logs/quorlin.%p.log"
# No suppression is needed: what GLib keeps by design (its type system, the
# error quark) stays reachable, and reachable blocks are no error here.
# Under memcheck the binary runs some twenty times slower.
export QUORLIN_DEADLINE_SCALE=10
# GLib's slice allocator hands out memory from its own magazines; let every
# block be a malloc of its own, so memcheck sees each one.
export G_SLICE=always-malloc G_DEBUG=gc-friendly

status=0
# The recorder's tests run quorlin with the recorder in front, so memcheck
# checks the recorder too (valgrind hands the preload on to quorlin); its
# runs of the whole table again are the native stage's. Under memcheck the
# end-to-end runs compute: one per core.
run_ctest "$build" -R '^(e2e|record)\.' -E '^record\.round_trip\.' --output-on-failure -j "$QUORLIN_JOBS" ||
  status=$?

runs=$(find "$logs" -name 'quorlin.*.log' | wc -l)
echo "memcheck: $runs runs of quorlin"
if [ "$runs" -eq 0 ]; then
  echo "memcheck: no run was checked"
  exit 1
fi
bad=$(grep -L 'ERROR SUMMARY: 0 errors' "$logs"/quorlin.*.log || true)
if [ -n "$bad" ]; then
  for log in $bad; do
    echo "--- $log"
    cat "$log"
  done
  exit 1
fi
exit "$status"
