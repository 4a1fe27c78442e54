#!/usr/bin/env bash
# Redraws docs/cycle-timeline.svg: the real cycle (quorlin_core) runs the
# worked example's tape (fuzz/corpus/lagging-streams-catch-up) on the scripted
# platform, which traces every wait, fetch and give-back; the trace becomes
# the picture. Builds quorlin_cycle_trace in build/ if needed.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
need_build_packages
need_packages python3
dir="$QUORLIN_ROOT/build"
[ -f "$dir/CMakeCache.txt" ] || cmake -S "$QUORLIN_ROOT" -B "$dir" -DBUILD_TESTING=ON >/dev/null
cmake --build "$dir" -j "$QUORLIN_JOBS" --target quorlin_cycle_trace >/dev/null
"$dir/checker/quorlin_cycle_trace" "$QUORLIN_ROOT/fuzz/corpus/lagging-streams-catch-up" |
  python3 "$QUORLIN_ROOT/scripts/cycle_timeline_svg.py" >"$QUORLIN_ROOT/docs/cycle-timeline.svg"
echo "wrote docs/cycle-timeline.svg"
