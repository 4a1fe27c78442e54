// The statements that open a part of a recording: what ran, where, and when.
#pragma once

#include <cstdint>

struct RunStart {
  int part = 1;
  int forked_from = 0;  // > 0: the part of the parent this child forked from
  std::uint64_t forked_after = 0;
  std::uint64_t monotonic_ns = 0;
};

// Writes the part's first statements: the recording's own, the start, the
// process, the program and its arguments, the platform library, the kernel
// and the machine.
void write_run_start(const RunStart &start);
