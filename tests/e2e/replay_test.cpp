// quorlin on hand-written recordings: each kind of ending a recorded run can
// have comes again, with the same lines, report, exit status and calls.
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "quorlin_runner.h"
#include "run_checks.h"
#include "scenarios.h"

namespace {

// quorlin's calls, counted together as `@cN` counts them: set-up makes 26, a
// cycle 3 (get_fd) before its first wait, and a cycle whose three frames come
// at one wait 9 more to fetch them, 3 for the prune pass and 6 for the line.
// So the waits of such cycles come after calls 29, 50, 71, ...
constexpr const char *header = "recording\nmode scripted\nlibrary empty-after-ready 0\n";

constexpr const char *three_sets_at_once =
    "stream 0 100@c29\nstream 1 100@c29\nstream 2 100@c29\n"
    "stream 0 200@c50\nstream 1 200@c50\nstream 2 200@c50\n"
    "stream 0 300@c71\nstream 1 300@c71\nstream 2 300@c71\n";

// Cycle 2: stream 1's first fetch (call 54) finds nothing though its
// descriptor woke the wait after call 50; the next wait, after call 57, gets
// its frame. Cycle 3 is interrupted after its get_fd calls (7-9).
constexpr const char *code_13_then_sigint_in_the_third_wait =
    "stream 0 100@c29 200@c50\n"
    "stream 1 100@c29 200@c57\n"
    "fail get_buffer stream 1 fetch 2@c50 code 13 message no buffer ready on stream 1\n"
    "stream 2 100@c29 200@c50\n"
    "sigint wait after get_fd 9\n"
    "end\n";

// Cycle 2's wait (after call 50) finds stream 0's frame and stream 1's
// descriptor dead; stream 1 needs a frame, so the run fails there, giving
// back the frame stream 0 just delivered.
std::string dead_at_the_second_wait(const char *end) {
  return std::string("stream 0 100@c29 200@c50\nstream 1 100@c29 ") + end + "\nstream 2 100@c29\nend\n";
}

struct Row {
  const char *name;
  std::string recording;     // after the header
  int lines_before_waiting;  // >= 0: a killed run, so the runner ends the wait it stays in
  const char *out;
  const char *err;
  int exit_status;
  std::map<std::string, std::string> report;
};

void PrintTo(const Row &row, std::ostream *out) { *out << row.name; }

const std::map<std::string, std::string> three_cycles = {
    {"calls.get_buffer", "9"},   {"calls.buffer_get_frame", "9"}, {"calls.frame_get_timestamp", "27"},
    {"calls.buffer_unref", "9"}, {"stream.0.fetched", "3"},       {"stream.1.fetched", "3"},
    {"stream.2.fetched", "3"},   {"stream.2.given_back", "3"},    {"failures.injected", "0"},
};

std::map<std::string, std::string> with(std::map<std::string, std::string> values,
                                        const std::map<std::string, std::string> &more) {
  for (const auto &[key, value] : more)
    values[key] = value;
  return values;
}

const std::map<std::string, std::string> dead_stream_1 = {
    {"calls.get_fd", "6"},       {"calls.get_buffer", "4"}, {"calls.frame_get_timestamp", "10"},
    {"calls.buffer_unref", "4"}, {"stream.0.fetched", "2"}, {"stream.0.given_back", "2"},
    {"stream.1.fetched", "1"},   {"stream.2.fetched", "1"}, {"signals.raised", "0"},
};

const Row rows[] = {
    {"SigintInTheFourthWait", std::string(three_sets_at_once) + "sigint wait after get_fd 12\nend\n", -1,
     three_sets_lines, interrupted_wait, 1, with(three_cycles, {{"calls.get_fd", "12"}, {"signals.raised", "1"}})},
    {"SigintBetweenCallsAfterTheThirdLine", std::string(three_sets_at_once) + "sigint buffer_unref 9\nend\n", -1,
     three_sets_lines, "", 0, with(three_cycles, {{"calls.get_fd", "9"}, {"signals.raised", "1"}})},
    {"PerStreamCode13ThenSigintInAWait",
     code_13_then_sigint_in_the_third_wait,
     -1,
     "100 100 100 \n200 200 200 \n",
     interrupted_wait,
     1,
     {{"calls.get_fd", "9"},
      {"calls.get_buffer", "7"},
      {"calls.buffer_get_frame", "6"},
      {"calls.frame_get_timestamp", "18"},
      {"calls.buffer_unref", "6"},
      {"stream.1.fetched", "2"},
      {"failures.injected", "1"},
      {"signals.raised", "1"}}},
    {"HangUp", dead_at_the_second_wait("hangup@c50"), -1, "100 100 100 \n", "quorlin: stream 1: descriptor hung up\n",
     1, dead_stream_1},
    {"Error", dead_at_the_second_wait("error@c50"), -1, "100 100 100 \n",
     "quorlin: stream 1: descriptor reported an error\n", 1, dead_stream_1},
    // Killed after two lines, while stream 0's third frame was being written:
    // that line is cut, so the streams stay idle and quorlin waits again.
    {"KilledRun",
     "stream 0 100@c29\nstream 1 100@c29\nstream 2 100@c29\nstream 0 200@c50\nstream 1 200@c50\n"
     "stream 2 200@c50\nstream 0 300@c7",
     2,
     "100 100 100 \n200 200 200 \n",
     interrupted_wait,
     1,
     {{"calls.get_fd", "9"},
      {"calls.get_buffer", "6"},
      {"calls.frame_get_timestamp", "18"},
      {"calls.buffer_unref", "6"},
      {"stream.0.fetched", "2"},
      {"signals.raised", "0"}}},
};

class Recording : public ::testing::TestWithParam<Row> {};

TEST_P(Recording, ReplaysToTheSameEnd) {
  const Row &row = GetParam();
  RunOptions options;
  options.scenario = header + row.recording;
  if (row.lines_before_waiting >= 0) {
    options.interrupt_after_lines = row.lines_before_waiting;
    options.interrupt_when_waiting = true;
  }
  const RunResult run = run_quorlin(options);
  ASSERT_FALSE(run.timed_out) << "out: " << run.out << "err: " << run.err;
  ASSERT_TRUE(run.exited) << "killed by signal " << run.signal;
  EXPECT_EQ(run.out, row.out);
  EXPECT_EQ(run.err, row.err);
  EXPECT_EQ(run.exit_status, row.exit_status);
  expect_all_released(run);
  for (const auto &[key, value] : row.report)
    EXPECT_EQ(run.at(key), value) << key;
  EXPECT_EQ(run.at("scenario.cut").empty(), row.lines_before_waiting < 0) << run.at("scenario.cut");
}

INSTANTIATE_TEST_SUITE_P(Replay, Recording, ::testing::ValuesIn(rows),
                         [](const ::testing::TestParamInfo<Row> &row) { return row.param.name; });

}  // namespace
