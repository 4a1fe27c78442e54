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
#
# Lengths (full run): QUORLIN_BENCH_FLOOD_ROUNDS (15),
# QUORLIN_BENCH_FLOOD_SECONDS (1), QUORLIN_BENCH_CYCLE_REPETITIONS (5),
# QUORLIN_BENCH_SWEEP_RATES ("30 60 125 250 500 1000"),
# QUORLIN_BENCH_SWEEP_ROUNDS (5), QUORLIN_BENCH_SWEEP_SECONDS (1),
# QUORLIN_BENCH_LIVE_SETS (150), QUORLIN_BENCH_LIVE_ROUNDS (5),
# QUORLIN_BENCH_CALLGRIND_SECONDS (4), QUORLIN_BENCH_PERF_SECONDS (3).
set -euo pipefail
source "$(dirname "$0")/../scripts/lib.sh"

brief=0 docs=0
for arg in "$@"; do
  case $arg in
    --brief) brief=1 ;;
    --docs) docs=1 ;;
    *) echo "usage: bench/run.sh [--brief | --docs]" >&2; exit 2 ;;
  esac
done
if [ $brief -eq 1 ] && [ $docs -eq 1 ]; then
  echo "bench: --brief figures mean nothing; they do not go into docs/" >&2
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
callgrind_seconds=${QUORLIN_BENCH_CALLGRIND_SECONDS:-4}
perf_seconds=${QUORLIN_BENCH_PERF_SECONDS:-3}
cycle_time=0.2
werror=OFF
if [ $brief -eq 1 ]; then
  flood_rounds=2 flood_seconds=0.1 cycle_repetitions=1 cycle_time=0.001 sweep_rates="30 1000" sweep_rounds=1
  sweep_seconds=0.3 live_sets=3 live_rounds=2 live_warm_up=2 callgrind_seconds=1 perf_seconds=1 werror=ON
fi

need_build_packages
need_packages libbenchmark-dev valgrind gnuplot-nox
dir=$QUORLIN_ROOT/build-bench
build_tree "$dir" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DQUORLIN_BUILD_BENCHMARKS=ON \
  -DQUORLIN_WERROR=$werror >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
bin=$dir/bench
quorlin=$dir/tool/quorlin
limit=$bin/limit_loop
charts=$dir/charts
[ $docs -eq 1 ] && charts=$QUORLIN_ROOT/docs
[ $brief -eq 1 ] && charts=$work/charts
mkdir -p "$charts"

load_at_start=$(cut -d' ' -f1-3 /proc/loadavg)
started=$(date -u '+%H:%M UTC, %-d %B %Y')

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

# Instructions per set in flood mode, user space only: in all, inside the
# virtual camera (the inclusive cost of the zyl_ operations called from the
# program's own code), and the program's own, for quorlin and both modes of
# the limit loop.
printf 'mode flood\n' >"$work/flood.scenario"
callgrind() {
  local name=$1
  shift
  local status=0
  ZYL_VCAM_SCENARIO=$work/flood.scenario timeout -s INT "$callgrind_seconds" \
    valgrind --tool=callgrind --callgrind-out-file="$work/$name.callgrind" "$@" >"$work/$name.out" \
    2>"$work/$name.callgrind.err" || status=$?
  # quorlin ends with 1 when the stop lands in its wait; timeout itself says 124.
  if [ $status -gt 1 ] && [ $status -ne 124 ]; then
    cat "$work/$name.callgrind.err" >&2
    exit 1
  fi
  callgrind_annotate --inclusive=yes --threshold=100 "$work/$name.callgrind" 2>/dev/null | awk -v sets="$(wc -l <"$work/$name.out")" '
    function count(text) { gsub(",", "", text); return text + 0 }
    /libzylstream/ && /:zyl_(stream_get_fd|stream_get_buffer|buffer_get_frame|frame_get_timestamp|stream_buffer_unref) / { camera += count($1) }
    /[?:]main \[/ && !/libzylstream/ { main = count($1) }
    END {
      if (main == 0 || sets == 0) exit 1
      printf "%.0f %.0f %.0f %.1f\n", main / sets, camera / sets, (main - camera) / sets, 100 * camera / main
    }' || { echo "bench: no cost for main in the callgrind profile of $name" >&2; exit 1; }
}
echo "counting instructions in flood mode under callgrind, ${callgrind_seconds} s a program" >&2
callgrind quorlin "$quorlin" >"$work/quorlin.instructions"
callgrind required "$limit" required >"$work/required.instructions"
callgrind floor "$limit" floor >"$work/floor.instructions"
read -r cg_quorlin_all cg_quorlin_camera cg_quorlin_own cg_quorlin_share <"$work/quorlin.instructions"
read -r cg_required_all cg_required_camera cg_required_own _ <"$work/required.instructions"
read -r cg_floor_all cg_floor_camera cg_floor_own _ <"$work/floor.instructions"

# The camera's share of quorlin's time, kernel included, where perf can
# sample (it needs no hardware counters for cpu-clock): the samples inside
# those zyl_ operations, from DWARF call chains, over all of quorlin's samples
# (the sum of the self column; main's inclusive figure would lose the samples
# whose chain could not be unwound out of the kernel).
camera_time_share=
if command -v perf >/dev/null && perf record -q -e cpu-clock -o "$work/probe.data" true >/dev/null 2>&1; then
  echo "sampling flood mode with perf for ${perf_seconds} s" >&2
  ZYL_VCAM_SCENARIO=$work/flood.scenario perf record -q -e cpu-clock -F 2000 --call-graph dwarf,16384 \
    -o "$work/perf.data" -- timeout -s INT "$perf_seconds" "$quorlin" >/dev/null 2>"$work/perf.err" || true
  camera_time_share=$(perf report -i "$work/perf.data" --stdio --children -g none --comm quorlin --sort sym 2>/dev/null | awk '
    $1 ~ /%$/ && $2 ~ /%$/ {
      inclusive = $1; self = $2; sub("%", "", inclusive); sub("%", "", self); all += self
      if ($3 == "[.]" && $4 ~ /^zyl_(stream_get_fd|stream_get_buffer|buffer_get_frame|frame_get_timestamp|stream_buffer_unref)$/)
        camera += inclusive
    }
    END { if (all > 0) printf "%.1f", 100 * camera / all }')
fi
load_at_end=$(cut -d' ' -f1-3 /proc/loadavg)

key() { sed -n "s/^$1=//p" "$2"; }
# "median (min to max)" of a key written by e2e_runner.
spread() { printf '%s (%s to %s)' "$(key "$1_median" "$2")" "$(key "$1_min" "$2")" "$(key "$1_max" "$2")"; }
yes_no() { awk -v a="$1" -v op="$2" -v b="$3" 'BEGIN { r = (op == "<=" ? a <= b : a >= b); print (r ? "yes" : "no") }'; }

# Cycle rows: streams, passes, then median, min and max of the time per
# cycle, of poll's time, of the own time per stream, and the most
# allocations any repetition counted per cycle.
awk -F, '
  NR == 1 { for (i = 1; i <= NF; ++i) { gsub("\"", "", $i); column[$i] = i }; next }
  {
    gsub("\"", "", $1)
    if ($1 ~ /_(mean|median|stddev|cv)$/) next
    if ($column["error_occurred"] == "true") { print "bench: " $1 " failed: " $column["error_message"] > "/dev/stderr"; failed = 1; next }
    split($1, part, "[/:]")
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
      print id, stats(time, id, n[id]), stats(poll, id, n[id]), stats(own, id, n[id]), allocs[id]
    }
    exit failed
  }' "$work/cycle.csv" >"$work/cycle.rows"

# Own cost per stream, 2048 streams against 32 (no prune pass): the ratio of
# the medians, and the widest and narrowest the repetitions allow.
read -r scale scale_low scale_high < <(awk '
  $2 == 0 && $1 == 32 { m32 = $9; lo32 = $10; hi32 = $11 }
  $2 == 0 && $1 == 2048 { m = $9; lo = $10; hi = $11 }
  END { if (m32 > 0) printf "%.2f %.2f %.2f\n", m / m32, lo / hi32, hi / lo32; else print "- - -" }' "$work/cycle.rows")
most_allocations=$(awk '{ if ($12 > most) most = $12 } END { printf "%g", most + 0 }' "$work/cycle.rows")

# Live sweep: the highest rate up to which a program kept up at every rate
# swept, in every round (0: not even at the lowest).
kept_up() {
  awk -v who="$1" -v rounds="$(key sweep_rounds "$work/sweep.txt")" -F'[_= ]' '
    $1 == "sweep" && $3 == who && !failed { if ($7 == rounds && $4 > 0) best = $2; else failed = 1 }
    END { print best + 0 }' "$work/sweep.txt"
}
sweep_quorlin=$(kept_up quorlin)
sweep_required=$(kept_up required)
# Met when quorlin kept up at every rate the required loop kept up at.
sweep_met=$(awk -F'[_= ]' -v rounds="$(key sweep_rounds "$work/sweep.txt")" '
  $1 == "sweep" && $7 == rounds { clean[$2, $3] = 1 }
  $1 == "sweep" && $3 == "required" { rates[$2] = 1 }
  END { met = "yes"; for (r in rates) if (((r, "required") in clean) && !((r, "quorlin") in clean)) met = "no"; print met }' "$work/sweep.txt")

flood_ratio=$(key flood_ratio_required_median "$work/flood.txt")
live_ratio=$(key live_cpu_ratio_required_median "$work/live.txt")

{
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
  echo "Sets per second, each program for ${flood_seconds} s a round after 0.3 s of warm-up, $(key flood_rounds "$work/flood.txt") rounds in alternating order."
  echo
  echo "| Program | sets per second, median (lowest to highest) |"
  echo "|---|---|"
  echo "| quorlin | $(spread flood_quorlin_sets_per_s "$work/flood.txt") |"
  echo "| limit loop, required calls (21 a set) | $(spread flood_required_sets_per_s "$work/flood.txt") |"
  echo "| limit loop, floor (12 calls a set) | $(spread flood_floor_sets_per_s "$work/flood.txt") |"
  echo
  echo "| Ratio, taken round by round | median (lowest to highest) | goal | met |"
  echo "|---|---|---|---|"
  echo "| quorlin / required calls | $(spread flood_ratio_required "$work/flood.txt") | at least 0.95 | $(yes_no "$flood_ratio" ">=" 0.95) |"
  echo "| quorlin / floor | $(spread flood_ratio_floor "$work/flood.txt") | | |"
  echo
  echo "| Round | order | quorlin | required calls | floor | quorlin / required | quorlin / floor |"
  echo "|---|---|---|---|---|---|---|"
  sed -n 's/^flood_round_\([0-9]*\)=//p;' "$work/flood.txt" | awk '{ n++; printf "| %d | %s | %s | %s | %s | %.3f | %.3f |\n", n, ($1 == "forwards" ? "quorlin, required, floor" : "floor, required, quorlin"), $2, $3, $4, $5, $6 }'
  echo
  echo "![quorlin's sets per second over the limit loop's, round by round](flood-rounds.svg)"
  echo
  echo "Instructions per set in flood mode (callgrind, user space only, ${callgrind_seconds} s of each program):"
  echo
  echo "| Per set | quorlin | required calls | floor |"
  echo "|---|---|---|---|"
  echo "| in all | $cg_quorlin_all | $cg_required_all | $cg_floor_all |"
  echo "| inside the virtual camera | $cg_quorlin_camera | $cg_required_camera | $cg_floor_camera |"
  echo "| the program's own | $cg_quorlin_own | $cg_required_own | $cg_floor_own |"
  echo
  echo "quorlin's user-space instructions inside the virtual camera: $cg_quorlin_share %$([ -n "$camera_time_share" ] && echo "; its time inside the camera, kernel included (perf cpu-clock): $camera_time_share %")."
  echo
  echo "## The cycle in process"
  echo
  echo "One cycle and the give-back of its set against the instant platform, $cycle_repetitions repetitions; poll's time is measured around each call, and the cycle's own time is the rest."
  echo
  echo "| Streams | prune passes | per cycle, µs | poll, µs | own per stream, ns | heap allocations per cycle |"
  echo "|---|---|---|---|---|---|"
  awk '{ printf "| %d | %d | %.2f (%.2f to %.2f) | %.2f (%.2f to %.2f) | %.1f (%.1f to %.1f) | %g |\n", $1, $2, $3 / 1000, $4 / 1000, $5 / 1000, $6 / 1000, $7 / 1000, $8 / 1000, $9, $10, $11, $12 }' "$work/cycle.rows"
  echo
  echo "| Measure | result | goal | met |"
  echo "|---|---|---|---|"
  echo "| own cost per stream, 2048 streams / 32 streams | $scale ($scale_low to $scale_high) | at most 1.2 | $(yes_no "$scale" "<=" 1.2) |"
  echo "| heap allocations per cycle once the first has run, most in any row | $most_allocations | 0 | $(yes_no "$most_allocations" "<=" 0) |"
  echo
  echo "![the cycle's own cost and poll's per stream against the number of streams](cycle-scaling.svg)"
  echo
  echo "## Live"
  echo
  echo "The camera at each rate, each program ${sweep_seconds} s a round after 0.3 s of warm-up, $(key sweep_rounds "$work/sweep.txt") rounds in alternating order. Per program: the lines printed, the instants missing between the first line and the last, the frames the camera dropped, and the rounds with none of either."
  echo
  echo "| Rate, fps | quorlin: sets, missed, dropped, clean rounds | required calls: sets, missed, dropped, clean rounds |"
  echo "|---|---|---|"
  for rate in $sweep_rates; do
    echo "| $rate | $(key "sweep_${rate}_quorlin" "$work/sweep.txt" | tr ' ' '\n' | paste -sd, | sed 's/,/, /g') | $(key "sweep_${rate}_required" "$work/sweep.txt" | tr ' ' '\n' | paste -sd, | sed 's/,/, /g') |"
  done
  echo
  echo "| Measure | result | goal | met |"
  echo "|---|---|---|---|"
  echo "| highest rate kept up at in every round: quorlin / required calls | $sweep_quorlin / $sweep_required fps | quorlin keeps up wherever the limit loop does | $sweep_met |"
  echo
  echo "At 30 fps, each program for the same $(key live_sets "$work/live.txt") sets after $live_warm_up, from the end of one line's write to the end of another's, $(key live_rounds "$work/live.txt") rounds in alternating order (median, lowest to highest):"
  echo
  echo "| Per set | quorlin | required calls | floor |"
  echo "|---|---|---|---|"
  for measure in "main_cpu_us:CPU, main thread, µs" "process_cpu_us:CPU, whole process, µs" "polls:poll calls" \
    "p50_us:last frame ready to give-back, p50, µs" "p99_us:the same, p99, µs" "max_us:the same, most, µs"; do
    echo "| ${measure#*:} | $(spread "live_quorlin_${measure%%:*}" "$work/live.txt") | $(spread "live_required_${measure%%:*}" "$work/live.txt") | $(spread "live_floor_${measure%%:*}" "$work/live.txt") |"
  done
  echo
  echo "| Ratio of main-thread CPU per set, round by round | median (lowest to highest) | goal | met |"
  echo "|---|---|---|---|"
  echo "| quorlin / required calls | $(spread live_cpu_ratio_required "$work/live.txt") | at most 1.10 | $(yes_no "$live_ratio" "<=" 1.10) |"
  echo "| quorlin / floor | $(spread live_cpu_ratio_floor "$work/live.txt") | at most 1.10 | $(yes_no "$(key live_cpu_ratio_floor_median "$work/live.txt")" "<=" 1.10) |"
} >"$work/results.md"
cat "$work/results.md"

# The charts, from this run's figures.
awk '$2 == 0 { printf "%d %g %g %g %g\n", $1, $9, $10, $11, ($6 - 0) / $1 }' "$work/cycle.rows" | sort -n >"$work/cycle.dat"
sed -n 's/^flood_round_\([0-9]*\)=[a-z]* /\1 /p' "$work/flood.txt" | awk '{ print $1, $5, $6 }' >"$work/flood.dat"
gnuplot <<EOF
set terminal svg size 720,420 dynamic font "sans,12" background rgb "white"
set output "$charts/cycle-scaling.svg"
set title "The cycle's cost per stream (instant platform, no prune pass)"
set xlabel "streams"
set ylabel "ns per stream (log scale)"
set logscale x 2
set logscale y 10
set xrange [0.8:2600]
set yrange [5:1000]
set grid
set key top right
plot "$work/cycle.dat" using 1:2:3:4 with yerrorlines lw 2 title "own (poll excluded): median, lowest to highest", \
     "$work/cycle.dat" using 1:5 with linespoints lw 2 title "poll (median)"
set output "$charts/flood-rounds.svg"
set title "Flood: quorlin's sets per second over the limit loop's, round by round"
unset logscale x
unset logscale y
set xlabel "round"
set ylabel "ratio"
set xrange [0.5:$(wc -l <"$work/flood.dat").5]
set yrange [0.4:1.2]
set xtics 1
set key bottom right
plot "$work/flood.dat" using 1:2 with linespoints lw 2 pt 7 title "quorlin / required calls", \
     "$work/flood.dat" using 1:3 with linespoints lw 2 pt 5 title "quorlin / floor", \
     0.95 with lines dt 2 lc rgb "black" title "goal against required calls (0.95)"
EOF
echo "charts: $charts/cycle-scaling.svg $charts/flood-rounds.svg" >&2

# The page keeps this run's output between its two markers.
if [ $docs -eq 1 ]; then
  page=$QUORLIN_ROOT/docs/performance.md
  awk -v results="$work/results.md" '
    /^<!-- bench\/run.sh output begins -->$/ { print; while ((getline line < results) > 0) print line; skipping = 1; next }
    /^<!-- bench\/run.sh output ends -->$/ { skipping = 0 }
    !skipping { print }' "$page" >"$work/page.md"
  grep -q '^<!-- bench/run.sh output ends -->$' "$work/page.md" || { echo "bench: $page has no output markers" >&2; exit 1; }
  cp "$work/page.md" "$page"
  echo "updated $page" >&2
fi
