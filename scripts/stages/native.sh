#!/usr/bin/env bash
# Native build with warnings as errors, then every test.
# needs: @build clang
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
install_stage_needs "${BASH_SOURCE[0]}"
# The variants run the end-to-end tests and the signal stress again on each
# library the interface allows (docs/camera.md).
build_tree "$QUORLIN_ROOT/build" -DQUORLIN_WERROR=ON -DBUILD_TESTING=ON -DQUORLIN_LIBRARY_VARIANTS=ON
# The soak has a stage of its own, which prints its figures.
status=0
run_ctest "$QUORLIN_ROOT/build" --output-on-failure -j "$QUORLIN_TEST_JOBS" -LE soak || status=$?
# The checkers' counts, which passing tests do not show.
grep -h -e '^cycle checker' -e '^complete' "$QUORLIN_ROOT/build/Testing/Temporary/LastTest.log" || true
exit "$status"
