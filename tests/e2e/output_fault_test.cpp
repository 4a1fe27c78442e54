// Standard output that cannot take quorlin's lines, standard descriptors
// closed at start, and the C library failures that a preloaded library
// injects: the handler that cannot be installed and the report's one write.
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "preload.h"
#include "quorlin_runner.h"
#include "run_checks.h"
#include "scenarios.h"

namespace {

// valgrind opens its log before quorlin starts, and a closed standard output
// is the first free number it gets: quorlin then finds descriptor 1 open.
constexpr const char *closed_output_taken =
    "under valgrind (QUORLIN_EMULATOR) descriptor 1 holds valgrind's log, so it cannot be closed for quorlin";

bool closed_output_is_taken() {
  const char *emulator = std::getenv("QUORLIN_EMULATOR");
  return emulator != nullptr && std::string(emulator).find("valgrind") != std::string::npos;
}

struct OutputRow {
  const char *name;
  OutputTarget output;
  bool ignore_sigpipe;
  const char *err;
  const char *streams_created;
};

// Test listings name a row by its name, not its bytes.
void PrintTo(const OutputRow &row, std::ostream *out) { *out << row.name; }

// A line that cannot be delivered fails the run at that line, with every
// buffer given back; a closed standard output fails it before any stream is
// opened, since no line could ever get through.
const OutputRow output_rows[] = {
    {"DeviceFull", OutputTarget::full_device, false, "quorlin: standard output: No space left on device\n", "3"},
    {"ReaderGoneWithSigpipeIgnored", OutputTarget::reader_gone, true, "quorlin: standard output: Broken pipe\n", "3"},
    {"Closed", OutputTarget::closed, false, "quorlin: standard output: Bad file descriptor\n", "0"},
};

class UndeliverableOutput : public ::testing::TestWithParam<OutputRow> {};

TEST_P(UndeliverableOutput, FailsTheRun) {
  const OutputRow &row = GetParam();
  if (row.output == OutputTarget::closed && closed_output_is_taken())
    GTEST_SKIP() << closed_output_taken;
  RunOptions options;
  options.scenario = three_sets;
  options.process.output = row.output;
  options.process.ignore_sigpipe = row.ignore_sigpipe;
  const RunResult run = run_quorlin(options);
  ASSERT_TRUE(ended_with(run, 1));
  EXPECT_EQ(run.err, row.err);
  EXPECT_EQ(run.at("streams.created"), row.streams_created);
  expect_all_released(run);
}

INSTANTIATE_TEST_SUITE_P(Targets, UndeliverableOutput, ::testing::ValuesIn(output_rows),
                         [](const ::testing::TestParamInfo<OutputRow> &row) { return row.param.name; });

// A reader that goes away kills quorlin with SIGPIPE, as it does any filter.
TEST(Output, ReaderGoneEndsTheRunBySigpipe) {
  RunOptions options;
  options.scenario = three_sets;
  options.process.output = OutputTarget::reader_gone;
  const RunResult run = run_quorlin(options);
  ASSERT_FALSE(run.timed_out);
  EXPECT_FALSE(run.exited);
  EXPECT_EQ(run.signal, SIGPIPE);
  EXPECT_EQ(run.err, "");
}

// With standard input and error closed, the library's descriptors must not
// take their numbers: the run prints and ends as it would with them open.
TEST(Output, ClosedInputAndErrorAreNoPlaceForDescriptors) {
  RunOptions options;
  options.scenario =
      "mode scripted\nstream 0 100 idle\nstream 1 100 "
      "hangup\nstream 2 100 idle\n";
  options.process.close_input = true;
  options.process.close_error = true;
  const RunResult run = run_quorlin(options);
  ASSERT_TRUE(ended_with(run, 1));
  EXPECT_EQ(run.out, "100 100 100 \n");
  expect_all_released(run);
}

// Standard input and output both closed: the first free number is 0, then 1,
// which a stream's descriptor must never get.
TEST(Output, ClosedInputAndOutputFailAtOnce) {
  if (closed_output_is_taken())
    GTEST_SKIP() << closed_output_taken;
  RunOptions options;
  options.scenario = three_sets;
  options.process.close_input = true;
  options.process.output = OutputTarget::closed;
  const RunResult run = run_quorlin(options);
  ASSERT_TRUE(ended_with(run, 1));
  EXPECT_EQ(run.err, "quorlin: standard output: Bad file descriptor\n");
  EXPECT_EQ(run.at("streams.created"), "0");
}

// Runs on the preload library; it reaches quorlin only when quorlin is
// started directly, not behind an emulator.
class Preloaded : public ::testing::Test {
protected:
  void SetUp() override {
    if (const std::string reason = preload_unreachable(); !reason.empty())
      GTEST_SKIP() << reason;
  }

  // A fresh path for a log of the preload library's.
  static std::string log_path(const char *name) {
    const std::string path = ::testing::TempDir() + name + "-" + std::to_string(getpid());
    std::remove(path.c_str());
    return path;
  }

  // What the preload library wrote to the log at path, which is then removed.
  static std::string take_log(const std::string &path) {
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::remove(path.c_str());
    return text;
  }

  static RunOptions preloaded(const std::string &variable) {
    RunOptions options;
    options.process.environment = preload_environment(QUORLIN_FAULT_PRELOAD);
    options.process.environment.push_back(variable);
    return options;
  }
};

TEST_F(Preloaded, HandlerThatCannotBeInstalledEndsWithStatus255) {
  RunOptions options = preloaded("QUORLIN_PRELOAD_SIGNAL_FAILS=1");
  options.scenario = three_sets;
  const RunResult run = run_quorlin(options);
  ASSERT_TRUE(ended_with(run, 255));
  // %m is the description of the errno that signal() left; no newline follows.
  EXPECT_EQ(run.out, "Failed to install signal handler: Invalid argument");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.at("streams.created"), "0");
}

TEST_F(Preloaded, FailureReportLeavesInOneWrite) {
  const std::string log = log_path("quorlin-error-writes");
  RunOptions options = preloaded("QUORLIN_PRELOAD_ERROR_WRITES=" + log);
  options.scenario = std::string(three_sets) + "fail get_buffer 5 message sensor lost\n";
  const RunResult run = run_quorlin(options);
  ASSERT_FALSE(run.timed_out);
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.out, "100 100 100 \n");
  EXPECT_EQ(run.err, "quorlin: sensor lost\n");
  EXPECT_EQ(take_log(log), std::to_string(run.err.size()) + "\n") << "sizes of the writes to standard error";
}

// With standard error closed at start, the report is written to the /dev/null
// put in its place, never into a descriptor that the library handed out: the
// first the library makes is a counter's, which would take the report's bytes
// as a count of buffers.
TEST_F(Preloaded, ReportOfClosedErrorGoesToNull) {
  const std::string log = log_path("quorlin-error-targets");
  RunOptions options = preloaded("QUORLIN_PRELOAD_ERROR_TARGETS=" + log);
  options.scenario =
      std::string("library readiness counter\n") + three_sets + "fail get_buffer 5 message sensor lost\n";
  options.process.close_error = true;
  const RunResult run = run_quorlin(options);
  ASSERT_TRUE(ended_with(run, 1));
  EXPECT_EQ(run.out, "100 100 100 \n");
  expect_all_released(run);
  EXPECT_EQ(take_log(log), "/dev/null\n") << "what descriptor 2 was at each write to it";
}

}  // namespace
