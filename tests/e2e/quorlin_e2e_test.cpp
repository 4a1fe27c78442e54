// The quorlin binary end to end: its lines, its reports, its exit statuses
// and the two ways SIGINT ends it, on virtual camera scenarios.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quorlin_runner.h"
#include "run_checks.h"
#include "scenarios.h"

namespace {

TEST(Quorlin, PrintsOneLinePerSetAndStopsWithTheInterruptedWait) {
  RunOptions options;
  options.scenario = three_sets;
  options.interrupt_after_lines = 3;
  options.interrupt_when_waiting = true;
  const RunResult run = run_quorlin(options);
  ASSERT_FALSE(run.timed_out);
  EXPECT_EQ(run.out, three_sets_lines);
  EXPECT_EQ(run.err, interrupted_wait);
  EXPECT_TRUE(run.exited);
  EXPECT_EQ(run.exit_status, 1);
  expect_all_released(run);
}

// A give-back that fails mid-line leaves the line unfinished; the partial line
// reaches the shared pipe before the report.
TEST(Quorlin, GiveBackFailureLeavesThePartialLineBeforeTheReport) {
  RunOptions options;
  options.scenario = std::string(three_sets) + "fail buffer_unref 6 message give-back refused\n";
  options.process.merge_output = true;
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
    EXPECT_EQ(run.err, interrupted_wait);
  expect_all_released(run);
}

}  // namespace
