// Runs the quorlin binary on a virtual camera scenario and collects what it
// printed, how it ended and the camera's accounting report.
#pragma once

#include <chrono>
#include <string>

#include "accounting_report.h"
#include "quorlin_process.h"

struct RunOptions {
  // Scenario text; empty runs the live camera. The statements of the library
  // variant (library_variant.h) go first.
  std::string scenario;
  ProcessSetup process;                 // its descriptors, signals and environment
  int interrupt_after_lines = -1;       // SIGINT once this many lines are out
  bool interrupt_when_waiting = false;  // ...and only once quorlin blocks in its wait
  // SIGINT this long after quorlin's first library call, which follows the
  // installation of its SIGINT handler; a signal sent before that would only
  // show the default action. Negative: never.
  std::chrono::microseconds interrupt_after{-1};
  // The reader of standard output stays away until the pipe is full, and
  // half a second more, so that quorlin finds it full.
  bool reader_away_until_full = false;
  // ...and SIGINT as soon as quorlin is found blocked on that full pipe.
  bool interrupt_when_output_full = false;
  // Scaled by QUORLIN_DEADLINE_SCALE when set, for slow emulators.
  std::chrono::seconds deadline{30};
};

struct RunResult {
  std::string out;
  std::string err;
  int exit_status = -1;  // valid when exited
  bool exited = false;   // false: killed by a signal or by the deadline
  int signal = 0;        // the signal that ended it, when not exited
  bool timed_out = false;
  AccountingReport report;  // empty if none was written

  // The report's value for key, or "" when absent.
  std::string at(const std::string &key) const;
};

// With QUORLIN_TEST_RECORDER naming the recorder library, the run is a
// round trip (round_trip.h): recorded, then replayed, and the two compared.
RunResult run_quorlin(const RunOptions &options);

// The run itself, never recorded.
RunResult run_quorlin_once(const RunOptions &options);

// The path of the binary under test, set from the command line.
void set_quorlin_path(const std::string &path);
