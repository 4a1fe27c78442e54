#!/usr/bin/env bash
# Runs the whole test suite: every stage in scripts/stages, in order.
# With --quick, only the native build and its tests.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

stages=(native sanitize memcheck cross-aarch64 portable-aarch64 fuzz soak bench packages)
[ "${1:-}" = "--quick" ] && stages=(native)

for stage in "${stages[@]}"; do
  script="$QUORLIN_ROOT/scripts/stages/$stage.sh"
  [ -f "$script" ] || continue
  echo "=== stage $stage"
  start=$SECONDS
  bash "$script"
  echo "=== stage $stage passed in $((SECONDS - start)) s"
done
