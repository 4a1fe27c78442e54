#!/usr/bin/env bash
# Puts each of four known faults into a scratch copy of the cycle, builds the
# checker and the fuzz replay on it, and reports, per fault, whether the
# replay of the corpus catches it, the smallest bound (in platform answers) at
# which the bounded checker does, with and without merging, and what the
# complete search finds: the answers on its failing tape, and the smallest
# bound at which the same answers by rank find the fault without merging. All
# for 1, 2 and 3 streams. Output: the table alone.
#
#   fuzz/mutations.sh            bounds up to QUORLIN_MUTATION_MAX_BOUND (12)
#
# Exit status 1 if a fault is not caught or no longer applies to the cycle.
set -euo pipefail
source "$(dirname "$0")/../scripts/lib.sh"
need_build_packages

max_bound=${QUORLIN_MUTATION_MAX_BOUND:-12}
work="$QUORLIN_ROOT/build-mutations"
tree="$work/tree"
rm -rf "$work"
mkdir -p "$tree"
# The tree as it stands, uncommitted changes included, without build folders.
(cd "$QUORLIN_ROOT" && git ls-files -co --exclude-standard -z | xargs -0 cp --parents -t "$tree")
cycle="$tree/tool/synchronization_cycle.cpp"
cp "$cycle" "$work/cycle.orig"
cmake -S "$tree" -B "$tree/build" -DBUILD_TESTING=ON >/dev/null

# name|perl substitution on the cycle's source[|another, for other versions
# of the cycle]: the first that changes the source is the fault. No edit may
# contain "|".
mutations=(
  "signed timestamp comparison|s/if \(timestamp > state\.highest\)/if (static_cast<gint64>(timestamp) > static_cast<gint64>(state.highest))/"
  "events not reset after a prune|s/\n[ \t]*state\.waits\.wait_for_frame\(j\);//"
  "code-13 error not cleared|s/g_clear_error\(&error\);(\s*continue;)/\1/"
  "pruned frame kept in the set|s/\n[ \t]*slot\.clear\(\);\n[ \t]*--holding;//|s/\n[ \t]*slot = HeldFrame\{\};\n[ \t]*--holding;//|s/\n[ \t]*state\.frames\.erase\(entry\);//"
)

checker="$tree/build/fuzz/quorlin_cycle_checker"

# The smallest bound up to $2 at which the checker fails on $1 streams, or "-".
# A checker that finds a fault aborts: the braces keep the shell's word of it
# out of the table.
first_failing_bound() {
  local streams=$1 limit=$2 bound
  shift 2
  for ((bound = 1; bound <= limit; ++bound)); do
    local rc=0
    { timeout 300 "$checker" --streams "$streams" --bound "$bound" "$@"; } >/dev/null 2>&1 || rc=$?
    # Out of time is no finding: not caught below this bound.
    if [ "$rc" -eq 124 ]; then
      echo ">$((bound - 1))"
      return
    fi
    if [ "$rc" -ne 0 ]; then
      echo "$bound"
      return
    fi
  done
  echo "-"
}

# The answers on the complete search's failing tape on $1 streams; "-" when
# the search closes with every rule held.
complete_search() {
  local log
  log=$({ timeout 600 "$checker" --streams "$1" --complete 2>&1 >/dev/null; } 2>/dev/null || true)
  if [[ "$log" =~ broken\ after\ ([0-9]+)\ answers ]]; then
    echo "${BASH_REMATCH[1]}"
  elif [ -z "$log" ]; then
    echo "-"
  else
    echo "?"
  fi
}

joined() { local IFS=,; echo "$*" | sed 's/,/, /g'; }

status=0
row() { printf '%-31s %-12s %-11s %-11s %-11s %s\n' "$@"; }
row "" "" "bounded" "" "complete" ""
row "fault (1, 2, 3 streams)" "fuzz replay" "merged" "unmerged" "tape" "by rank, unmerged"
for mutation in "${mutations[@]}"; do
  IFS='|' read -r -a fields <<<"$mutation"
  name=${fields[0]}
  for edit in "${fields[@]:1}"; do
    cp "$work/cycle.orig" "$cycle"
    perl -0pi -e "$edit" "$cycle"
    cmp -s "$work/cycle.orig" "$cycle" || break
  done
  if cmp -s "$work/cycle.orig" "$cycle"; then
    printf '%-34s no longer applies to tool/synchronization_cycle.cpp\n' "$name"
    status=1
    continue
  fi
  cmake --build "$tree/build" -j "$QUORLIN_JOBS" --target quorlin_cycle_checker quorlin_cycle_replay >/dev/null
  replay="not caught"
  { "$tree/build/fuzz/quorlin_cycle_replay" "$tree/fuzz/corpus" "$tree/fuzz/regressions"; } >/dev/null 2>&1 ||
    replay="caught"
  merged=() unmerged=() complete=() by_rank=()
  for streams in 1 2 3; do
    merged+=("$(first_failing_bound "$streams" "$max_bound")")
    # Without merging the search grows some tenfold per answer: it looks no
    # further than the bound that found the fault with merging, or 6.
    limit=${merged[-1]}
    [ "$limit" = "-" ] && limit=$((max_bound < 6 ? max_bound : 6))
    unmerged+=("$(first_failing_bound "$streams" "$limit" --no-merge)")
    # The complete search, and the argument behind its merging: without it,
    # the same answers must find the fault at no larger a bound.
    complete+=("$(complete_search "$streams")")
    limit=${complete[-1]}
    [ "$limit" = "-" ] || [ "$limit" = "?" ] && limit=$((max_bound < 6 ? max_bound : 6))
    by_rank+=("$(first_failing_bound "$streams" "$limit" --complete --no-merge)")
  done
  row "$name" "$replay" "$(joined "${merged[@]}")" "$(joined "${unmerged[@]}")" "$(joined "${complete[@]}")" \
    "$(joined "${by_rank[@]}")"
  # The rule the complete search's failing tape broke, on the most streams that show it.
  for streams in 3 2 1; do
    [[ "${complete[streams - 1]}" =~ ^[0-9]+$ ]] || continue
    { "$checker" --streams "$streams" --complete 2>&1 >/dev/null; } 2>/dev/null |
      grep -m1 '^scripted platform:' | sed "s/^/    complete, $streams streams: /" || true
    break
  done
  [ "${merged[*]}" = "- - -" ] && status=1
  [ "${complete[*]}" = "- - -" ] && status=1
  # Merging by rank must lose no fault that the same answers find unmerged.
  for streams in 1 2 3; do
    [ "${complete[streams - 1]}" = "-" ] && [ "${by_rank[streams - 1]}" != "-" ] && status=1
    [[ "${complete[streams - 1]}" =~ ^[0-9]+$ ]] && [ "${by_rank[streams - 1]}" = "-" ] && status=1
    [ "${complete[streams - 1]}" = "?" ] && status=1
  done
done
cp "$work/cycle.orig" "$cycle"
echo "bounded: smallest failing bound, 1 to $max_bound answers tried; complete: answers on the failing tape;"
echo "by rank, unmerged: smallest failing bound up to that tape's length (or 6); '-': not caught"
exit "$status"
