#!/usr/bin/env bash
# Builds quorlin and runs it on the live virtual camera until Ctrl-C.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
need_build_packages
build_tree "$QUORLIN_ROOT/build" -DBUILD_TESTING=OFF >/dev/null
exec "$QUORLIN_ROOT/build/tool/quorlin" "$@"
