#!/usr/bin/env bash
# Puts each of four known faults into a scratch copy of the cycle, builds the
# bounded checker and the fuzz replay on it, and reports, per fault, whether
# the replay of the corpus catches it and the smallest bound (in platform
# answers) at which the checker does, for 1, 2 and 3 streams.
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
  "signed timestamp comparison|s/if \(timestamp > highest\)/if (static_cast<gint64>(timestamp) > static_cast<gint64>(highest))/"
  "events not reset after a prune|s/\n[ \t]*waits\[j\]\.events = POLLIN;//"
  "code-13 error not cleared|s/g_clear_error\(&error\);(\s*continue;)/\1/"
  "pruned frame kept in the set|s/\n[ \t]*slot\.clear\(\);\n[ \t]*--holding;//|s/\n[ \t]*slot = HeldFrame\{\};\n[ \t]*--holding;//|s/\n[ \t]*frames\.erase\(entry\);//"
)

# The smallest bound up to $2 at which the checker fails on $1 streams, or "-".
first_failing_bound() {
  local streams=$1 limit=$2 bound
  shift 2
  for ((bound = 1; bound <= limit; ++bound)); do
    local rc=0
    timeout 300 "$tree/build/fuzz/quorlin_cycle_checker" --streams "$streams" --bound "$bound" "$@" \
      >/dev/null 2>&1 || rc=$?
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

status=0
printf '%-34s %-12s %-22s %s\n' "fault" "fuzz replay" "checker: 1, 2, 3 streams" "(without merging)"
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
  "$tree/build/fuzz/quorlin_cycle_replay" "$tree/fuzz/corpus" "$tree/fuzz/regressions" >/dev/null 2>&1 || replay="caught"
  merged=() unmerged=()
  for streams in 1 2 3; do
    merged+=("$(first_failing_bound "$streams" "$max_bound")")
    # Without merging the search grows some tenfold per answer: it looks no
    # further than the bound that found the fault with merging, or 6.
    limit=${merged[-1]}
    [ "$limit" = "-" ] && limit=$((max_bound < 6 ? max_bound : 6))
    unmerged+=("$(first_failing_bound "$streams" "$limit" --no-merge)")
  done
  printf '%-34s %-12s %-22s %s\n' "$name" "$replay" "$(IFS=,; echo "${merged[*]}" | sed 's/,/, /g')" \
    "($(IFS=,; echo "${unmerged[*]}" | sed 's/,/, /g'))"
  # The rule the first failing behaviour broke, on the most streams that show it.
  for streams in 3 2 1; do
    bound=${merged[streams - 1]}
    [ "$bound" = "-" ] && continue
    "$tree/build/fuzz/quorlin_cycle_checker" --streams "$streams" --bound "$bound" 2>&1 >/dev/null |
      grep -m1 '^scripted platform:' | sed "s/^/    $streams streams, bound $bound: /" || true
    break
  done
  [[ " ${merged[*]} " == *" - - - "* ]] && status=1
done
cp "$work/cycle.orig" "$cycle"
echo "bounds tried: 1 to $max_bound answers; '-': not caught within them"
exit "$status"
