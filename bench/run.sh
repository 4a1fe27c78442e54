#!/usr/bin/env bash
# The benchmark command: builds in release mode in build-bench, measures
# quorlin against the reference loop on the virtual camera in flood mode and
# prints the results as Markdown (the figures of docs/performance.md).
#
#   bench/run.sh                the full run; the chart goes to build-bench/
#   bench/run.sh --peer         adds the exact-time peer beside the cycle
#                               (ROS 1 libraries from Debian; never in CI)
#   bench/run.sh --docs --peer  the same, written into docs/performance.md and
#                               docs/flood-rounds.svg
#   bench/run.sh --brief        everything once and briefly, warnings as errors
#                               (CI): it still builds and runs; figures mean nothing
#
# QUORLIN_BENCH_FLOOD_ROUNDS (15) and QUORLIN_BENCH_FLOOD_SECONDS (1) set the
# timed rounds of the programs in flood_programs below. QUORLIN_BENCH_QUORLIN
# names another quorlin binary to measure (an older commit's, say);
# QUORLIN_BENCH_PRELOAD a library preloaded into quorlin alone in every
# measurement, so that the differences to a run without it are its cost.
set -euo pipefail
source "$(dirname "$0")/../scripts/lib.sh"

brief=0 docs=0 peer=0
for arg in "$@"; do
  case $arg in
    --brief) brief=1 ;;
    --docs) docs=1 ;;
    --peer) peer=1 ;;
    *) echo "usage: bench/run.sh [--brief | --docs --peer | --peer]" >&2; exit 2 ;;
  esac
done
if [ $docs -eq 1 ] && { [ $brief -eq 1 ] || [ $peer -eq 0 ] || [ -n "${QUORLIN_BENCH_QUORLIN:-}${QUORLIN_BENCH_PRELOAD:-}" ]; }; then
  echo "bench: the page shows this tree's quorlin, alone, with the peer: --docs takes --peer and nothing else" >&2
  exit 2
fi
flood_rounds=${QUORLIN_BENCH_FLOOD_ROUNDS:-15}
flood_seconds=${QUORLIN_BENCH_FLOOD_SECONDS:-1}
# The counted runs: every figure a set is the difference of two runs' counts
# over the difference of their sets, so that start-up and the stop cancel out;
# allocations are counted from the base to two lengths.
base_sets=5000 mid_sets=25000 long_sets=100000 strace_base_sets=2000 strace_sets=10000
werror=OFF
if [ $brief -eq 1 ]; then
  flood_rounds=2 flood_seconds=0.1 base_sets=100 mid_sets=300 long_sets=1000 strace_base_sets=100 strace_sets=300
  werror=ON
fi
# The flood ratio to the required-call loop that the program is held to.
flood_goal=0.85
recorded_goal=0.75

need_build_packages
need_packages valgrind gnuplot-nox strace
[ $peer -eq 1 ] && need_packages libmessage-filters-dev
dir=$QUORLIN_ROOT/build-bench
build_tree "$dir" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DQUORLIN_BUILD_BENCHMARKS=ON \
  -DQUORLIN_BENCH_PEER="$([ $peer -eq 1 ] && echo ON || echo OFF)" -DQUORLIN_WERROR=$werror >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf 'mode flood\n' >"$work/flood.scenario"
bin=$dir/bench
quorlin=${QUORLIN_BENCH_QUORLIN:-$dir/tool/quorlin}
preload=${QUORLIN_BENCH_PRELOAD:-}
# The recorder in front of quorlin for the "recorded" program: this tree's,
# or another build's (to compare two recorders by the same commands).
recorder=${QUORLIN_BENCH_RECORDER:-$dir/record/libquorlin-record.so}
chart=$dir/flood-rounds.svg
[ $docs -eq 1 ] && chart=$QUORLIN_ROOT/docs/flood-rounds.svg
[ $brief -eq 1 ] && chart=$work/flood-rounds.svg
programs=(quorlin recorded required floor)
load_at_start=$(cut -d' ' -f1-3 /proc/loadavg)
started=$(date -u '+%H:%M UTC, %-d %B %Y')

# The command line of a program by its name in the figures.
program_of() {
  case $1 in quorlin | recorded) echo "$quorlin" ;; *) echo "$bin/reference_loop $1" ;; esac
}

# Sums of a callgrind file written with --compress-strings=no --compress-pos=no:
# instructions (all; inside the virtual camera, the inclusive cost of its five
# cycle operations called from outside it), the calls of each operation from
# outside the camera, the calls of malloc, calloc and realloc (so operator
# new's and g_malloc's too) from outside the allocator, and the program's own
# writes.
operations=(zyl_stream_get_fd zyl_stream_get_buffer zyl_buffer_get_frame zyl_frame_get_timestamp zyl_stream_buffer_unref)
callgrind_sums() {
  awk -v operations="${operations[*]}" '
    BEGIN { n = split(operations, list, " "); for (i = 1; i <= n; ++i) counted[list[i]] = 0 }
    /^ob=/ { ob = substr($0, 4) }
    /^fn=/ { fn = substr($0, 4) }
    /^cob=/ { cob = substr($0, 5) }
    /^cfn=/ { cfn = substr($0, 5) }
    /^calls=/ {
      split($0, word, "[= ]"); calls = word[2]; getline
      if (cfn in counted && (cob == "" ? ob : cob) ~ /libzylstream/ && ob !~ /libzylstream/) { counted[cfn] += calls; camera += $2 }
      if (cfn ~ /^(malloc|calloc|realloc)$/ && fn !~ /^(malloc|calloc|realloc|free)$/) allocations += calls
      if (cfn == "write" && ob !~ /\.so[.0-9]*$/) writes += calls
      cob = ""
    }
    /^summary:/ { all = $2 }
    END { printf "%d %d", all, camera; for (i = 1; i <= n; ++i) printf " %d", counted[list[i]]; printf " %d %d\n", allocations, writes }
  ' "$1"
}
callgrind=(valgrind --tool=callgrind --compress-strings=no --compress-pos=no)

# The counts of callgrind_sums for a run in flood mode until the program
# writes to the closed pipe after $2 sets; the scenario holds nothing else,
# as a rule of one would cost the camera instructions in every call.
callgrind_counts() {
  local name=$1 sets=$2 preloaded=()
  # valgrind passes LD_PRELOAD on to the program it runs.
  [ "$name" = quorlin ] && [ -n "$preload" ] && preloaded=(env LD_PRELOAD="$preload")
  [ "$name" = recorded ] && preloaded=(env LD_PRELOAD="$recorder" QUORLIN_RECORD="$work/$name.$sets.recording")
  # shellcheck disable=SC2046 # the command line is words
  ZYL_VCAM_SCENARIO=$work/flood.scenario "${preloaded[@]}" "${callgrind[@]}" \
    --callgrind-out-file="$work/$name.$sets.callgrind" $(program_of "$name") \
    2>"$work/$name.$sets.err" | head -n "$sets" >/dev/null || true
  callgrind_sums "$work/$name.$sets.callgrind" >"$work/$name.$sets.counts"
  [ "$(cut -d' ' -f9 "$work/$name.$sets.counts")" -ge "$sets" ] ||
    { cat "$work/$name.$sets.err" >&2; echo "bench: $name wrote fewer than $sets sets under callgrind" >&2; exit 1; }
}
# System calls by name, every thread, of a run of exactly $2 sets: the
# give-back of the set's last frame raises SIGINT, after which every program
# finishes the set and stops.
strace_counts() {
  local name=$1 sets=$2 preloaded=()
  [ "$name" = quorlin ] && [ -n "$preload" ] && preloaded=(-E LD_PRELOAD="$preload")
  [ "$name" = recorded ] && preloaded=(-E LD_PRELOAD="$recorder" -E QUORLIN_RECORD="$work/$name.$sets.recording")
  printf 'mode flood\nsigint buffer_unref %d\n' $((sets * 3)) >"$work/$name.$sets.scenario"
  local lines
  # shellcheck disable=SC2046 # the command line is words
  lines=$(ZYL_VCAM_SCENARIO=$work/$name.$sets.scenario strace -f -c "${preloaded[@]}" -o "$work/$name.$sets.strace" \
    $(program_of "$name") 2>"$work/$name.$sets.err" | wc -l)
  [ "$lines" -eq "$sets" ] || { cat "$work/$name.$sets.err" >&2; echo "bench: $name printed $lines sets of $sets" >&2; exit 1; }
  awk '$NF != "total" && $4 ~ /^[0-9]+$/ { print $NF, $4 }' "$work/$name.$sets.strace" | sort
}

echo "counting: $base_sets, $mid_sets and $long_sets sets a program under callgrind, $strace_base_sets and $strace_sets under strace" >&2
for name in "${programs[@]}"; do
  for sets in $base_sets $mid_sets $long_sets; do callgrind_counts "$name" "$sets"; done
  # A set, over the writes between two runs: all, camera, own, the calls of
  # each operation, all of them; and the allocations to either length.
  paste -d' ' "$work/$name.$base_sets.counts" "$work/$name.$mid_sets.counts" | awk '
    { half = NF / 2; n = $NF - $half; for (i = 1; i <= half; ++i) per[i] = ($(i + half) - $i) / n
      printf "%.0f %.0f %.0f", per[1], per[2], per[1] - per[2]
      for (i = 3; i <= 7; ++i) { printf " %g", per[i]; calls += per[i] }
      printf " %g\n", calls }' >"$work/$name.per_set"
  for sets in $mid_sets $long_sets; do
    paste -d' ' "$work/$name.$base_sets.counts" "$work/$name.$sets.counts" | awk '{ printf "%g\n", ($(NF - 1) - $(NF / 2 - 1)) / ($NF - $(NF / 2)) }'
  done | paste -sd' ' >"$work/$name.allocations"
  join -a 2 -e 0 -o 0,1.2,2.2 <(strace_counts "$name" $strace_base_sets) <(strace_counts "$name" $strace_sets) |
    awk -v n=$((strace_sets - strace_base_sets)) '{ per = ($3 - $2) / n; if (per >= 0.005) printf "%s%s %.2f", (shown++ ? ", " : ""), $1, per }
      END { if (!shown) printf "none"; printf "\n" }' >"$work/$name.syscalls"
done

# The timed programs, "NAME [VAR=VALUE...] COMMAND [ARGUMENT...]" each (see
# bench/flood_rounds.cpp): programs named side by side are neighbours in
# every round, and each is divided by every later one, round by round.
# The recorded run first, beside the plain one it is divided by; each round
# writes a recording part of its own (recorded.recording, .2, ...).
flood_programs=("recorded LD_PRELOAD=$recorder QUORLIN_RECORD=$work/recorded.recording $quorlin"
  "quorlin${preload:+ LD_PRELOAD=$preload} $quorlin" "required $bin/reference_loop required"
  "floor $bin/reference_loop floor")
echo "running the flood rounds: $flood_rounds rounds of ${#flood_programs[@]} runs of $flood_seconds s" >&2
"$bin/flood_rounds" "$work/flood.scenario" "$flood_seconds" "$flood_rounds" "${flood_programs[@]}" >"$work/flood.txt"
load_at_end=$(cut -d' ' -f1-3 /proc/loadavg)

# "median (lowest to highest)" of a figure flood_rounds printed.
spread() { awk -v name="$1" '$1 == "spread" && $2 == name { printf "%s (%s to %s)", $3, $4, $5 }' "$work/flood.txt"; }
median() { awk -v name="$1" '$1 == "spread" && $2 == name { print $3 }' "$work/flood.txt"; }
# A figure of flood_rounds round by round: "round value" lines.
rounds_of() { awk -v name="$1" '$1 == "round" && $3 == name { print $2, $4 }' "$work/flood.txt"; }
flood_ratio=$(median quorlin/required)
flood_met=$(awk -v r="$flood_ratio" -v g=$flood_goal 'BEGIN { print (r >= g ? "yes" : "no") }')
recorded_ratio=$(median recorded/quorlin)
recorded_met=$(awk -v r="$recorded_ratio" -v g=$recorded_goal 'BEGIN { print (r >= g ? "yes" : "no") }')
allocations_met=$(cat "$work"/*.allocations | awk '$1 != $2 { same = 1 } END { print (same ? "no" : "yes") }')
# One row of the counts table: the label, then field $1 of each program's file $2.
row() { printf '| %s |' "$1"; for name in "${programs[@]}"; do printf ' %s |' "$(cut -d' ' -f"$2" "$work/$name.$3")"; done; echo; }

{
  echo "## The same on every machine"
  echo
  echo "Counted, not timed: the same on every run of the same build, whatever the machine's speed or load. Flood mode on the virtual camera; a figure a set is the difference of the counts of two runs over the difference of their sets, so that start-up and the stop cancel out: under callgrind $base_sets and $mid_sets sets (the allocations also $base_sets and $long_sets), the sets counted as the program's writes; under strace $strace_base_sets and $strace_sets sets, each run stopped by a SIGINT raised in the give-back of the set's last frame.$([ -n "$preload" ] && echo " quorlin ran with \`$preload\` preloaded.")"
  echo
  echo "| A set | quorlin | recorded quorlin | required calls | floor |"
  echo "|---|---|---|---|---|"
  row "instructions in all (callgrind)" 1 per_set
  row "instructions inside the virtual camera (callgrind)" 2 per_set
  row "instructions of the program's own (callgrind)" 3 per_set
  row "system calls (strace -f)" 1- syscalls
  row "library calls, all (callgrind)" 9 per_set
  for i in "${!operations[@]}"; do row "\`${operations[$i]}\`" $((i + 4)) per_set; done
  row "heap allocations (callgrind), from $base_sets to $mid_sets sets" 1 allocations
  row "the same from $base_sets to $long_sets sets" 2 allocations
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
  echo "## Flood: quorlin against the reference loop"
  echo
  echo "Sets per second, each program for $flood_seconds s a round after 0.3 s of warm-up, $flood_rounds rounds, in the order $(printf '%s\n' "${flood_programs[@]%% *}" | paste -sd, | sed 's/,/, /g') in odd rounds and backwards in even ones; the ratios are taken round by round.$([ -n "$preload" ] && echo " quorlin ran with \`$preload\` preloaded.")"
  echo
  echo "| Program | sets per second, median (lowest to highest) |"
  echo "|---|---|"
  echo "| quorlin | $(spread quorlin) |"
  echo "| quorlin recorded (\`$(basename "$recorder")\` preloaded, \`QUORLIN_RECORD\` set) | $(spread recorded) |"
  echo "| reference loop, required calls | $(spread required) |"
  echo "| reference loop, floor | $(spread floor) |"
  echo
  echo "| Ratio | median (lowest to highest) |"
  echo "|---|---|"
  echo "| quorlin / required calls | $(spread quorlin/required) |"
  echo "| quorlin / floor | $(spread quorlin/floor) |"
  echo "| recorded / quorlin | $(spread recorded/quorlin) |"
  echo
  echo "quorlin / required calls, round by round: $(rounds_of quorlin/required | cut -d' ' -f2 | paste -sd, | sed 's/,/, /g')."
  echo
  echo "![quorlin's sets per second over each reference loop's, round by round](flood-rounds.svg)"
  echo
  echo "| Goal | this run | met |"
  echo "|---|---|---|"
  echo "| flood: quorlin / required calls, median, at least $flood_goal | $flood_ratio | $flood_met |"
  echo "| flood: recorded / quorlin, median, at least $recorded_goal | $recorded_ratio | $recorded_met |"
  echo "| heap allocations a set: the same over both run lengths, every program | $(cut -d' ' -f1 "$work/quorlin.allocations") and $(cut -d' ' -f2 "$work/quorlin.allocations") for quorlin | $allocations_met |"
} >"$work/results.md"

# The peer beside the cycle, only when asked: the instructions a set of each
# case under callgrind, over two lengths.
if [ $peer -eq 1 ]; then
  # The instructions of the function that runs the sets, the camera's left out.
  peer_instructions() {
    local name=$1 sets=$2 function=cycle_sets
    case $name in peer-messages) function=message_sets ;; peer-*) function=peer_sets ;; esac
    "${callgrind[@]}" --callgrind-out-file="$work/$name.$sets.callgrind" --toggle-collect="*$function*" \
      "$bin/peer_benchmark" "$name" "$sets" >/dev/null 2>"$work/$name.callgrind.err" ||
      { cat "$work/$name.callgrind.err" >&2; exit 1; }
    callgrind_sums "$work/$name.$sets.callgrind" | awk '{ printf "%d\n", $1 - $2 }'
  }
  echo "counting the peer's and the cycle's instructions under callgrind" >&2
  {
    echo
    echo "## The peer: an exact-time synchroniser"
    echo
    echo "ROS 1 message_filters $(dpkg-query -W -f='${Version}' libmessage-filters-dev) (Debian's \`libmessage-filters-dev\`), its ExactTime policy over three pass-through inputs (queue of 10), no transport, one thread, beside quorlin's cycle and the give-back of its set on the virtual camera in the same process, its scripted frames each ready once the one before is fetched; the camera's instructions are left out of the cycle's rows, as the inclusive cost of its operations called from outside it. Aligned: the three get one timestamp a set. One lagging: the first input or stream first gets a frame one step older, which the peer drops when the newer set completes and the cycle gives back in its prune pass. Instructions a set: callgrind, user space, the difference of 2000 and 10000 sets."
    echo
    echo "| A set | instructions |"
    echo "|---|---|"
    for case in "peer-aligned:peer, aligned" "cycle-aligned:quorlin's cycle, aligned" "peer-lagging:peer, one lagging" \
      "cycle-lagging:quorlin's cycle, one lagging" "peer-messages:making the peer's three messages alone (part of each peer row)"; do
      short=$(peer_instructions "${case%%:*}" 2000)
      long=$(peer_instructions "${case%%:*}" 10000)
      echo "| ${case#*:} | $(((long - short) / 8000)) |"
    done
  } >>"$work/results.md"
fi
cat "$work/results.md"

# The chart, from this run's rounds; the key sits below the plot, off the grid.
paste -d" " <(rounds_of quorlin/required) <(rounds_of quorlin/floor | cut -d" " -f2) >"$work/flood.dat"
gnuplot <<EOF
set terminal svg size 720,460 dynamic font "sans,12" background rgb "white"
set output "$chart"
set title "Flood, round by round: quorlin's sets per second over each reference loop's\n(above 1: quorlin printed more sets than the loop in that round)"
set xlabel "round"
set ylabel "ratio"
set xrange [0.5:$flood_rounds.5]
set xtics 1
set grid
set key below horizontal
plot "$work/flood.dat" using 1:2 with linespoints lw 2 pt 7 lc rgb "#1f77b4" title "over required calls", \
     $flood_ratio with lines lw 1 lc rgb "#1f77b4" title "its median ($flood_ratio)", \
     "$work/flood.dat" using 1:3 with linespoints lw 2 pt 5 lc rgb "#d62728" title "over floor", \
     $(median quorlin/floor) with lines lw 1 lc rgb "#d62728" title "its median ($(median quorlin/floor))", \
     $flood_goal with lines dt 2 lw 2 lc rgb "black" title "goal over required calls ($flood_goal)"
EOF
echo "chart: $chart" >&2

# The page keeps this run's output between its markers.
if [ $docs -eq 1 ]; then
  page=$QUORLIN_ROOT/docs/performance.md
  { sed '/^<!-- bench\/run.sh output begins -->$/q' "$page"; cat "$work/results.md"; sed -n '/^<!-- bench\/run.sh output ends -->$/,$p' "$page"; } >"$work/page.md"
  grep -q '^<!-- bench/run.sh output ends -->$' "$work/page.md" || { echo "bench: $page has no markers" >&2; exit 1; }
  cp "$work/page.md" "$page"
  echo "updated $page" >&2
fi
