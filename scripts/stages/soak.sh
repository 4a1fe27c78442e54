#!/usr/bin/env bash
# A million synchronised sets through the quorlin binary on the flood camera,
# in an optimised build: the accounting must be clean and the resident memory
# at the end within a small margin of that after the first thousand sets.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
need_build_packages
# The native build: the same configuration, so nothing is built twice.
dir="$QUORLIN_ROOT/build"
build_tree "$dir" -DQUORLIN_WERROR=ON -DBUILD_TESTING=ON
# Verbose, so that the soak's figures show in the log when it passes too.
run_ctest "$dir" -L soak --output-on-failure -V
