#!/usr/bin/env bash
# Builds the benchmarks and runs each once, briefly, so that they cannot rot;
# no speed is asserted here (bench/run.sh without --brief measures). The
# exact-time peer (--peer) brings ROS 1 libraries and is never run here.
# needs: @build valgrind gnuplot-nox strace
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
install_stage_needs "${BASH_SOURCE[0]}"
"$QUORLIN_ROOT/bench/run.sh" --brief
