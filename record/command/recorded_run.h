// Runs a command with the recorder in front of its video stream library.
#pragma once

#include <string>

// Runs argv[0] (searched in PATH) with the recorder library preloaded and
// QUORLIN_RECORD naming `recording`, and returns the exit status this command
// passes on: the command's own, 128 + the signal's number when a signal ended
// it, 126 when it cannot be run, 127 when it is not found. The recorder is
// `library`; a recording that cannot be created is said on standard error and
// the command runs without it.
int run_recorded(const std::string &library, const std::string &recording, char **argv);
