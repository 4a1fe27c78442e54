#!/usr/bin/env bash
# A million synchronised sets through the quorlin binary on the flood camera,
# in an optimised build: the accounting must be clean and the resident memory
# at the end within a small margin of that after the first thousand sets.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
need_build_packages
dir="$QUORLIN_ROOT/build-soak"
cmake -S "$QUORLIN_ROOT" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORLIN_WERROR=ON -DBUILD_TESTING=ON >/dev/null
cmake --build "$dir" -j "$QUORLIN_JOBS" --target quorlin_soak
# Verbose, so that the soak's figures show in the log when it passes too.
ctest --test-dir "$dir" -L soak --output-on-failure -V
