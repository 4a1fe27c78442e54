// Runs a command with the recorder in front of its video stream library.
#pragma once

#include <csignal>
#include <string>

// Holds the signals the command is to get, from this process's start until
// the command runs: none is lost meanwhile. `before` gets the mask as it was.
void hold_passed_signals(sigset_t &before);

// Runs argv[0] (searched in PATH) with the recorder library preloaded and
// QUORLIN_RECORD naming `recording` (a relative name from this process's
// folder), and returns the exit status this command passes on: the
// command's own, 128 + the signal's number when a signal ended it, 126 when
// it cannot be executed, 127 when it is not found. The recorder is
// `library`; the command runs with the signal mask `before`, and the
// signals sent to this process reach it once.
int run_recorded(const std::string &library, const std::string &recording, char **argv, const sigset_t &before);
