// A run recorded and then replayed from its recording: what the recorder
// must keep of every run, and what it must leave alone.
#pragma once

#include <string>

#include "quorlin_runner.h"

// Runs quorlin as options say, with the recorder library in front, then
// replays the recording (its SIGINTs now come from the camera, so the
// replay sends none), and throws std::runtime_error naming the first
// difference of output, error, ending or counts. A run whose answers do not
// depend on timing (a scenario without delays, no timed interrupt) runs once
// more without the recorder first, and the recorded run must equal it byte
// for byte, report included. Returns the recorded run; one that timed out
// is not compared, nor one that preloads a library of its own into quorlin:
// such a run is about the C library, and its library keeps logs of the run.
// The recording's text goes to `recording`, if given.
RunResult run_round_trip(const RunOptions &options, const std::string &recorder, std::string *recording = nullptr);

// The first difference between a run and its replay: standard output,
// standard error, how it ended, then the report's counts that a replay keeps
// (calls, objects, frames fetched and given back per stream). "" if none.
std::string replay_difference(const RunResult &recorded, const RunResult &replayed);
