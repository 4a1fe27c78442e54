#!/usr/bin/env bash
# Puts each of a list of known faults into a scratch copy of the cycle, builds
# the checks on it, and reports per fault which check of the test suite
# catches it, and at how many answers:
#   unit         the cycle's unit tests (quorlin_core_tests)
#   state        the check of the cycle's state (checker/cycle_state_check.sh)
#   replay       the replay of the fuzz corpus and regressions
#   bounded      the smallest bound (in platform answers) at which the bounded
#                checker finds it, for 1, 2 and 3 streams; then the same
#                without merging (up to that bound, or 6)
#   complete     the answers on the complete search's failing tape, for 1
#                stream, 2 ascending and descending, 3 ascending and
#                descending; then, without merging, the smallest bound by
#                rank up to that tape's length (or 6), for 1, 2 and 3 streams
# Under each fault, the rule that the first failing check reported.
#
#   checker/mutations.sh      bounds up to QUORLIN_MUTATION_MAX_BOUND (12)
#
# Exit status 1 if a fault is caught by no check, if merging by rank lost a
# fault that the same answers find unmerged, or if a fault no longer applies
# to the cycle.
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
clangxx=$(sed -n 's/^QUORLIN_CLANGXX:FILEPATH=//p' "$tree/build/CMakeCache.txt")

# name|perl program on the cycle's source: it must change the source. No
# program may contain a bar.
mutations=(
  "signed timestamp comparison|s/if \(timestamp > state\.highest\)/if (static_cast<gint64>(timestamp) > static_cast<gint64>(state.highest))/"
  "events not reset after a prune|s/\n[ \t]*state\.waits\.wait_for_frame\(j\);//"
  "code-13 error not cleared|s/g_clear_error\(&state\.error\);(\s*continue;)/\1/"
  "pruned frame kept in the set|s/\n[ \t]*state\.frames\.erase\(entry\);//"
  "3 EAGAINs in a row give up|s/bool gather_after_one_wait\(LoopState &state\) \{/bool gather_after_one_wait(LoopState \&state, unsigned \&eagains) {/; s/(  if \(ready == 0\)\n)/  if (ready > 0)\n    eagains = 0;\n\1/; s/if \(errno == EAGAIN\)/if (errno == EAGAIN \&\& ++eagains < 3)/; s/(  while \(!gather_after_one_wait\(state)\)\)/  unsigned eagains = 0;\n\1, eagains))/"
  "3 time-outs in a row fail|s/(  guint64 highest = 0;\n)/\1  unsigned time_outs = 0;\n/; s/  if \(ready == 0\)\n    return false;/  if (ready == 0 \&\& ++state.time_outs < 3)\n    return false;\n  if (ready == 0)\n    throw std::runtime_error(\"no frame in three waits\");\n  state.time_outs = 0;/"
  "highest kept in a static|s/(  LoopState state\([^\n]*\n)/\1  static guint64 carried = 0;\n  state.highest = carried;\n/; s/(  give_back_on_failure\.dismiss\(\);\n)/\1  carried = state.highest;\n/"
  "dead reported after the pass|s/(  for \(std::size_t i = 0; i < count; \+\+i\) \{\n    ZylStream \*stream = state\.streams\[i\];)/  std::size_t doomed = count;\n  const char *doomed_problem = nullptr;\n\1/; s/      if \(!held\)\n        throw dead_stream_failure\(i, problem\);/      if (!held) {\n        doomed = doomed == count ? i : doomed;\n        doomed_problem = problem;\n        continue;\n      }/; s/(  if \(state\.frames\.size\(\) < count\)\n)/  if (doomed_problem != nullptr)\n    throw dead_stream_failure(doomed, doomed_problem);\n\1/"
  "abs(code) taken for code 13|s/state\.error->code == no_buffer_ready/(state.error->code < 0 ? -state.error->code : state.error->code) == no_buffer_ready/"
  "low byte taken for code 13|s/state\.error->code == no_buffer_ready/(state.error->code \& 0xff) == no_buffer_ready/"
  "prune indexes the map by place|s/const auto entry = state\.frames\.find\(state\.streams\[j\]\);/const auto entry = std::next(state.frames.begin(), static_cast<std::ptrdiff_t>(j));/"
  "timestamps compared >> 10|s/if \(state\.highest > zyl_frame_get_timestamp\(entry->second\)\)/if ((state.highest >> 10) > (zyl_frame_get_timestamp(entry->second) >> 10))/"
  "a counter in the loop header|s/  while \(!gather_after_one_wait\(state\)\) \{\n  \}/  for (unsigned passes = 0; !gather_after_one_wait(state); ++passes) {\n    if (passes == 3600)\n      throw std::runtime_error(\"no frame in an hour\");\n  }/"
  "a one-give-back prune pass|s/(      state\.waits\.wait_for_frame\(j\);\n)/\1      break;\n/"
  "a leaked code-13 error|s/g_clear_error\(&state\.error\);(\s*continue;)/state.error = nullptr;\1/"
  "errno read after the give-backs|s/(      return false;\n)(    throw ErrnoException\(\"\"\);)/\1    give_back_all(state.frames);\n\2/"
  "ENOMEM retried|s/if \(errno == EAGAIN\)/if (errno == EAGAIN || errno == ENOMEM)/"
  "stale errno after a good wait|s/  if \(ready < 0\) \{\n    if \(errno == EAGAIN\)\n      return false;\n/  if (errno == EAGAIN)\n    return false;\n  if (ready < 0) {\n/"
)

build="$tree/build"
checker="$build/checker/quorlin_cycle_checker"
logs="$work/logs"
mkdir -p "$logs"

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

# The complete search on the remaining arguments, its log in file $1.
complete_search() {
  local log=$1
  shift
  { timeout 900 "$checker" --complete "$@" 2>"$log" >/dev/null; } 2>/dev/null || true
}
# The answers on the failing tape in log $1; "-" when the search closed.
failing_tape() {
  if [[ "$(cat "$1")" =~ broken\ after\ ([0-9]+)\ answers ]]; then
    echo "${BASH_REMATCH[1]}"
  elif ! grep -q 'scripted platform' "$1"; then
    echo "-"
  else
    echo "?"
  fi
}

joined() { local IFS=,; echo "$*" | sed 's/,/, /g'; }

status=0
row() { printf '%-31s %-6s %-6s %-7s %-20s %-18s %s\n' "$@"; }
row "" "" "" "" "bounded 1, 2, 3" "complete 1, 2, 2d," ""
row "fault" "unit" "state" "replay" "merged / unmerged" "3, 3d: tape" "by rank, unmerged"
for mutation in "${mutations[@]}"; do
  name=${mutation%%|*}
  edit=${mutation#*|}
  cp "$work/cycle.orig" "$cycle"
  perl -0pi -e "$edit" "$cycle"
  if cmp -s "$work/cycle.orig" "$cycle"; then
    printf '%-31s no longer applies to tool/synchronization_cycle.cpp\n' "$name"
    status=1
    continue
  fi
  if ! cmake --build "$build" -j "$QUORLIN_JOBS" \
    --target quorlin_cycle_checker quorlin_cycle_replay quorlin_core_tests >"$logs/build" 2>&1; then
    printf '%-31s does not build:\n' "$name"
    grep -m3 'error' "$logs/build" || true
    status=1
    continue
  fi
  rm -f "$logs"/*.log
  # The complete searches first, side by side in the background.
  configs=("1" "2" "2 --descending" "3" "3 --descending")
  for i in "${!configs[@]}"; do
    # shellcheck disable=SC2086 # the configuration is words
    complete_search "$logs/complete$i.log" --streams ${configs[$i]} &
  done
  unit="-" state="-" replay="-"
  # A cycle that waits for nothing waits for ever on the virtual camera: a
  # test that never ends fails by CTest's time-out in the suite.
  rc=0
  { timeout 120 "$build/tool/tests/quorlin_core_tests" --gtest_brief=1; } >"$logs/unit.log" 2>&1 || rc=$?
  [ "$rc" -ne 0 ] && unit="caught"
  [ "$rc" -eq 124 ] && unit="hangs"
  { bash "$tree/checker/cycle_state_check.sh" "$clangxx" "$build/compile_commands.json" "$build/tool/libquorlin_core.a"; } \
    >"$logs/state.log" 2>&1 ||
    state="caught"
  { "$build/fuzz/quorlin_cycle_replay" "$tree/fuzz/corpus" "$tree/fuzz/regressions"; } >"$logs/replay.log" 2>&1 ||
    replay="caught"
  merged=() unmerged=()
  for streams in 1 2 3; do
    merged+=("$(first_failing_bound "$streams" "$max_bound")")
    # Without merging the search grows some tenfold per answer: it looks no
    # further than the bound that found the fault with merging, or 6.
    limit=${merged[-1]}
    [[ "$limit" =~ ^[0-9]+$ ]] || limit=$((max_bound < 6 ? max_bound : 6))
    unmerged+=("$(first_failing_bound "$streams" "$limit" --no-merge)")
  done
  wait
  complete=()
  for i in "${!configs[@]}"; do
    complete+=("$(failing_tape "$logs/complete$i.log")")
  done
  # The argument behind merging by rank: without it, the same answers must
  # find the fault at no larger a bound (1, 2 and 3 streams ascending).
  by_rank=()
  for i in 0 1 3; do
    limit=${complete[i]}
    [[ "$limit" =~ ^[0-9]+$ ]] || limit=$((max_bound < 6 ? max_bound : 6))
    by_rank+=("$(first_failing_bound "${configs[i]%% *}" "$limit" --complete --no-merge)")
  done
  row "$name" "$unit" "$state" "$replay" "$(joined "${merged[@]}") / $(joined "${unmerged[@]}")" \
    "$(joined "${complete[@]}")" "$(joined "${by_rank[@]}")"
  # What the first check that caught it said.
  said=""
  for log in "$logs"/complete4.log "$logs"/complete3.log "$logs"/complete2.log "$logs"/complete1.log \
    "$logs"/complete0.log; do
    said=$(grep -m1 '^scripted platform:' "$log" || true)
    [ -n "$said" ] && break
  done
  [ -z "$said" ] && [ "$unit" != - ] && said="unit: $(grep -m1 -E '^\[  FAILED  \]' "$logs/unit.log" || true)"
  [ -z "$said" ] && [ "$state" = caught ] && said=$(grep -m1 'state check: ' "$logs/state.log" || true)
  [ -z "$said" ] && [ "$replay" = caught ] && said=$(grep -m1 '^scripted platform:' "$logs/replay.log" || true)
  [ -n "$said" ] && echo "    $said"
  # Caught by nothing that the suite runs is a failure of the suite.
  if [ "$unit$state$replay" = "---" ] && [ "${merged[*]}" = "- - -" ] && [ "${complete[*]}" = "- - - - -" ]; then
    status=1
  fi
  for k in 0 1 2; do
    i=$((k == 2 ? 3 : k))
    [ "${complete[i]}" = "-" ] && [ "${by_rank[k]}" != "-" ] && status=1
    [[ "${complete[i]}" =~ ^[0-9]+$ ]] && [ "${by_rank[k]}" = "-" ] && status=1
  done
  [[ " ${complete[*]} " =~ " ? " ]] && status=1
done
cp "$work/cycle.orig" "$cycle"
echo "bounded: smallest failing bound, 1 to $max_bound answers tried, then unmerged up to it (or 6);"
echo "complete: answers on the failing tape; by rank, unmerged: smallest failing bound up to that"
echo "tape's length (or 6), 1, 2 and 3 streams; '-': not caught"
exit "$status"
