// Every library call quorlin makes, failed in turn through the virtual camera,
// and SIGINT raised inside calls of every kind: what the run prints, how it
// ends and what it leaves held or alive.
#include <string>

#include <gtest/gtest.h>

#include "library_variant.h"
#include "quorlin_runner.h"
#include "run_checks.h"
#include "scenarios.h"

namespace {

struct SweepRow {
  const char *name;
  const char *statement;  // added to the scenario: the fail line, or what else fails
  const char *out;        // all of standard output
  const char *err;        // all of standard error
  int streams_created;
  int maps_alive;       // stream settings never handed to a stream
  int outstanding;      // buffers the library still counts as held
  int twice_held = -1;  // the stream that held two buffers: its refused one and the next
};

// Test listings name a row by its name, not its bytes.
void PrintTo(const SweepRow &row, std::ostream *out) { *out << row.name; }

// One row per call that takes an error slot and so can fail, and the two
// answers of the channel that fail set-up without a failing call. The
// settings-map calls, zyl_buffer_get_frame and zyl_frame_get_timestamp take
// no error slot, and appear only in the signal table below. Streams exist
// only from their zyl_stream_new; the virtual camera's stream takes over its
// settings map, even when its creation fails, so the maps still alive are the
// ones set-up never reached. The filter map and channel are always released.
const SweepRow rows[] = {
    // Set-up: the report, no line, and nothing of what set-up obtained kept.
    {"ChannelGet", "fail channel_get 1", "", "quorlin: injected failure of channel_get call 1\n", 0, 0, 0},
    {"ChannelMissing", "channel missing", "", "quorlin: video channel 1 is not available\n", 0, 0, 0},
    {"ChannelGetSilent", "fail channel_get 1 silent", "", "quorlin: zyl_channel_get failed without an error message\n",
     0, 0, 0},
    {"ResolutionQuery", "fail get_resolutions 1", "", "quorlin: injected failure of get_resolutions call 1\n", 0, 0, 0},
    {"ResolutionQuerySilent", "fail get_resolutions 1 silent", "",
     "quorlin: zyl_channel_get_resolutions failed without an error message\n", 0, 0, 0},
    {"ResolutionCount", "resolutions 640x360 960x540 1280x720", "",
     "quorlin: channel 1 reported 3 minmax resolutions for format 3, expected 2\n", 0, 0, 0},
    {"FirstStreamCreation", "fail stream_new 1", "", "quorlin: injected failure of stream_new call 1\n", 0, 2, 0},
    {"SecondStreamCreation", "fail stream_new 2", "", "quorlin: injected failure of stream_new call 2\n", 1, 1, 0},
    {"ThirdStreamCreation", "fail stream_new 3", "", "quorlin: injected failure of stream_new call 3\n", 2, 0, 0},
    {"StreamCreationSilent", "fail stream_new 2 silent", "",
     "quorlin: zyl_stream_new failed without an error message\n", 1, 1, 0},
    {"FirstStreamStart", "fail stream_start 1", "", "quorlin: injected failure of stream_start call 1\n", 1, 2, 0},
    {"SecondStreamStart", "fail stream_start 2", "", "quorlin: injected failure of stream_start call 2\n", 2, 1, 0},
    {"StreamStartSilent", "fail stream_start 2 silent", "",
     "quorlin: zyl_stream_start failed without an error message\n", 2, 1, 0},
    {"ThirdStreamStart", "fail stream_start 3", "", "quorlin: injected failure of stream_start call 3\n", 3, 0, 0},
    // The cycle's descriptors, before anything is fetched.
    {"FirstDescriptor", "fail get_fd 1", "", "quorlin: injected failure of get_fd call 1\n", 3, 0, 0},
    {"SecondDescriptor", "fail get_fd 2", "", "quorlin: injected failure of get_fd call 2\n", 3, 0, 0},
    {"ThirdDescriptor", "fail get_fd 3", "", "quorlin: injected failure of get_fd call 3\n", 3, 0, 0},
    {"DescriptorSilent", "fail get_fd 2 silent", "", "quorlin: zyl_stream_get_fd failed without an error message\n", 3,
     0, 0},
    {"ThirdCycleDescriptor", "fail get_fd 9", "100 100 100 \n200 200 200 \n",
     "quorlin: injected failure of get_fd call 9\n", 3, 0, 0},
    // Fetches: the frames the cycle already holds go back with the failure.
    {"FetchWithNothingHeld", "fail get_buffer 1", "", "quorlin: injected failure of get_buffer call 1\n", 3, 0, 0},
    {"FetchWithOneHeld", "fail get_buffer 2", "", "quorlin: injected failure of get_buffer call 2\n", 3, 0, 0},
    {"FetchWithTwoHeld", "fail get_buffer 3", "", "quorlin: injected failure of get_buffer call 3\n", 3, 0, 0},
    {"FetchSilent", "fail get_buffer 2 silent", "", "quorlin: zyl_stream_get_buffer failed without an error message\n",
     3, 0, 0},
    {"FetchInSecondCycle", "fail get_buffer 5", "100 100 100 \n", "quorlin: injected failure of get_buffer call 5\n", 3,
     0, 0},
    {"FetchAfterThePrune", "fail get_buffer 7", "100 100 100 \n", "quorlin: injected failure of get_buffer call 7\n", 3,
     0, 0},
    // Code 13 is no failure: the stream is fetched from again after the next wait.
    {"FetchNothingReady", "fail get_buffer 2 code 13", three_sets_lines, interrupted_wait, 3, 0, 0},
    {"FetchNothingReadyAfterThePrune", "fail get_buffer 7 code 13", three_sets_lines, interrupted_wait, 3, 0, 0},
    // The cycle ignores a refused give-back of an older frame: the lines are
    // unchanged, and only that buffer stays out, on stream 1.
    {"CycleGiveBack", "fail buffer_unref 4", three_sets_lines, interrupted_wait, 3, 0, 1, 1},
    {"CycleGiveBackSilent", "fail buffer_unref 4 silent", three_sets_lines, interrupted_wait, 3, 0, 1, 1},
    // The run loop's give-backs: the line stops after the refused frame's
    // timestamp; the line's other frames still go back.
    {"FirstGiveBackOfALine", "fail buffer_unref 1", "100 ", "quorlin: injected failure of buffer_unref call 1\n", 3, 0,
     1},
    {"LastGiveBackOfALine", "fail buffer_unref 3", "100 100 100 ", "quorlin: injected failure of buffer_unref call 3\n",
     3, 0, 1},
    {"GiveBackAfterAnIgnoredOne", "fail buffer_unref 5", "100 100 100 \n200 ",
     "quorlin: injected failure of buffer_unref call 5\n", 3, 0, 1},
    {"GiveBackOfTheThirdLine", "fail buffer_unref 10", "100 100 100 \n200 200 200 \n300 300 300 ",
     "quorlin: injected failure of buffer_unref call 10\n", 3, 0, 1},
    {"GiveBackSilent", "fail buffer_unref 2 silent", "100 100 ",
     "quorlin: zyl_stream_buffer_unref failed without an error message\n", 3, 0, 1},
};

class FaultSweep : public ::testing::TestWithParam<SweepRow> {};

TEST_P(FaultSweep, EndsAsStatedWithNothingElseKept) {
  const SweepRow &row = GetParam();
  RunOptions options;
  options.scenario = std::string(three_sets) + row.statement + "\n";
  // Rows whose run survives the failure end in the idle streams' wait.
  options.interrupt_after_lines = 3;
  options.interrupt_when_waiting = true;
  const RunResult run = run_quorlin(options);
  ASSERT_TRUE(ended_with(run, 1));
  EXPECT_EQ(run.out, row.out);
  EXPECT_EQ(run.err, row.err);

  ASSERT_FALSE(run.report.empty()) << "no accounting report";
  const bool injected = std::string(row.statement).rfind("fail ", 0) == 0;
  EXPECT_EQ(run.at("failures.injected"), injected ? "1" : "0") << "the failure never happened";
  EXPECT_EQ(run.at("misuse.count"), "0") << run.at("misuse.0");
  EXPECT_EQ(run.at("streams.created"), std::to_string(row.streams_created));
  EXPECT_EQ(run.at("streams.alive"), "0");
  EXPECT_EQ(run.at("channels.alive"), "0");
  EXPECT_EQ(check_maps_alive(run.report, row.maps_alive), "");
  EXPECT_EQ(run.at("buffers.outstanding"), std::to_string(row.outstanding));
  for (int i = 0; i < row.streams_created; ++i) {
    const std::string stream = "stream." + std::to_string(i) + ".";
    EXPECT_EQ(run.at(stream + "released"), "1") << stream;
    if (i == row.twice_held) {
      EXPECT_EQ(run.at(stream + "max_held"), "2") << stream;
    } else {
      EXPECT_LE(std::stoi(run.at(stream + "max_held")), 1) << stream << "max_held";
    }
  }
  if (row.twice_held >= 0) {
    EXPECT_EQ(run.at("stream." + std::to_string(row.twice_held) + ".held"), "1");
  }
}

INSTANTIATE_TEST_SUITE_P(EveryCall, FaultSweep, ::testing::ValuesIn(rows),
                         [](const ::testing::TestParamInfo<SweepRow> &row) { return row.param.name; });

// A SIGINT outside the wait lets the cycle under way finish and print its
// line, then quorlin stops with status 0, whichever call it arrived in.
struct SignalRow {
  const char *name;
  const char *sigint;  // the scenario's sigint line
  int lines;           // the lines of the cycle under way, and before it
};

// Test listings name a row by its name, not its bytes.
void PrintTo(const SignalRow &row, std::ostream *out) { *out << row.name; }

const SignalRow signal_rows[] = {
    {"FirstMap", "map_new 1", 0},
    {"LastSetting", "map_set 14", 0},
    {"Channel", "channel_get 1", 0},
    {"ResolutionQuery", "get_resolutions 1", 0},
    {"SecondStreamCreation", "stream_new 2", 0},
    {"FirstStreamStart", "stream_start 1", 0},
    {"FirstDescriptor", "get_fd 1", 1},
    {"LastFetchOfTheFirstCycle", "get_buffer 3", 1},
    {"FrameOfAFetch", "buffer_get_frame 2", 1},
    {"TimestampWhilePrinting", "frame_get_timestamp 8", 1},
    {"LastGiveBackOfALine", "buffer_unref 3", 1},
    {"DescriptorOfTheSecondCycle", "get_fd 5", 2},
    {"PruneGiveBack", "buffer_unref 4", 2},
    {"TimestampOfTheRefetch", "frame_get_timestamp 16", 2},
    {"FetchAfterThePrune", "get_buffer 7", 2},
    {"FirstFetchOfTheThirdCycle", "get_buffer 8", 3},
    {"LastGiveBackOfTheThirdLine", "buffer_unref 10", 3},
};

class SignalSweep : public ::testing::TestWithParam<SignalRow> {};

TEST_P(SignalSweep, FinishesTheCycleAndStopsCleanly) {
  const SignalRow &row = GetParam();
  RunOptions options;
  options.scenario = std::string(three_sets) + "sigint " + row.sigint + "\n";
  const RunResult run = run_quorlin(options);
  ASSERT_TRUE(ended_with(run, 0));
  EXPECT_EQ(run.out, std::string(three_sets_lines).substr(0, 13 * static_cast<std::size_t>(row.lines)));
  EXPECT_EQ(run.err, "");

  ASSERT_FALSE(run.report.empty()) << "no accounting report";
  EXPECT_EQ(run.at("signals.raised"), "1") << "the signal never came";
  EXPECT_EQ(run.at("misuse.count"), "0") << run.at("misuse.0");
  EXPECT_EQ(run.at("streams.alive"), "0");
  EXPECT_EQ(run.at("channels.alive"), "0");
  EXPECT_EQ(check_maps_alive(run.report, 0), "");
  EXPECT_EQ(run.at("buffers.outstanding"), "0");
}

INSTANTIATE_TEST_SUITE_P(InsideCalls, SignalSweep, ::testing::ValuesIn(signal_rows),
                         [](const ::testing::TestParamInfo<SignalRow> &row) { return row.param.name; });

}  // namespace
