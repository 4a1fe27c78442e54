// The quorlin binary end to end: its lines, its reports, its exit statuses
// and the two ways SIGINT ends it, on virtual camera scenarios.
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "library_variant.h"
#include "quorlin_runner.h"

namespace {

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    lines.push_back(line);
  return lines;
}

// Every line is one timestamp three times, each followed by a space, and the
// output ends with a complete line.
void expect_synchronized_lines(const std::string &out) {
  static const std::regex line_shape("([0-9]+) \\1 \\1 ");
  EXPECT_TRUE(out.empty() || out.back() == '\n') << "unfinished line: " << out;
  for (const std::string &line : lines_of(out))
    EXPECT_TRUE(std::regex_match(line, line_shape)) << "line: '" << line << "'";
}

// Every buffer fetched went back and every object was released.
void expect_all_released(const RunResult &run) {
  ASSERT_FALSE(run.report.empty()) << "no accounting report";
  EXPECT_EQ(run.at("buffers.outstanding"), "0");
  EXPECT_EQ(run.at("streams.alive"), "0");
  EXPECT_EQ(run.at("channels.alive"), "0");
  EXPECT_EQ(check_maps_alive(run.report, 0), "");
  EXPECT_EQ(run.at("misuse.count"), "0") << run.at("misuse.0");
}

const char *const three_sets =
    "mode scripted\n"
    "stream 0 100 200 300 idle\n"
    "stream 1 100 150 200 300 idle\n"
    "stream 2 100 200 300 idle\n";

TEST(Quorlin, PrintsOneLinePerSetAndStopsWithTheInterruptedWait) {
  RunOptions options;
  options.scenario = three_sets;
  options.interrupt_after_lines = 3;
  options.interrupt_when_waiting = true;
  const RunResult run = run_quorlin(options);
  ASSERT_FALSE(run.timed_out);
  EXPECT_EQ(run.out, "100 100 100 \n200 200 200 \n300 300 300 \n");
  EXPECT_EQ(run.err, "quorlin: : Interrupted system call\n");
  EXPECT_TRUE(run.exited);
  EXPECT_EQ(run.exit_status, 1);
  expect_all_released(run);
}

// A SIGINT outside the wait lets the cycle under way finish and print its
// line, then quorlin stops cleanly.
struct StopCase {
  const char *name;
  const char *signal_rule;
  const char *expected_out;
};

// Test listings name a row by its name, not its bytes.
void PrintTo(const StopCase &row, std::ostream *out) { *out << row.name; }

class StopOutsideTheWait : public ::testing::TestWithParam<StopCase> {};

TEST_P(StopOutsideTheWait, FinishesTheLineAndExitsZero) {
  const StopCase &c = GetParam();
  RunOptions options;
  options.scenario = std::string(three_sets) + c.signal_rule;
  const RunResult run = run_quorlin(options);
  ASSERT_FALSE(run.timed_out);
  EXPECT_EQ(run.out, c.expected_out);
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(run.exited);
  EXPECT_EQ(run.exit_status, 0);
  expect_all_released(run);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StopOutsideTheWait,
    ::testing::Values(
        // During set-up: no cycle runs.
        StopCase{"DuringSetUp", "sigint stream_start 3\n", ""},
        // While fetching the second set's frames.
        StopCase{"DuringACycle", "sigint get_buffer 5\n", "100 100 100 \n200 200 200 \n"},
        // While the first line is printed and its frames go back.
        StopCase{"DuringPrinting", "sigint buffer_unref 2\n", "100 100 100 \n"}),
    [](const ::testing::TestParamInfo<StopCase> &row) { return row.param.name; });

// Each row makes one library call fail; quorlin reports it in one line and
// exits 1 with everything given back and released.
struct FailureCase {
  const char *name;
  const char *scenario;
  const char *expected_err;
  const char *maps_alive;  // settings maps never handed to a stream
};

// Test listings name a row by its name, not its bytes.
void PrintTo(const FailureCase &row, std::ostream *out) { *out << row.name; }

class LibraryFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(LibraryFailure, IsReportedInOneLine) {
  const FailureCase &c = GetParam();
  RunOptions options;
  options.scenario = std::string(three_sets) + c.scenario;
  const RunResult run = run_quorlin(options);
  ASSERT_FALSE(run.timed_out);
  EXPECT_EQ(run.err, c.expected_err);
  EXPECT_TRUE(run.exited);
  EXPECT_EQ(run.exit_status, 1);
  expect_synchronized_lines(run.out);
  ASSERT_FALSE(run.report.empty());
  EXPECT_EQ(run.at("buffers.outstanding"), "0");
  EXPECT_EQ(run.at("streams.alive"), "0");
  EXPECT_EQ(run.at("channels.alive"), "0");
  EXPECT_EQ(check_maps_alive(run.report, std::stoi(c.maps_alive)), "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LibraryFailure,
    ::testing::Values(
        FailureCase{"Channel", "channel missing\n", "quorlin: video channel 1 is not available\n", "0"},
        FailureCase{"ResolutionQuery", "fail get_resolutions 1 message query refused\n",
                    "quorlin: query refused\n", "0"},
        FailureCase{"ResolutionCount", "resolutions 640x360 960x540 1280x720\n",
                    "quorlin: channel 1 reported 3 minmax resolutions for format 3, expected 2\n", "0"},
        FailureCase{"StreamCreation", "fail stream_new 1 message no stream\n", "quorlin: no stream\n", "2"},
        FailureCase{"StreamStart", "fail stream_start 2 message not started\n", "quorlin: not started\n", "1"},
        FailureCase{"Descriptor", "fail get_fd 4 message no descriptor\n", "quorlin: no descriptor\n", "0"},
        FailureCase{"Fetch", "fail get_buffer 4 code 7 message fetch broke\n", "quorlin: fetch broke\n", "0"},
        FailureCase{"SilentStart", "fail stream_start 1 silent\n",
                    "quorlin: zyl_stream_start failed without an error message\n", "2"}),
    [](const ::testing::TestParamInfo<FailureCase> &row) { return row.param.name; });

TEST(Quorlin, HungUpStreamIsReported) {
  RunOptions options;
  options.scenario = "mode scripted\nstream 0 100 idle\nstream 1 100 hangup\nstream 2 100 idle\n";
  const RunResult run = run_quorlin(options);
  ASSERT_FALSE(run.timed_out);
  EXPECT_EQ(run.out, "100 100 100 \n");
  EXPECT_EQ(run.err, "quorlin: stream 1: descriptor hung up\n");
  EXPECT_EQ(run.exit_status, 1);
  expect_all_released(run);
}

// A give-back that fails mid-line leaves the line unfinished; the partial line
// reaches the shared pipe before the report.
TEST(Quorlin, GiveBackFailureLeavesThePartialLineBeforeTheReport) {
  RunOptions options;
  options.scenario = std::string(three_sets) + "fail buffer_unref 6 message give-back refused\n";
  options.merge_output = true;
  const RunResult run = run_quorlin(options);
  ASSERT_FALSE(run.timed_out);
  // Line one's frames go back with give-backs 1-3, the cycle gives back the
  // 150 with call 4, and call 6 is the second of line two.
  EXPECT_EQ(run.out, "100 100 100 \n200 200 quorlin: give-back refused\n");
  EXPECT_EQ(run.exit_status, 1);
  // Only the refused buffer stays out; the line's third frame went back.
  EXPECT_EQ(run.at("buffers.outstanding"), "1");
  EXPECT_EQ(run.at("streams.alive"), "0");
}

TEST(Quorlin, LiveCameraGivesIncreasingSynchronizedLines) {
  RunOptions options;
  options.interrupt_after_lines = 5;
  const RunResult run = run_quorlin(options);
  ASSERT_FALSE(run.timed_out);
  const std::vector<std::string> lines = lines_of(run.out);
  ASSERT_GE(lines.size(), 5u);
  expect_synchronized_lines(run.out);
  for (std::size_t i = 1; i < lines.size(); ++i)
    EXPECT_LT(std::stoull(lines[i - 1]), std::stoull(lines[i]));
  // Either legal ending: the stop after a line, or the interrupted wait.
  EXPECT_TRUE(run.exited);
  if (run.exit_status == 0)
    EXPECT_EQ(run.err, "");
  else
    EXPECT_EQ(run.err, "quorlin: : Interrupted system call\n");
  expect_all_released(run);
}

}  // namespace
