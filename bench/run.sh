#!/usr/bin/env bash
# The benchmark command: builds in release mode in build-bench, runs every
# benchmark and prints one table (Markdown, as docs/performance.md holds it).
#
#   bench/run.sh           the full run (about two minutes)
#   bench/run.sh --brief   every benchmark once and briefly, warnings as
#                          errors: proves they still build and run (CI), the
#                          figures mean nothing
#
# Environment: QUORLIN_BENCH_FLOOD_RUNS (7), QUORLIN_BENCH_FLOOD_SECONDS (2),
# QUORLIN_BENCH_LIVE_SECONDS (10), QUORLIN_BENCH_CALLGRIND_SECONDS (10),
# QUORLIN_BENCH_PERF_SECONDS (3).
set -euo pipefail
source "$(dirname "$0")/../scripts/lib.sh"

brief=0
[ "${1:-}" = "--brief" ] && brief=1
flood_runs=${QUORLIN_BENCH_FLOOD_RUNS:-7}
flood_seconds=${QUORLIN_BENCH_FLOOD_SECONDS:-2}
live_seconds=${QUORLIN_BENCH_LIVE_SECONDS:-10}
callgrind_seconds=${QUORLIN_BENCH_CALLGRIND_SECONDS:-10}
perf_seconds=${QUORLIN_BENCH_PERF_SECONDS:-3}
cycle_time=0.5
werror=OFF
if [ $brief -eq 1 ]; then
  flood_runs=1 flood_seconds=0.2 live_seconds=1 callgrind_seconds=2 perf_seconds=1 cycle_time=0.001 werror=ON
fi

need_build_packages
need_packages libbenchmark-dev valgrind
dir=$QUORLIN_ROOT/build-bench
build_tree "$dir" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DQUORLIN_BUILD_BENCHMARKS=ON \
  -DQUORLIN_WERROR=$werror >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
bin=$dir/bench
quorlin=$dir/tool/quorlin

echo "running the cycle benchmark" >&2
"$bin/cycle_benchmark" --benchmark_min_time=$cycle_time --benchmark_format=csv >"$work/cycle.csv" 2>"$work/cycle.err" ||
  { cat "$work/cycle.err" >&2; exit 1; }
echo "running the flood benchmark: $flood_runs alternating runs of ${flood_seconds} s each" >&2
"$bin/e2e_runner" flood "$flood_seconds" "$flood_runs" "$quorlin" "$bin/limit_loop" >"$work/flood.txt"
echo "running live mode for ${live_seconds} s, quorlin then the limit loop" >&2
"$bin/e2e_runner" live "$live_seconds" "$quorlin" "$bin/limit_loop" "$bin/liblive_probe.so" >"$work/live.txt"

# Instructions inside the virtual camera, against all of quorlin's main:
# the inclusive cost of every zyl_ operation quorlin calls from its loop
# over the inclusive cost of main.
echo "counting instructions in flood mode under callgrind for ${callgrind_seconds} s" >&2
printf 'mode flood\n' >"$work/flood.scenario"
status=0
ZYL_VCAM_SCENARIO=$work/flood.scenario timeout -s INT "$callgrind_seconds" \
  valgrind --tool=callgrind --callgrind-out-file="$work/callgrind.out" "$quorlin" >/dev/null 2>"$work/callgrind.err" ||
  status=$?
# quorlin ends with 1 when the stop lands in its wait; timeout itself says 124.
if [ $status -gt 1 ] && [ $status -ne 124 ]; then
  cat "$work/callgrind.err" >&2
  exit 1
fi
callgrind_annotate --inclusive=yes --threshold=100 "$work/callgrind.out" >"$work/callgrind.txt"
camera_share=$(awk '
  function count(text) { gsub(",", "", text); return text + 0 }
  /libzylstream/ && /:zyl_(stream_get_fd|stream_get_buffer|buffer_get_frame|frame_get_timestamp|stream_buffer_unref) / { camera += count($1) }
  /[?:]main \[/ && !/libzylstream/ { main = count($1) }
  END { if (main == 0) exit 1; printf "%.1f", 100 * camera / main }' "$work/callgrind.txt") ||
  { echo "bench: no cost for main in the callgrind profile" >&2; exit 1; }

# The same share in time, kernel included, where perf can sample (it needs
# no hardware counters for cpu-clock): the samples inside those zyl_
# operations, from DWARF call chains, over all of quorlin's samples (the sum
# of the self column; main's inclusive figure would lose the samples whose
# chain could not be unwound out of the kernel).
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

key() { sed -n "s/^$1=//p" "$2"; }
yes_no() { awk -v a="$1" -v op="$2" -v b="$3" 'BEGIN { r = (op == "<" ? a < b : op == "<=" ? a <= b : a >= b); print (r ? "yes" : "no") }'; }

echo
echo "| Measure | Result | Goal | Met |"
echo "|---|---|---|---|"
awk -F, 'NR > 1 {
    gsub("\"", "", $1)
    if ($9 == "true") { printf "| %s | failed: %s | | no |\n", $1, $10; next }
    split($1, part, "[/:]")
    beyond = $11 - $12
    printf "| cycle, %s stream%s, %s prune pass%s | %.2f µs, %d heap allocations | no allocation beyond the containers (%d) | %s |\n",
      part[3], (part[3] == 1 ? "" : "s"), part[5], (part[5] == 1 ? "" : "es"), $4 / 1000, $11 + 0.5, $12,
      (beyond < 0.5 ? "yes" : "no")
  }' "$work/cycle.csv"
ratio=$(key flood_ratio_median "$work/flood.txt")
printf '| flood, synchronised sets per second: quorlin / limit loop | %s / %s = %s (min %s, max %s, %s alternating runs) | at least 0.9 | %s |\n' \
  "$(key flood_quorlin_sets_per_s "$work/flood.txt")" "$(key flood_limit_sets_per_s "$work/flood.txt")" "$ratio" \
  "$(key flood_ratio_min "$work/flood.txt")" "$(key flood_ratio_max "$work/flood.txt")" "$flood_runs" \
  "$(yes_no "$ratio" ">=" 0.9)"
printf '| flood, share of quorlin'"'"'s user-space instructions inside the virtual camera (callgrind) | %s %% | the camera is not the bottleneck | |\n' "$camera_share"
if [ -n "$camera_time_share" ]; then
  printf '| flood, share of quorlin'"'"'s time inside the virtual camera, kernel included (perf cpu-clock) | %s %% | | |\n' "$camera_time_share"
fi
polls=$(key live_polls_per_set "$work/live.txt")
cpu=$(key live_main_thread_cpu_us_per_set "$work/live.txt")
printf '| live 30 fps, %s s: synchronised sets | %s | | |\n' "$live_seconds" "$(key live_sets "$work/live.txt")"
printf '| live: poll calls per set | %s | at most the frames arriving at separate moments (3) | %s |\n' "$polls" "$(yes_no "$polls" "<=" 3)"
printf '| live: CPU per set, main thread (whole process) | %s µs (%s µs) | under 50 µs | %s |\n' \
  "$cpu" "$(key live_process_cpu_us_per_set "$work/live.txt")" "$(yes_no "$cpu" "<" 50)"
printf '| live: the same for the limit loop, the floor on this machine | %s µs (%s µs), %s poll calls per set | | |\n' \
  "$(key live_limit_main_thread_cpu_us_per_set "$work/live.txt")" "$(key live_limit_process_cpu_us_per_set "$work/live.txt")" \
  "$(key live_limit_polls_per_set "$work/live.txt")"
p50=$(key live_latency_p50_ns "$work/live.txt")
p99=$(key live_latency_p99_ns "$work/live.txt")
if [ "$p99" = unrecorded ]; then
  echo "bench: the virtual camera's report holds no latency.* keys" >&2
  exit 1
fi
printf '| live: last frame ready to give-back, p50 / p99 (max), over %s sets | %s / %s µs (%s µs) | p99 under 1 ms | %s |\n' \
  "$(key live_latency_sets "$work/live.txt")" \
  "$(awk -v n="$p50" 'BEGIN { printf "%.1f", n / 1000 }')" "$(awk -v n="$p99" 'BEGIN { printf "%.1f", n / 1000 }')" \
  "$(awk -v n="$(key live_latency_max_ns "$work/live.txt")" 'BEGIN { printf "%.1f", n / 1000 }')" \
  "$(yes_no "$p99" "<" 1000000)"
