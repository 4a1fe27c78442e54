#!/usr/bin/env bash
# The long runs the other stages leave out, in the optimised native build
# (ctest -L soak): the cycle checker at its larger bounds (soak.checker.*,
# see checker/CMakeLists.txt), nearly all of the stage's time, and a
# million synchronised sets through the quorlin binary on the flood camera
# (soak.flood_million, a few seconds), whose accounting must be clean and whose
# resident memory at the end within a small margin of that after the first
# thousand sets.
# needs: @build
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
install_stage_needs "${BASH_SOURCE[0]}"
# The native build: the same configuration, so nothing is built twice.
dir="$QUORLIN_ROOT/build"
build_tree "$dir" -DQUORLIN_WERROR=ON -DBUILD_TESTING=ON
# Verbose, so that the soak's figures show in the log when it passes too;
# side by side, as each test is a process of its own.
run_ctest "$dir" -L soak --output-on-failure -V -j "$QUORLIN_TEST_JOBS"
