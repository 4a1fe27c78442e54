#!/usr/bin/env bash
# Cross-builds everything for the cameras (aarch64) and runs the whole test suite under qemu-user.
# needs architecture: arm64
# Tests run on the arm64 C and C++ runtimes, the ones a camera has.
# needs: @build g++-aarch64-linux-gnu qemu-user libglib2.0-dev:arm64 libgtest-dev:arm64 libgmock-dev:arm64 libstdc++6:arm64
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
install_stage_needs "${BASH_SOURCE[0]}"
dir="$QUORLIN_ROOT/build-aarch64"
build_tree "$dir" -DCMAKE_TOOLCHAIN_FILE="$QUORLIN_ROOT/cmake/aarch64-linux-gnu.cmake" \
  -DQUORLIN_WERROR=ON -DBUILD_TESTING=ON
# A native binary here would make the run below prove nothing about the camera.
check_binary AArch64 "$dir/tool/quorlin"
# CTest puts the emulator before the test programs it starts; the end-to-end
# runners start quorlin themselves and take the same emulator from here (the
# one the toolchain file sets). Emulated start-up is slower: stretch their deadlines.
export QUORLIN_EMULATOR="${QUORLIN_EMULATOR:-$(command -v qemu-aarch64) -L /}"
export QUORLIN_DEADLINE_SCALE="${QUORLIN_DEADLINE_SCALE:-3}"
run_ctest "$dir" --output-on-failure -j "$QUORLIN_TEST_JOBS"
