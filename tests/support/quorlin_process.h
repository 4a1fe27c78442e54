// Starts the quorlin binary on the virtual camera with its output on pipes.
#pragma once

#include <string>
#include <vector>

#include <sys/types.h>

struct QuorlinProcess {
  pid_t pid = -1;
  int out = -1;  // read end of standard output; -1 when it is no pipe of ours
  int err = -1;  // read end of standard error; -1 when merged into out or closed
};

// Where quorlin's standard output goes.
enum class OutputTarget {
  pipe,              // a pipe that the runner reads
  full_device,       // /dev/full: every write fails with ENOSPC
  closed,            // descriptor 1 closed at start
  reader_gone,       // a pipe whose read end is closed before the start
  nonblocking_pipe,  // a pipe whose write end is non-blocking, as an event loop hands down
};

// How the standard descriptors, signals and environment of quorlin are set up.
struct ProcessSetup {
  bool merge_output = false;  // standard error on standard output's pipe
  OutputTarget output = OutputTarget::pipe;
  bool close_input = false;
  bool close_error = false;
  bool keep_error = false;  // standard error left as this process's
  bool ignore_sigpipe = false;
  bool own_group = false;  // leads a process group of its own, as a shell's job does
  // A terminal's path, or "": the process leads a session of its own, with
  // that terminal as its controlling terminal and standard input.
  std::string terminal;
  std::string working_folder;            // "" for this process's
  std::vector<std::string> environment;  // NAME=VALUE, replacing inherited ones
  std::vector<std::string> arguments;    // after the binary's path (quorlin takes none)
};

// Runs quorlin, behind the words of QUORLIN_EMULATOR when that is set, with
// SIGINT (and SIGPIPE, unless ignored) at its default and unblocked whatever
// this process inherited, the camera's scenario and report files (none when
// empty), and no other ZYL_VCAM_ variable. Throws std::system_error, with
// the error of the start, when it cannot start.
QuorlinProcess start_quorlin(const std::string &quorlin, const std::string &scenario_path,
                             const std::string &report_path, const ProcessSetup &setup);
