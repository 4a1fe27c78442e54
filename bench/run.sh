#!/usr/bin/env bash
# The benchmark command: builds in release mode in build-bench, runs every
# benchmark, prints the results as Markdown (the figures of
# docs/performance.md) and draws the charts from them.
#
#   bench/run.sh           the full run (about four and a half minutes); charts in
#                          build-bench/charts/
#   bench/run.sh --docs    the same, then the charts go to docs/ and the
#                          results replace those in docs/performance.md
#   bench/run.sh --brief   every benchmark once and briefly, warnings as
#                          errors: proves they still build and run (CI); the
#                          figures mean nothing
#   bench/run.sh --peer    adds the exact-time peer (ROS 1 message_filters,
#                          installed from Debian's libmessage-filters-dev)
#                          beside the cycle; with --docs its figures go into
#                          docs/performance.md too. Never in CI.
#
# Lengths (full run): QUORLIN_BENCH_FLOOD_ROUNDS (15),
# QUORLIN_BENCH_FLOOD_SECONDS (1), QUORLIN_BENCH_CYCLE_REPETITIONS (5),
# QUORLIN_BENCH_SWEEP_RATES ("30 60 125 250 500 1000"),
# QUORLIN_BENCH_SWEEP_ROUNDS (5), QUORLIN_BENCH_SWEEP_SECONDS (1),
# QUORLIN_BENCH_LIVE_SETS (150), QUORLIN_BENCH_LIVE_ROUNDS (5),
# QUORLIN_BENCH_COUNT_SETS (100000; the short count takes a tenth),
# QUORLIN_BENCH_CALLGRIND_SETS (25000) and QUORLIN_BENCH_STRACE_SETS (10000;
# the short runs a fifth), QUORLIN_BENCH_PEER_SETS (1000000),
# QUORLIN_BENCH_PEER_ROUNDS (5).
#
# QUORLIN_BENCH_QUORLIN names another quorlin binary to measure in place of
# this tree's (for instance an older commit's, built on its own): the
# end-to-end figures are then that binary's, the in-process ones this tree's.
set -euo pipefail
source "$(dirname "$0")/../scripts/lib.sh"

brief=0 docs=0 peer=0
for arg in "$@"; do
  case $arg in
    --brief) brief=1 ;;
    --docs) docs=1 ;;
    --peer) peer=1 ;;
    *) echo "usage: bench/run.sh [--brief | --docs] [--peer]" >&2; exit 2 ;;
  esac
done
if [ $brief -eq 1 ] && [ $docs -eq 1 ]; then
  echo "bench: --brief figures mean nothing; they do not go into docs/" >&2
  exit 2
fi
if [ $docs -eq 1 ] && [ -n "${QUORLIN_BENCH_QUORLIN:-}" ]; then
  echo "bench: the page shows this tree's quorlin; unset QUORLIN_BENCH_QUORLIN for --docs" >&2
  exit 2
fi
flood_rounds=${QUORLIN_BENCH_FLOOD_ROUNDS:-15}
flood_seconds=${QUORLIN_BENCH_FLOOD_SECONDS:-1}
cycle_repetitions=${QUORLIN_BENCH_CYCLE_REPETITIONS:-5}
sweep_rates=${QUORLIN_BENCH_SWEEP_RATES:-30 60 125 250 500 1000}
sweep_rounds=${QUORLIN_BENCH_SWEEP_ROUNDS:-5}
sweep_seconds=${QUORLIN_BENCH_SWEEP_SECONDS:-1}
live_sets=${QUORLIN_BENCH_LIVE_SETS:-150}
live_rounds=${QUORLIN_BENCH_LIVE_ROUNDS:-5}
live_warm_up=10
count_sets=${QUORLIN_BENCH_COUNT_SETS:-100000}
callgrind_sets=${QUORLIN_BENCH_CALLGRIND_SETS:-25000}
strace_sets=${QUORLIN_BENCH_STRACE_SETS:-10000}
peer_sets=${QUORLIN_BENCH_PEER_SETS:-1000000}
peer_rounds=${QUORLIN_BENCH_PEER_ROUNDS:-5}
cycle_time=0.2
werror=OFF
if [ $brief -eq 1 ]; then
  flood_rounds=2 flood_seconds=0.1 cycle_repetitions=1 cycle_time=0.001 sweep_rates="30 1000" sweep_rounds=1
  sweep_seconds=0.3 live_sets=3 live_rounds=2 live_warm_up=2 count_sets=5000 callgrind_sets=2000 strace_sets=2000
  peer_sets=10000 peer_rounds=1 werror=ON
fi
# The flood ratio to the required-call loop that the program is held to.
flood_goal=0.85

need_build_packages
need_packages libbenchmark-dev valgrind gnuplot-nox strace
build_peer=OFF
if [ $peer -eq 1 ]; then
  need_packages libmessage-filters-dev
  build_peer=ON
fi
dir=$QUORLIN_ROOT/build-bench
build_tree "$dir" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DQUORLIN_BUILD_BENCHMARKS=ON \
  -DQUORLIN_BENCH_PEER=$build_peer -DQUORLIN_WERROR=$werror >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
bin=$dir/bench
quorlin=${QUORLIN_BENCH_QUORLIN:-$dir/tool/quorlin}
limit=$bin/limit_loop
charts=$dir/charts
[ $docs -eq 1 ] && charts=$QUORLIN_ROOT/docs
[ $brief -eq 1 ] && charts=$work/charts
mkdir -p "$charts"

load_at_start=$(cut -d' ' -f1-3 /proc/loadavg)
started=$(date -u '+%H:%M UTC, %-d %B %Y')
printf 'mode flood\n' >"$work/flood.scenario"
programs=(quorlin required floor)
# The command line of a program by its name in the figures.
command_of() {
  case $1 in
    quorlin) echo "$quorlin" ;;
    *) echo "$limit $1" ;;
  esac
}

# --- The figures that are the same on every machine: counted, not timed.
# Each is counted over two run lengths; a figure a set is the difference of
# the two counts over the difference of the lengths, so start-up and the stop
# cancel out.

# Heap allocations, library calls, polls and writes a set, exact, from the
# count probe over a window of sets after a warm-up.
echo "counting allocations and library calls a set in flood mode, over $((count_sets / 10)) and $count_sets sets" >&2
"$bin/e2e_runner" counts 1000 $((count_sets / 10)) "$quorlin" "$limit" "$bin/libcount_probe.so" >"$work/counts_short.txt"
"$bin/e2e_runner" counts 1000 "$count_sets" "$quorlin" "$limit" "$bin/libcount_probe.so" >"$work/counts.txt"

# Instructions a set in flood mode, user space only: in all (main's inclusive
# cost), inside the virtual camera (the inclusive cost of the zyl_ operations
# called from the program's own code), and the program's own, the rest. The
# program stops at the first write after the sets, on the closed pipe.
callgrind_counts() {
  local name=$1 sets=$2
  local profile=$work/$name.$sets.callgrind
  # shellcheck disable=SC2046 # the command line is words
  ZYL_VCAM_SCENARIO=$work/flood.scenario valgrind --tool=callgrind --callgrind-out-file="$profile" \
    $(command_of "$name") 2>"$profile.err" | head -n "$sets" >/dev/null || true
  callgrind_annotate --inclusive=yes --threshold=100 "$profile" 2>/dev/null | awk '
    function count(text) { gsub(",", "", text); return text + 0 }
    /libzylstream/ && /:zyl_(stream_get_fd|stream_get_buffer|buffer_get_frame|frame_get_timestamp|stream_buffer_unref) / { camera += count($1) }
    /[?:]main \[/ && !/libzylstream/ { main = count($1) }
    END { if (main == 0) exit 1; print main, camera }' ||
    { cat "$profile.err" >&2; echo "bench: no cost for main in the callgrind profile of $name" >&2; exit 1; }
}
echo "counting instructions a set under callgrind, over $((callgrind_sets / 5)) and $callgrind_sets sets a program" >&2
for name in "${programs[@]}"; do
  read -r main_short camera_short < <(callgrind_counts "$name" $((callgrind_sets / 5)))
  read -r main_long camera_long < <(callgrind_counts "$name" "$callgrind_sets")
  awk -v m1="$main_short" -v m2="$main_long" -v c1="$camera_short" -v c2="$camera_long" -v n=$((callgrind_sets * 4 / 5)) \
    'BEGIN { printf "%.0f %.0f %.0f\n", (m2 - m1) / n, (c2 - c1) / n, (m2 - m1 - c2 + c1) / n }' >"$work/$name.instructions"
done

# System calls a set, by name, every thread of the process, from strace.
strace_counts() {
  local name=$1 sets=$2
  # shellcheck disable=SC2046 # the command line is words
  ZYL_VCAM_SCENARIO=$work/flood.scenario strace -f -c -o "$work/$name.$sets.strace" $(command_of "$name") |
    head -n "$sets" >/dev/null || true
  awk '$NF != "total" && $4 ~ /^[0-9]+$/ { print $NF, $4 }' "$work/$name.$sets.strace" | sort
}
echo "counting system calls a set under strace, over $((strace_sets / 5)) and $strace_sets sets a program" >&2
for name in "${programs[@]}"; do
  join -a 2 -e 0 -o 0,1.2,2.2 <(strace_counts "$name" $((strace_sets / 5))) <(strace_counts "$name" "$strace_sets") |
    awk -v n=$((strace_sets * 4 / 5)) '{ per = ($3 - $2) / n; if (per >= 0.005) printf "%s%s %.2f", (shown++ ? ", " : ""), $1, per }
      END { if (!shown) printf "none"; printf "\n" }' >"$work/$name.syscalls"
done

# --- The timed figures.
echo "running the cycle benchmark, $cycle_repetitions repetitions" >&2
"$bin/cycle_benchmark" --benchmark_min_time=$cycle_time --benchmark_repetitions="$cycle_repetitions" \
  --benchmark_format=csv >"$work/cycle.csv" 2>"$work/cycle.err" || { cat "$work/cycle.err" >&2; exit 1; }
echo "running the flood benchmark: $flood_rounds rounds of three runs of ${flood_seconds} s" >&2
"$bin/e2e_runner" flood "$flood_seconds" "$flood_rounds" "$quorlin" "$limit" >"$work/flood.txt"
echo "sweeping the live rate ($sweep_rates fps): $sweep_rounds rounds of ${sweep_seconds} s each" >&2
# shellcheck disable=SC2086 # the rates are words
"$bin/e2e_runner" sweep "$sweep_seconds" "$sweep_rounds" "$quorlin" "$limit" $sweep_rates >"$work/sweep.txt"
echo "running live mode at 30 fps: $live_rounds rounds of $live_sets sets each" >&2
"$bin/e2e_runner" live "$live_warm_up" "$live_sets" "$live_rounds" "$quorlin" "$limit" "$bin/liblive_probe.so" \
  >"$work/live.txt"
load_at_end=$(cut -d' ' -f1-3 /proc/loadavg)

key() { sed -n "s/^$1=//p" "$2"; }
# "median (min to max)" of a key written by e2e_runner.
spread() { printf '%s (%s to %s)' "$(key "$1_median" "$2")" "$(key "$1_min" "$2")" "$(key "$1_max" "$2")"; }
yes_no() { awk -v a="$1" -v op="$2" -v b="$3" 'BEGIN { r = (op == "<=" ? a <= b : op == "==" ? a == b : a >= b); print (r ? "yes" : "no") }'; }
# A count a set as the runner printed it, without trailing zeros.
per_set() { awk -v v="$(key "$1" "$2")" 'BEGIN { printf "%g", v }'; }

# Cycle rows: streams, passes, then median, min and max of the time per
# cycle, of poll's time, of the own time per stream, and the most
# allocations any repetition counted per cycle. Allocation rows: streams,
# passes, cycles, allocations per cycle.
awk -F, -v cycles="$work/cycle.rows" -v allocations="$work/allocation.rows" '
  NR == 1 { for (i = 1; i <= NF; ++i) { gsub("\"", "", $i); column[$i] = i }; next }
  {
    gsub("\"", "", $1)
    if ($1 ~ /_(mean|median|stddev|cv)$/) next
    if ($column["error_occurred"] == "true") { print "bench: " $1 " failed: " $column["error_message"] > "/dev/stderr"; failed = 1; next }
    split($1, part, "[/:]")
    if (part[1] == "allocations") { print part[3], part[5], part[7], $column["allocs"] > allocations; next }
    id = part[3] " " part[5]
    if (!(id in seen)) { seen[id] = 1; order[++ids] = id }
    n[id]++
    time[id, n[id]] = $column["real_time"]; poll[id, n[id]] = $column["poll_ns"]
    own[id, n[id]] = $column["own_ns_per_stream"]
    if ($column["allocs"] + 0 > allocs[id] + 0) allocs[id] = $column["allocs"]; else allocs[id] += 0
  }
  function sort_values(values, count,    i, j, t) {
    for (i = 2; i <= count; ++i)
      for (j = i; j > 1 && values[j - 1] > values[j]; --j) { t = values[j]; values[j] = values[j - 1]; values[j - 1] = t }
  }
  function stats(table, id, count,    v, i) {
    for (i = 1; i <= count; ++i) v[i] = table[id, i]
    sort_values(v, count)
    return sprintf("%g %g %g", (count % 2 ? v[(count + 1) / 2] : (v[count / 2] + v[count / 2 + 1]) / 2), v[1], v[count])
  }
  END {
    for (k = 1; k <= ids; ++k) {
      id = order[k]
      print id, stats(time, id, n[id]), stats(poll, id, n[id]), stats(own, id, n[id]), allocs[id] > cycles
    }
    exit failed
  }' "$work/cycle.csv"

# Allocations a set hold still when both run lengths give the same count, in
# flood mode end to end and for every stream count and prune pass in process.
allocations_constant=$(awk -v short="$(key counts_quorlin_allocations "$work/counts_short.txt")" \
  -v long="$(key counts_quorlin_allocations "$work/counts.txt")" '
  { count[$1 " " $2, $3] = $4; ids[$1 " " $2] = 1; lengths[$3] = 1 }
  END {
    same = short == long
    for (id in ids) {
      first = ""
      for (l in lengths) { if (first == "") first = count[id, l]; else if (count[id, l] != first) same = 0 }
    }
    print (same ? "yes" : "no")
  }' "$work/allocation.rows")

flood_ratio=$(key flood_ratio_required_median "$work/flood.txt")

{
  echo "## The same on every machine"
  echo
  echo "Counted, not timed: the same on every run of the same build, whatever the machine's speed or load. Flood mode on the virtual camera, each count over two run lengths; a figure a set is the difference of the two counts over the difference of the lengths, so start-up and the stop cancel out."
  echo
  echo "| A set | quorlin | required calls | floor |"
  echo "|---|---|---|---|"
  for measure in "0:instructions in all" "1:instructions inside the virtual camera" "2:instructions of the program's own"; do
    echo "| ${measure#*:} (callgrind) | $(for name in "${programs[@]}"; do awk -v f="${measure%%:*}" '{ printf "%s | ", $(f + 1) }' "$work/$name.instructions"; done)"
  done | sed 's/ | $/ |/'
  echo "| system calls (strace -f) | $(cat "$work/quorlin.syscalls") | $(cat "$work/required.syscalls") | $(cat "$work/floor.syscalls") |"
  echo "| library calls, all | $(per_set counts_quorlin_library_calls "$work/counts.txt") | $(per_set counts_required_library_calls "$work/counts.txt") | $(per_set counts_floor_library_calls "$work/counts.txt") |"
  for operation in zyl_stream_get_fd zyl_stream_get_buffer zyl_buffer_get_frame zyl_frame_get_timestamp zyl_stream_buffer_unref; do
    echo "| \`$operation\` | $(per_set "counts_quorlin_$operation" "$work/counts.txt") | $(per_set "counts_required_$operation" "$work/counts.txt") | $(per_set "counts_floor_$operation" "$work/counts.txt") |"
  done
  echo "| heap allocations, main thread, over $(key counts_sets "$work/counts_short.txt") sets | $(per_set counts_quorlin_allocations "$work/counts_short.txt") | $(per_set counts_required_allocations "$work/counts_short.txt") | $(per_set counts_floor_allocations "$work/counts_short.txt") |"
  echo "| the same over $(key counts_sets "$work/counts.txt") sets | $(per_set counts_quorlin_allocations "$work/counts.txt") | $(per_set counts_required_allocations "$work/counts.txt") | $(per_set counts_floor_allocations "$work/counts.txt") |"
  echo
  echo "Heap allocations a cycle in process (the cycle and the give-back of its set on the instant platform, every stream but the last lagging by the prune passes):"
  echo
  echo "| Streams | prune passes | over $(awk 'NR == 1 { print $3 }' "$work/allocation.rows") cycles | over $(awk '{ l = $3 } END { print l }' "$work/allocation.rows") cycles |"
  echo "|---|---|---|---|"
  awk '{ id = $1 " " $2; if (!(id in seen)) { seen[id] = 1; order[++n] = id }; count[id] = count[id] (count[id] == "" ? "" : " | ") $4 }
    END { for (i = 1; i <= n; ++i) { split(order[i], p, " "); printf "| %s | %s | %s |\n", p[1], p[2], count[order[i]] } }' "$work/allocation.rows"
  echo
  echo "| Goal | met |"
  echo "|---|---|"
  echo "| a constant number of heap allocations a set: the same over both run lengths, end to end and in every row | $allocations_constant |"
  echo
  echo "## The machine"
  echo
  echo "| | |"
  echo "|---|---|"
  echo "| processor | $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1) |"
  echo "| cores seen | $(nproc) |"
  echo "| memory | $(awk '/^MemTotal/ { printf "%.0f GiB", $2 / 1048576 }' /proc/meminfo) |"
  echo "| system | $(uname -sr), $( (. /etc/os-release && echo "$PRETTY_NAME") 2>/dev/null || echo unknown) |"
  echo "| compiler | $(c++ --version | head -n 1), CMake Release (-O3) |"
  echo "| load average (1, 5, 15 min) | $load_at_start at the start, $load_at_end at the end |"
  echo "| run | $started$([ $brief -eq 1 ] && echo ', --brief: the figures mean nothing') |"
  echo
  echo "## Flood: quorlin against the limit loop"
  echo
  echo "Sets per second, each program for ${flood_seconds} s a round after 0.3 s of warm-up, $(key flood_rounds "$work/flood.txt") rounds in alternating order; the ratios are taken round by round."
  echo
  echo "| Program | sets per second, median (lowest to highest) |"
  echo "|---|---|"
  echo "| quorlin | $(spread flood_quorlin_sets_per_s "$work/flood.txt") |"
  echo "| limit loop, required calls | $(spread flood_required_sets_per_s "$work/flood.txt") |"
  echo "| limit loop, floor | $(spread flood_floor_sets_per_s "$work/flood.txt") |"
  echo
  echo "| Ratio | median (lowest to highest) | goal | met |"
  echo "|---|---|---|---|"
  echo "| quorlin / required calls | $(spread flood_ratio_required "$work/flood.txt") | at least $flood_goal | $(yes_no "$flood_ratio" ">=" "$flood_goal") |"
  echo "| quorlin / floor | $(spread flood_ratio_floor "$work/flood.txt") | | |"
  echo
  echo "quorlin / required calls, round by round: $(sed -n 's/^flood_round_[0-9]*=[a-z]* //p' "$work/flood.txt" | awk '{ printf "%s%.3f", (NR > 1 ? ", " : ""), $4 }')."
  echo
  echo "![quorlin's sets per second over the limit loop's, round by round](flood-rounds.svg)"
  echo
  echo "## The cycle in process"
  echo
  echo "One cycle and the give-back of its set against the instant platform, $cycle_repetitions repetitions; poll's time is measured around each call, and the cycle's own time is the rest."
  echo
  echo "| Streams | prune passes | per cycle, µs | poll, µs | own per stream, ns | heap allocations per cycle |"
  echo "|---|---|---|---|---|---|"
  awk '{ printf "| %d | %d | %.2f (%.2f to %.2f) | %.2f (%.2f to %.2f) | %.1f (%.1f to %.1f) | %g |\n", $1, $2, $3 / 1000, $4 / 1000, $5 / 1000, $6 / 1000, $7 / 1000, $8 / 1000, $9, $10, $11, $12 }' "$work/cycle.rows"
  echo
  echo "![the cycle's own cost and poll's per stream against the number of streams](cycle-scaling.svg)"
  echo
  echo "## Live"
  echo
  echo "The camera at each rate, each program ${sweep_seconds} s a round after 0.3 s of warm-up, $(key sweep_rounds "$work/sweep.txt") rounds in alternating order: the lines printed, the instants missing between the first line and the last, the frames the camera dropped, and the rounds with none of either."
  echo
  echo "| Rate, fps | quorlin: sets, missed, dropped, clean rounds | required calls: sets, missed, dropped, clean rounds |"
  echo "|---|---|---|"
  for rate in $sweep_rates; do
    echo "| $rate | $(key "sweep_${rate}_quorlin" "$work/sweep.txt" | tr ' ' '\n' | paste -sd, | sed 's/,/, /g') | $(key "sweep_${rate}_required" "$work/sweep.txt" | tr ' ' '\n' | paste -sd, | sed 's/,/, /g') |"
  done
  echo
  echo "At 30 fps, each program for the same $(key live_sets "$work/live.txt") sets after $live_warm_up, $(key live_rounds "$work/live.txt") rounds in alternating order (median, lowest to highest):"
  echo
  echo "| A set | quorlin | required calls | floor |"
  echo "|---|---|---|---|"
  for measure in "main_cpu_us:CPU, main thread, µs" "polls:poll calls" \
    "p50_us:last frame ready to give-back, p50, µs" "p99_us:the same, p99, µs"; do
    echo "| ${measure#*:} | $(spread "live_quorlin_${measure%%:*}" "$work/live.txt") | $(spread "live_required_${measure%%:*}" "$work/live.txt") | $(spread "live_floor_${measure%%:*}" "$work/live.txt") |"
  done
  echo "| main-thread CPU, quorlin / this program, round by round | - | $(spread live_cpu_ratio_required "$work/live.txt") | $(spread live_cpu_ratio_floor "$work/live.txt") |"
} >"$work/results.md"
cat "$work/results.md"

# The peer beside the cycle, only when asked: alternating round by round, the
# time a set of each case, then the instructions a set under callgrind over
# two lengths.
if [ $peer -eq 1 ]; then
  cases=(peer-aligned cycle-aligned peer-lagging cycle-lagging peer-messages)
  echo "running the peer and the cycle: $peer_rounds rounds of $peer_sets sets a case" >&2
  for ((round = 0; round < peer_rounds; ++round)); do
    order=("${cases[@]}")
    [ $((round % 2)) -eq 1 ] && order=(peer-messages cycle-lagging peer-lagging cycle-aligned peer-aligned)
    for name in "${order[@]}"; do
      echo "$name $("$bin/peer_benchmark" "$name" "$peer_sets")" >>"$work/peer.times"
    done
  done
  peer_instructions() {
    local name=$1 sets=$2 function=cycle_sets
    case $name in peer-messages) function=message_sets ;; peer-*) function=peer_sets ;; esac
    valgrind --tool=callgrind --callgrind-out-file="$work/$name.$sets.callgrind" --toggle-collect="*$function*" \
      "$bin/peer_benchmark" "$name" "$sets" --count >/dev/null 2>"$work/$name.callgrind.err" ||
      { cat "$work/$name.callgrind.err" >&2; exit 1; }
    sed -n 's/^summary: //p' "$work/$name.$sets.callgrind"
  }
  echo "counting the peer's and the cycle's instructions under callgrind" >&2
  for name in "${cases[@]}"; do
    short=$(peer_instructions "$name" 2000)
    long=$(peer_instructions "$name" 10000)
    echo "$name $(((long - short) / 8000))" >>"$work/peer.instructions"
  done
  peer_row() {
    awk -v name="$1" '$1 == name { v[++n] = $2 }
      END { for (i = 2; i <= n; ++i) for (j = i; j > 1 && v[j - 1] > v[j]; --j) { t = v[j]; v[j] = v[j - 1]; v[j - 1] = t }
            printf "%.0f (%.0f to %.0f)", (n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2), v[1], v[n] }' "$work/peer.times"
    printf ' | %s' "$(awk -v name="$1" '$1 == name { print $2 }' "$work/peer.instructions")"
  }
  {
    echo "## The peer: an exact-time synchroniser"
    echo
    echo "ROS 1 message_filters $(dpkg-query -W -f='${Version}' libmessage-filters-dev) (Debian's \`libmessage-filters-dev\`), its ExactTime policy over three pass-through inputs (queue of 10), no transport, one thread, beside quorlin's cycle and the give-back of its set on the instant platform, poll's time apart. Aligned: the three get one timestamp a set. One lagging: the first input or stream first gets a frame one step older, which the peer drops when the newer set completes and the cycle gives back in its prune pass. Time: $peer_rounds rounds of $peer_sets sets a case, alternating, on the machine above; instructions: callgrind, user space, the difference of 2000 and 10000 sets."
    echo
    echo "| A set | ns, median (lowest to highest) | instructions |"
    echo "|---|---|---|"
    echo "| peer, aligned | $(peer_row peer-aligned) |"
    echo "| quorlin's cycle, aligned | $(peer_row cycle-aligned) |"
    echo "| peer, one lagging | $(peer_row peer-lagging) |"
    echo "| quorlin's cycle, one lagging | $(peer_row cycle-lagging) |"
    echo "| making the peer's three messages alone (part of each peer row) | $(peer_row peer-messages) |"
  } >"$work/peer.md"
  cat "$work/peer.md"
fi

# The charts, from this run's figures. The keys sit below the plots, off the grid.
awk '$2 == 0 { printf "%d %g %g %g %g\n", $1, $9, $10, $11, ($6 - 0) / $1 }' "$work/cycle.rows" | sort -n >"$work/cycle.dat"
sed -n 's/^flood_round_\([0-9]*\)=[a-z]* /\1 /p' "$work/flood.txt" | awk '{ print $1, $5, $6 }' >"$work/flood.dat"
gnuplot <<EOF
set terminal svg size 720,460 dynamic font "sans,12" background rgb "white"
set output "$charts/cycle-scaling.svg"
set title "The cycle's cost per stream (instant platform, no prune pass)"
set xlabel "streams"
set ylabel "ns per stream (log scale)"
set logscale x 2
set logscale y 10
set xrange [0.8:2600]
set autoscale y
set grid
set key below horizontal
plot "$work/cycle.dat" using 1:2:3:4 with yerrorlines lw 2 title "own (poll excluded): median, lowest to highest", \
     "$work/cycle.dat" using 1:5 with linespoints lw 2 title "poll (median)"
set output "$charts/flood-rounds.svg"
set title "Flood: quorlin's sets per second over the limit loop's, round by round"
unset logscale x
unset logscale y
set xlabel "round"
set ylabel "ratio"
set xrange [0.5:$(wc -l <"$work/flood.dat").5]
set autoscale y
set xtics 1
set key below horizontal
plot "$work/flood.dat" using 1:2 with linespoints lw 2 pt 7 lc rgb "#1f77b4" title "quorlin / required calls", \
     $flood_ratio with lines lw 2 lc rgb "#1f77b4" title "its median ($flood_ratio)", \
     $flood_goal with lines dt 2 lw 2 lc rgb "black" title "goal ($flood_goal)", \
     "$work/flood.dat" using 1:3 with linespoints lw 2 pt 5 lc rgb "#d62728" title "quorlin / floor"
EOF
echo "charts: $charts/cycle-scaling.svg $charts/flood-rounds.svg" >&2

# The page keeps this run's output between its markers: the main run's, and
# the peer's when it ran.
replace_section() {
  local page=$1 name=$2 results=$3
  awk -v results="$results" -v begins="<!-- $name output begins -->" -v ends="<!-- $name output ends -->" '
    $0 == begins { print; while ((getline line < results) > 0) print line; skipping = 1; next }
    $0 == ends { skipping = 0; found = 1 }
    !skipping { print }
    END { exit !found }' "$page" >"$work/page.md" || { echo "bench: $page has no markers for $name" >&2; exit 1; }
  cp "$work/page.md" "$page"
}
if [ $docs -eq 1 ]; then
  page=$QUORLIN_ROOT/docs/performance.md
  replace_section "$page" bench/run.sh "$work/results.md"
  [ $peer -eq 1 ] && replace_section "$page" "bench/run.sh --peer" "$work/peer.md"
  echo "updated $page" >&2
fi
