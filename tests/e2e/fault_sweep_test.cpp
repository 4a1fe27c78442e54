// Every library call quorlin makes, failed in turn through the virtual camera,
// and SIGINT raised inside calls of every kind: what the run prints, how it
// ends and what it leaves held or alive.
#include <string>

#include <gtest/gtest.h>

#include "library_variant.h"
#include "quorlin_runner.h"

namespace {

// Call by call (counts per operation, 1-based):
//   set-up     channel_get 1, get_resolutions 1, then stream_new k and
//              stream_start k for stream k = 1..3
//   cycle 1    get_fd 1-3, get_buffer 1-3 (all at 100); line 1 gives back
//              with buffer_unref 1-3
//   cycle 2    get_fd 4-6, get_buffer 4-6 (200 150 200); the cycle gives the
//              150 back with buffer_unref 4 and waits on stream 1 again, which
//              delivers its 200 with get_buffer 7; line 2 gives back with 5-7
//   cycle 3    get_fd 7-9, get_buffer 8-10 (all at 300); line 3: unref 8-10
//   cycle 4    waits on idle streams until SIGINT.
// Within a cycle each fetch takes buffer_get_frame and frame_get_timestamp
// once, each prune pass reads every held frame's timestamp again, and each
// line reads each timestamp once more as it prints: frame_get_timestamp 1-9
// for cycle 1 and line 1, 10-22 for cycle 2 and line 2.
const char *const scenario =
    "mode scripted\n"
    "stream 0 100 200 300 idle\n"
    "stream 1 100 150 200 300 idle\n"
    "stream 2 100 200 300 idle\n";

const char *const all_lines = "100 100 100 \n200 200 200 \n300 300 300 \n";
const char *const interrupted = "quorlin: : Interrupted system call\n";

struct SweepRow {
  const char *name;
  const char *fail;     // the scenario's fail line
  const char *out;      // all of standard output
  const char *err;      // all of standard error
  int streams_created;
  int maps_alive;       // stream settings never handed to a stream
  int outstanding;      // buffers the library still counts as held
  int twice_held = -1;  // the stream that held two buffers: its refused one and the next
};

// Test listings name a row by its name, not its bytes.
void PrintTo(const SweepRow &row, std::ostream *out) { *out << row.name; }

// One row per call that takes an error slot and so can fail; the settings-map
// calls, zyl_buffer_get_frame and zyl_frame_get_timestamp take none, and
// appear only in the signal table below. Streams exist only from their
// zyl_stream_new; a stream takes over its settings map, even when its creation
// fails, so the maps still alive are the ones set-up never reached. The filter
// map and channel are always released.
const SweepRow rows[] = {
    // Set-up: the report, no line, and nothing of what set-up obtained kept.
    {"ChannelGet", "channel_get 1", "", "quorlin: injected failure of channel_get call 1\n", 0, 0, 0},
    {"ChannelGetSilent", "channel_get 1 silent", "",
     "quorlin: zyl_channel_get failed without an error message\n", 0, 0, 0},
    {"ResolutionQuery", "get_resolutions 1", "", "quorlin: injected failure of get_resolutions call 1\n", 0, 0, 0},
    {"ResolutionQuerySilent", "get_resolutions 1 silent", "",
     "quorlin: zyl_channel_get_resolutions failed without an error message\n", 0, 0, 0},
    {"FirstStreamCreation", "stream_new 1", "", "quorlin: injected failure of stream_new call 1\n", 0, 2, 0},
    {"SecondStreamCreation", "stream_new 2", "", "quorlin: injected failure of stream_new call 2\n", 1, 1, 0},
    {"ThirdStreamCreation", "stream_new 3", "", "quorlin: injected failure of stream_new call 3\n", 2, 0, 0},
    {"StreamCreationSilent", "stream_new 2 silent", "",
     "quorlin: zyl_stream_new failed without an error message\n", 1, 1, 0},
    {"FirstStreamStart", "stream_start 1", "", "quorlin: injected failure of stream_start call 1\n", 1, 2, 0},
    {"SecondStreamStart", "stream_start 2", "", "quorlin: injected failure of stream_start call 2\n", 2, 1, 0},
    {"ThirdStreamStart", "stream_start 3", "", "quorlin: injected failure of stream_start call 3\n", 3, 0, 0},
    // The cycle's descriptors, before anything is fetched.
    {"FirstDescriptor", "get_fd 1", "", "quorlin: injected failure of get_fd call 1\n", 3, 0, 0},
    {"SecondDescriptor", "get_fd 2", "", "quorlin: injected failure of get_fd call 2\n", 3, 0, 0},
    {"ThirdDescriptor", "get_fd 3", "", "quorlin: injected failure of get_fd call 3\n", 3, 0, 0},
    {"DescriptorSilent", "get_fd 2 silent", "",
     "quorlin: zyl_stream_get_fd failed without an error message\n", 3, 0, 0},
    {"ThirdCycleDescriptor", "get_fd 9", "100 100 100 \n200 200 200 \n",
     "quorlin: injected failure of get_fd call 9\n", 3, 0, 0},
    // Fetches: the frames the cycle already holds go back with the failure.
    {"FetchWithNothingHeld", "get_buffer 1", "", "quorlin: injected failure of get_buffer call 1\n", 3, 0, 0},
    {"FetchWithOneHeld", "get_buffer 2", "", "quorlin: injected failure of get_buffer call 2\n", 3, 0, 0},
    {"FetchWithTwoHeld", "get_buffer 3", "", "quorlin: injected failure of get_buffer call 3\n", 3, 0, 0},
    {"FetchSilent", "get_buffer 2 silent", "",
     "quorlin: zyl_stream_get_buffer failed without an error message\n", 3, 0, 0},
    {"FetchInSecondCycle", "get_buffer 5", "100 100 100 \n",
     "quorlin: injected failure of get_buffer call 5\n", 3, 0, 0},
    {"FetchAfterThePrune", "get_buffer 7", "100 100 100 \n",
     "quorlin: injected failure of get_buffer call 7\n", 3, 0, 0},
    // Code 13 is no failure: the stream is fetched from again after the next wait.
    {"FetchNothingReady", "get_buffer 2 code 13", all_lines, interrupted, 3, 0, 0},
    {"FetchNothingReadyAfterThePrune", "get_buffer 7 code 13", all_lines, interrupted, 3, 0, 0},
    // The cycle ignores a refused give-back of an older frame: the lines are
    // unchanged, and only that buffer stays out, on stream 1.
    {"CycleGiveBack", "buffer_unref 4", all_lines, interrupted, 3, 0, 1, 1},
    {"CycleGiveBackSilent", "buffer_unref 4 silent", all_lines, interrupted, 3, 0, 1, 1},
    // The run loop's give-backs: the line stops after the refused frame's
    // timestamp; the line's other frames still go back.
    {"FirstGiveBackOfALine", "buffer_unref 1", "100 ", "quorlin: injected failure of buffer_unref call 1\n", 3, 0,
     1},
    {"LastGiveBackOfALine", "buffer_unref 3", "100 100 100 ",
     "quorlin: injected failure of buffer_unref call 3\n", 3, 0, 1},
    {"GiveBackAfterAnIgnoredOne", "buffer_unref 5", "100 100 100 \n200 ",
     "quorlin: injected failure of buffer_unref call 5\n", 3, 0, 1},
    {"GiveBackOfTheThirdLine", "buffer_unref 10", "100 100 100 \n200 200 200 \n300 300 300 ",
     "quorlin: injected failure of buffer_unref call 10\n", 3, 0, 1},
    {"GiveBackSilent", "buffer_unref 2 silent", "100 100 ",
     "quorlin: zyl_stream_buffer_unref failed without an error message\n", 3, 0, 1},
};

class FaultSweep : public ::testing::TestWithParam<SweepRow> {};

TEST_P(FaultSweep, EndsAsStatedWithNothingElseKept) {
  const SweepRow &row = GetParam();
  RunOptions options;
  options.scenario = std::string(scenario) + "fail " + row.fail + "\n";
  // Rows whose run survives the failure end in the idle streams' wait.
  options.interrupt_after_lines = 3;
  options.interrupt_when_waiting = true;
  const RunResult run = run_quorlin(options);
  ASSERT_FALSE(run.timed_out);
  ASSERT_TRUE(run.exited) << "killed by a signal; err: " << run.err;
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.out, row.out);
  EXPECT_EQ(run.err, row.err);

  ASSERT_FALSE(run.report.empty()) << "no accounting report";
  EXPECT_EQ(run.at("failures.injected"), "1") << "the failure never happened";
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
  options.scenario = std::string(scenario) + "sigint " + row.sigint + "\n";
  const RunResult run = run_quorlin(options);
  ASSERT_FALSE(run.timed_out);
  ASSERT_TRUE(run.exited) << "killed by a signal; err: " << run.err;
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.out, std::string(all_lines).substr(0, 13 * static_cast<std::size_t>(row.lines)));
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
