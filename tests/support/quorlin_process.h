// Starts the quorlin binary on the virtual camera with its output on pipes.
#pragma once

#include <string>

#include <sys/types.h>

struct QuorlinProcess {
  pid_t pid = -1;
  int out = -1;  // read end of standard output
  int err = -1;  // read end of standard error; -1 when merged into out
};

// Runs quorlin, behind the words of QUORLIN_EMULATOR when that is set, with
// SIGINT at its default and unblocked whatever this process inherited, the
// camera's scenario file (none when empty) and report file, and no other
// ZYL_VCAM_ variable. Throws std::runtime_error when it cannot start.
QuorlinProcess start_quorlin(const std::string &quorlin, const std::string &scenario_path,
                             const std::string &report_path, bool merge_output);
