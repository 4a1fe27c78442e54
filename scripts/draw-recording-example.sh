#!/usr/bin/env bash
# Records quorlin on docs/examples/offset.scenario (three streams whose
# timestamps never meet), then writes its summary into docs/recorder.md,
# between the page's two marker comments, and its picture into
# docs/offset-recording.svg.
# Builds quorlin and quorlin-record in build/ if needed.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
need_build_packages
dir="$QUORLIN_ROOT/build"
[ -f "$dir/CMakeCache.txt" ] || cmake -S "$QUORLIN_ROOT" -B "$dir" >/dev/null
cmake --build "$dir" -j "$QUORLIN_JOBS" --target quorlin quorlin-record >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
recording="$work/offset.recording"
# quorlin ends on a stream's hang-up, with status 1: that is the example.
ZYL_VCAM_SCENARIO="$QUORLIN_ROOT/docs/examples/offset.scenario" \
  "$dir/record/quorlin-record" "$recording" -- "$dir/tool/quorlin" || true
# The machine's own details (where the tree is, when, which kernel) are left out.
"$dir/record/quorlin-record" --summary "$recording" |
  sed -e "s|$QUORLIN_ROOT/||g" -e 's/^started: .*/started: (the time)/' -e 's/^kernel: .*/kernel: (the kernel)/' \
    -e 's/^process: 1 pid .*/process: 1 pid (the pid)/' \
  >"$work/summary"
page="$QUORLIN_ROOT/docs/recorder.md"
if ! grep -q '^<!-- scripts/draw-recording-example.sh writes the summary from here -->$' "$page" ||
  ! grep -q '^<!-- to here -->$' "$page"; then
  echo "draw-recording-example.sh: $page has lost its markers" >&2
  exit 1
fi
awk -v summary="$work/summary" '
  /^<!-- to here -->$/ { copying = 1 }
  copying { print }
  /^<!-- scripts\/draw-recording-example.sh writes the summary from here -->$/ {
    print ""
    print "    $ quorlin-record --summary /tmp/offset.recording"
    while ((getline line < summary) > 0) print "    " line
    print ""
    copying = 0
  }
  BEGIN { copying = 1 }' "$page" >"$work/page"
cat "$work/page" >"$page"
"$dir/record/quorlin-record" --plot "$recording" |
  sed -e "s|$QUORLIN_ROOT/||g" -e 's/process 1 pid [0-9]*/process 1 pid (the pid)/' \
  >"$QUORLIN_ROOT/docs/offset-recording.svg"
echo "wrote the summary in docs/recorder.md and docs/offset-recording.svg"
