#!/usr/bin/env bash
# Everything built with AddressSanitizer and UndefinedBehaviorSanitizer, leak
# checking on, then the whole suite: any sanitizer report fails the stage.
# needs: @build
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
install_stage_needs "${BASH_SOURCE[0]}"

build="$QUORLIN_ROOT/build-asan"
flags="-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all"
# g++ 12 misreads the instrumented code of libstdc++'s <regex> as using
# uninitialised members; the native stage keeps that warning on for our code.
[ "$("${CXX:-c++}" -dumpfullversion 2>/dev/null | cut -d. -f1)" = 12 ] && flags="$flags -Wno-maybe-uninitialized"
build_tree "$build" -DQUORLIN_WERROR=ON -DBUILD_TESTING=ON \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="$flags" -DCMAKE_SHARED_LINKER_FLAGS="$flags"

# Reports go to files as well as ending the process with a status no test
# expects: a test that tolerates a failing child, or a child whose standard
# error nobody reads, cannot hide one.
reports="$build/sanitizer-reports"
rm -rf "$reports"
mkdir -p "$reports"
common="halt_on_error=1:exitcode=86:log_path=$reports/report:print_stacktrace=1"
export ASAN_OPTIONS="$common:detect_leaks=1:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1"
export UBSAN_OPTIONS="$common"
export LSAN_OPTIONS="$common"

# linkage.needed checks what the shipped binary links; an instrumented one
# links the sanitizer runtimes too, so that check belongs to the native stage.
status=0
run_ctest "$build" --output-on-failure -j "$QUORLIN_TEST_JOBS" -E '^linkage\.needed$' || status=$?
grep -h -e '^signal stress' -e '^cycle checker' -e '^complete' "$build/Testing/Temporary/LastTest.log" || true
if compgen -G "$reports/report*" >/dev/null; then
  echo "sanitizer reports:"
  for report in "$reports"/report*; do
    echo "--- $report"
    cat "$report"
  done
  exit 1
fi
exit "$status"
