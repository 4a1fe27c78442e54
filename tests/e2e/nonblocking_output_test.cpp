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

}  // namespace
