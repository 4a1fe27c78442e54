#!/usr/bin/env bash
# Builds the cycle's fuzz target with clang, libFuzzer, ASan and UBSan, and runs
# it from the seed corpus and the regression inputs for a bounded number of
# runs; any finding fails the stage. Prints the run count and the coverage.
# needs: @build clang llvm
# libFuzzer and the sanitizer runtimes: a package of their own from LLVM 14
# on (Debian 12), part of clang's libclang-common before (Debian 11).
# needs where available: libclang-rt-dev
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
install_stage_needs "${BASH_SOURCE[0]}"

runs=${QUORLIN_FUZZ_RUNS:-200000}
seconds=${QUORLIN_FUZZ_SECONDS:-600}
dir="$QUORLIN_ROOT/build-fuzz"
# The whole tree gets coverage instrumentation, so the fuzzer is guided by the
# branches of the cycle itself, not only by those of its scripted platform.
flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all"
cmake -S "$QUORLIN_ROOT" -B "$dir" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DQUORLIN_BUILD_FUZZERS=ON -DBUILD_TESTING=OFF -DQUORLIN_WERROR=ON >/dev/null
cmake --build "$dir" -j "$QUORLIN_JOBS" --target quorlin_cycle_fuzzer

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# libFuzzer adds what it finds to its first corpus folder: a scratch copy, so
# the checked-in seeds stay as they are.
mkdir "$work/corpus" "$work/findings"
cp "$QUORLIN_ROOT/fuzz/corpus/"* "$work/corpus/"
status=0
# -timeout catches a cycle that spins without waiting; the outer timeout is a
# last resort should libFuzzer itself hang.
timeout --signal=KILL $((seconds + 120)) \
  "$dir/fuzz/quorlin_cycle_fuzzer" -runs="$runs" -max_total_time="$seconds" -timeout=10 \
  -max_len=512 -print_final_stats=1 -artifact_prefix="$work/findings/" \
  "$work/corpus" "$QUORLIN_ROOT/fuzz/regressions" >"$work/log" 2>&1 || status=$?

final=$(grep -E '^#[0-9]+.*cov: ' "$work/log" | tail -n 1 || true)
executed=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log")
echo "fuzz: ${executed:-?} runs; final status: ${final:-none}"
if [ "$status" -ne 0 ] || [ -n "$(ls -A "$work/findings")" ]; then
  tail -n 60 "$work/log"
  for finding in "$work/findings/"*; do
    [ -f "$finding" ] || continue
    echo "finding $(basename "$finding") (add it to fuzz/regressions/ once fixed):"
    od -An -tx1 -v "$finding"
  done
  echo "fuzz: the fuzzer found a fault (exit status $status)" >&2
  exit 1
fi
