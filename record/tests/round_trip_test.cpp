// Live runs recorded and replayed: N lines, then a SIGINT that lands in the
// wait or between calls. (The end-to-end table's scenarios round-trip as
// record.round_trip.*, through the runner.)
#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "recorded_quorlin.h"
#include "round_trip.h"

namespace {

struct LiveRow {
  const char *name;
  const char *scenario;  // "" for the live default
  bool interrupt_when_waiting;
  const char *sigint;  // what the recording must say of the SIGINT, "" for either
};

void PrintTo(const LiveRow &row, std::ostream *out) { *out << row.name; }

const LiveRow live_rows[] = {
    // Frames a quarter of a second apart, so that a SIGINT sent once quorlin
    // blocks in its wait lands there before the next frame wakes it, behind
    // an emulator on a loaded machine too.
    {"SigintInTheWait", "mode live\nrate 4\n", true, "sigint wait after get_fd "},
    // The camera raises it in a give-back: between two of quorlin's calls.
    {"SigintBetweenCalls", "mode live\nsigint buffer_unref 15\n", false, "sigint buffer_unref 15\n"},
    // From outside at any moment: in the wait, or between calls.
    {"SigintAtAnyMoment", "", false, ""},
};

class LiveRoundTrip : public ::testing::TestWithParam<LiveRow> {};

TEST_P(LiveRoundTrip, ReplaysTheSameLinesReportAndEnd) {
  const LiveRow &row = GetParam();
  RunOptions options;
  options.scenario = row.scenario;
  options.interrupt_after_lines = 5;
  options.interrupt_when_waiting = row.interrupt_when_waiting;
  RunResult recorded;
  std::string recording;
  ASSERT_NO_THROW(recorded = run_round_trip(options, recorder_library(), &recording));
  ASSERT_FALSE(recorded.timed_out);
  EXPECT_GE(std::count(recorded.out.begin(), recorded.out.end(), '\n'), 5);
  const std::string statements = statements_of(recording);
  EXPECT_NE(statements.find(row.sigint), std::string::npos) << statements;
  EXPECT_EQ(statements.substr(statements.size() - 4), "end\n");
}

INSTANTIATE_TEST_SUITE_P(Rows, LiveRoundTrip, ::testing::ValuesIn(live_rows),
                         [](const ::testing::TestParamInfo<LiveRow> &row_info) { return row_info.param.name; });

}  // namespace
