// A standard output handed down non-blocking, whose reader falls behind: the
// lines are late, not lost, and the run ends as it does on a blocking pipe.
#include <gtest/gtest.h>

#include "quorlin_runner.h"
#include "run_checks.h"

namespace {

// Some 240 kB of lines, several times what a pipe holds, then a failure.
constexpr const char *long_flood =
    "mode flood\n"
    "flood 1000000 1\n"
    "fail get_buffer 30000 message end of the flood\n";

TEST(NonBlockingOutput, FullPipeIsWaitedForAndEveryLineArrives) {
  RunOptions blocking;
  blocking.scenario = long_flood;
  const RunResult expected = run_quorlin(blocking);
  ASSERT_TRUE(expected.exited);
  ASSERT_EQ(expected.exit_status, 1);
  ASSERT_EQ(expected.err, "quorlin: end of the flood\n");

  RunOptions nonblocking = blocking;
  nonblocking.process.output = OutputTarget::nonblocking_pipe;
  nonblocking.reader_away_until_full = true;
  const RunResult run = run_quorlin(nonblocking);
  ASSERT_TRUE(ended_with(run, 1));
  EXPECT_EQ(run.err, expected.err);
  EXPECT_EQ(run.out.size(), expected.out.size());
  EXPECT_TRUE(run.out == expected.out) << "the lines differ from those of the blocking run";
  EXPECT_EQ(run.at("buffers.outstanding"), "0");
  EXPECT_EQ(run.at("streams.alive"), "0");
}

// A SIGINT while quorlin waits for room only delays the line: once the
// reader drains the pipe, every line written so far arrives, and the run
// stops as after any SIGINT outside the cycle's wait.
TEST(NonBlockingOutput, InterruptWhileWaitingForRoomStopsAfterTheLine) {
  RunOptions blocking;
  blocking.scenario = long_flood;
  const RunResult whole = run_quorlin(blocking);
  ASSERT_EQ(whole.err, "quorlin: end of the flood\n");

  RunOptions interrupted = blocking;
  interrupted.process.output = OutputTarget::nonblocking_pipe;
  interrupted.reader_away_until_full = true;
  interrupted.interrupt_when_output_full = true;
  const RunResult run = run_quorlin(interrupted);
  ASSERT_FALSE(run.timed_out);
  ASSERT_TRUE(run.exited) << "killed by signal " << run.signal;
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.err, "");
  // More than the pipe held when the signal came, and the whole run's lines
  // up to the stop, the last one complete.
  EXPECT_GT(run.out.size(), 16u * 1024u);
  EXPECT_LT(run.out.size(), whole.out.size());
  EXPECT_TRUE(whole.out.compare(0, run.out.size(), run.out) == 0) << "the lines differ from those of the whole run";
  expect_synchronized_lines(run.out);
  expect_all_released(run);
}

}  // namespace
