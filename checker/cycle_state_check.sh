#!/usr/bin/env bash
# Checks the premises of the complete search that no search can check: that
# the synchronisation cycle keeps nothing from one call to the next, and
# carries from one wait to the next only its LoopState, whose members the
# search's key holds (docs/guarantees.md, "Why it is sound").
#
#   cycle_state_check.sh CYCLE_SOURCE CORE_ARCHIVE
#
# It reads the compiled objects for storage that outlives a call, and the
# source, as clang-format lays it out, for state outside LoopState.
set -euo pipefail
source_file=$1
archive=$2
status=0
fail() {
  echo "cycle state check: $*" >&2
  status=1
}

# Nothing outlives a call: no writable static or thread storage in the
# cycle's translation unit or in those of quorlin_core that it calls. What
# relocation fills in once and then leaves read-only (vtables, type
# information, the personality routine's address) carries nothing.
units="synchronization_cycle stream_handles library_error errno_exception"
storage=$(readelf -SW "$archive" | awk '
  /^File: / { unit = $2; sub(/.*\(/, "", unit); sub(/\.cpp\.o\)$/, "", unit); next }
  /^ *\[ *[0-9]+\]/ {
    line = $0; sub(/^ *\[ *[0-9]+\] */, "", line); split(line, f, / +/)
    name = f[1]; size = f[5]
    if (name !~ /^\.(data|bss|tdata|tbss)/ || name ~ /^\.data\.rel\.ro/ || name == ".data.rel.local.DW.ref.__gxx_personality_v0")
      next
    if (size !~ /^0+$/) print unit, name, "0x" size
    next
  }')
found=$(readelf -SW "$archive" | sed -n 's/^File: .*(\(.*\)\.cpp\.o)$/\1/p')
for unit in $units; do
  grep -qx "$unit" <<<"$found" || fail "$archive holds no $unit.cpp.o"
  while read -r name section size; do
    [ "$name" = "$unit" ] && fail "$unit.cpp keeps storage between calls: section $section of $size bytes"
  done <<<"$storage"
done

# No state hidden by a keyword.
while IFS= read -r line; do
  fail "$source_file: storage that can outlive a pass or a call: $line"
done < <(grep -nE '\b(static|thread_local|mutable)\b' "$source_file" | grep -vE '\bstatic_(cast|assert)\b' || true)

# Only LoopState and its wait list hold state across the loop, with the
# members the search's key mirrors (checker/search_keys.cpp). A new member
# means a new part of the key: add it there and here together.
members_of() {
  awk -v kind="$1" -v name="$2" '
    $0 ~ "^" kind " " name " \\{" { inside = 1; next }
    inside && /^};/ { exit }
    inside && /^  [A-Za-z_][A-Za-z0-9_:<>, *&]* \**[A-Za-z_][A-Za-z0-9_]*( = [^;]*)?;$/ && $0 !~ /\(/ {
      line = $0; sub(/( = [^;]*)?;$/, "", line); n = split(line, w, /[ *&]+/); print w[n]
    }' "$source_file" | tr '\n' ' '
}
[ "$(members_of struct LoopState)" = "waits frames highest " ] ||
  fail "LoopState holds '$(members_of struct LoopState)', the key mirrors 'waits frames highest'"
[ "$(members_of class WaitList)" = "entries_ " ] ||
  fail "WaitList holds '$(members_of class WaitList)', the key mirrors 'entries_' (poll's arguments)"
types=$(sed -nE 's/^(class|struct|union) ([A-Za-z_][A-Za-z0-9_]*).*/\2/p' "$source_file" | tr '\n' ' ')
[ "$types" = "WaitList LoopState " ] || fail "the cycle defines the types '$types', not 'WaitList LoopState'"

# What the cycle declares at its top level before its loop lives across the
# loop: only the error slot's guard, the count, LoopState and the guard that
# gives back on failure. Declarations inside the loop live for one pass.
declared=$(awk '
  /^FrameSet collect_synchronized_frames\(/ { inside = 1; next }
  inside && /^  while \(true\) \{/ { exit }
  inside && /^  [^ }\/]/ && $0 !~ /^  (for|if|assert|return|do|switch|while)[ (]/ {
    if (match($0, /^  [A-Za-z_][A-Za-z0-9_:<>, *&]* \**&?[A-Za-z_][A-Za-z0-9_]* *(=|\{|\(|;)/)) {
      head = substr($0, 3, RLENGTH - 2); sub(/ *(=|\{|\(|;)$/, "", head); n = split(head, w, /[ *&]+/); print w[n]
    }
  }' "$source_file" | tr '\n' ' ')
[ "$declared" = "free_error count state give_back_on_failure " ] ||
  fail "collect_synchronized_frames declares '$declared' before its loop, not 'free_error count state give_back_on_failure'"

[ "$status" -eq 0 ] && echo "cycle state check: nothing outlives a call; across its loop only LoopState {waits, frames, highest} and the error slot"
exit "$status"
