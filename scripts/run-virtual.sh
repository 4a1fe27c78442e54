#!/usr/bin/env bash
# Builds quorlin and runs it on the live virtual camera until Ctrl-C.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
need_build_packages
# Standard output carries quorlin's lines only; the build's progress shows on
# standard error.
cmake -S "$QUORLIN_ROOT" -B "$QUORLIN_ROOT/build" >&2
cmake --build "$QUORLIN_ROOT/build" -j "$QUORLIN_JOBS" --target quorlin >&2
exec "$QUORLIN_ROOT/build/tool/quorlin" "$@"
