#!/usr/bin/env bash
# Native build with warnings as errors, then every test.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
need_build_packages
build_tree "$QUORLIN_ROOT/build" -DQUORLIN_WERROR=ON -DBUILD_TESTING=ON
# The soak has a stage of its own, which prints its figures.
ctest --test-dir "$QUORLIN_ROOT/build" --output-on-failure -j "$QUORLIN_JOBS" -LE soak
