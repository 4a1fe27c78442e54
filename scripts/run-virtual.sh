#!/usr/bin/env bash
# Builds quorlin and runs it on the live virtual camera until Ctrl-C.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
need_build_packages
cmake -S "$QUORLIN_ROOT" -B "$QUORLIN_ROOT/build" >/dev/null
cmake --build "$QUORLIN_ROOT/build" -j "$QUORLIN_JOBS" --target quorlin >/dev/null
exec "$QUORLIN_ROOT/build/tool/quorlin" "$@"
