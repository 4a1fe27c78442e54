// Runs quorlin with the recorder in front and reads what it recorded.
#pragma once

#include <string>

#include "quorlin_runner.h"
#include "scenarios.h"
#include "scratch_folder.h"


struct RecordedRun {
  RunResult run;
  std::string recording;  // the file's text, "" when there is none
};

// The recorder library and the quorlin-record command under test.
std::string recorder_library();
std::string record_command();

std::string read_file(const std::string &path);

// Runs quorlin as options say, recording to `recording` (with `preload`
// preloaded behind the recorder, if not "").
RecordedRun run_recorded_quorlin(RunOptions options, const std::string &recording, const std::string &preload = "");

// The recording's statements, without comments and blank lines, and
// without what differs from run to run: the context and the times.
std::string statements_of(const std::string &recording);

// The report but for the scenario file's name, which is each run's own.
AccountingReport without_scenario(AccountingReport report);
