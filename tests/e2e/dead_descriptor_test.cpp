// Streams whose descriptors hang up: a stream that already holds its frame
// still completes the set, and only a stream that needs a frame fails the run,
// so what quorlin prints and reports does not depend on the order in which
// the streams' frames arrive.
#include <string>

#include <gtest/gtest.h>

#include "quorlin_runner.h"
#include "run_checks.h"

namespace {

struct ArrivalRow {
  const char *name;
  const char *scenario;  // after "mode scripted"
  const char *out;
  const char *err;
};

// Test listings name a row by its name, not its bytes.
void PrintTo(const ArrivalRow &row, std::ostream *out) { *out << row.name; }

constexpr const char *one_set = "100 100 100 \n";
constexpr const char *stream_1_hung_up = "quorlin: stream 1: descriptor hung up\n";
constexpr const char *two_sets = "300 300 300 \n400 400 400 \n";

// Each group scripts the same frames and arrival orders that differ by the
// delays (@MS): whether the stream that hangs up delivers its last frame
// before or after the others, the run ends the same way.
const ArrivalRow rows[] = {
    // Stream 1 hangs up right after its only frame, which completes one set.
    {"OneSetAllAtOnce", "stream 0 100 idle\nstream 1 100 hangup\nstream 2 100 idle\n", one_set, stream_1_hung_up},
    {"OneSetFirstStreamLate", "stream 0 100@200 idle\nstream 1 100 hangup\nstream 2 100 idle\n", one_set,
     stream_1_hung_up},
    {"OneSetLastStreamLate", "stream 0 100 idle\nstream 1 100 hangup\nstream 2 100@200 idle\n", one_set,
     stream_1_hung_up},
    {"OneSetHangingUpStreamLate", "stream 0 100 idle\nstream 1 100@200 hangup\nstream 2 100 idle\n", one_set,
     stream_1_hung_up},
    // Two sets, a frame on stream 2 that the first cycle gives back, and a
    // hang-up of stream 2 too once it has delivered a frame no other matches.
    {"TwoSetsHangingUpStreamLate",
     "stream 0 100 200 300 400 idle\nstream 1 300@20 400@20 hangup\nstream 2 150 300 400 18446744073709551615 hangup\n",
     two_sets, stream_1_hung_up},
    {"TwoSetsHangingUpStreamFirst",
     "stream 0 100 200 300@20 400@20 idle\nstream 1 300 400 hangup\n"
     "stream 2 150 300@20 400@20 18446744073709551615 hangup\n",
     two_sets, stream_1_hung_up},
    {"TwoSetsOtherHangUpFirst",
     "stream 0 100 200 300@20 400@20 idle\nstream 1 300@20 400@40 hangup\n"
     "stream 2 150 300 400 18446744073709551615 hangup\n",
     two_sets, stream_1_hung_up},
    // A stream whose held frame the prune pass gives back needs another,
    // which its dead descriptor can never deliver: the run fails there.
    {"HeldFramePrunedAfterTheHangUp", "stream 0 200@100 idle\nstream 1 100 hangup\nstream 2 200@100 idle\n", "",
     stream_1_hung_up},
};

class ArrivalOrder : public ::testing::TestWithParam<ArrivalRow> {};

TEST_P(ArrivalOrder, EndsTheSameWay) {
  const ArrivalRow &row = GetParam();
  RunOptions options;
  options.scenario = std::string("mode scripted\n") + row.scenario;
  const RunResult run = run_quorlin(options);
  ASSERT_TRUE(ended_with(run, 1));
  EXPECT_EQ(run.out, row.out);
  EXPECT_EQ(run.err, row.err);
  expect_all_released(run);
  // Stream 1 only ever held the frame it fetched last, then hung up.
  EXPECT_LE(std::stoi(run.at("stream.1.max_held")), 1);
}

INSTANTIATE_TEST_SUITE_P(Scripts, ArrivalOrder, ::testing::ValuesIn(rows),
                         [](const ::testing::TestParamInfo<ArrivalRow> &row) { return row.param.name; });

}  // namespace
