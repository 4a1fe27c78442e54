// The synchronisation cycle on scripted virtual camera streams.
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <poll.h>

#include "errno_exception.h"
#include "poll_seam.h"
#include "synchronization_cycle.h"
#include "camera_fixture.h"

namespace {

class SynchronizationCycle : public VirtualCamera {
protected:
  void SetUp() override { script_polls({}); }

  // The timestamps of the set in stream order, then every frame given back.
  std::vector<guint64> timestamps_then_give_back(FrameSet &frames) {
    std::vector<guint64> stamps;
    for (ZylStream *stream : streams_) {
      const auto entry = frames.find(stream);
      stamps.push_back(entry == frames.end() ? 0 : zyl_frame_get_timestamp(entry->second));
    }
    give_back_all(frames);
    return stamps;
  }

  std::string stream_value(std::size_t index, const char *what) const {
    return value("stream." + std::to_string(index) + "." + what);
  }

  // The text of the Failure that a cycle on the test's streams ends with.
  template <typename Failure = std::runtime_error>
  std::string cycle_failure() {
    try {
      FrameSet frames = collect_synchronized_frames(streams_, nullptr);
      give_back_all(frames);
      return "<no failure: the cycle returned a set>";
    } catch (const Failure &failure) {
      return failure.what();
    }
  }
};

TEST_F(SynchronizationCycle, EmptyListReturnsAtOnceWithoutWaiting) {
  use("mode scripted\n");
  EXPECT_TRUE(collect_synchronized_frames({}, nullptr).empty());
  EXPECT_EQ(poll_calls(), 0);
}

TEST_F(SynchronizationCycle, AlignedFramesNeedOneWaitAndNothingGoesBack) {
  use("mode scripted\nstream 0 500 idle\nstream 1 500 idle\nstream 2 500 idle\n");
  start_streams(3);
  FrameSet frames = collect_synchronized_frames(streams_, nullptr);
  EXPECT_EQ(poll_calls(), 1);
  for (std::size_t i = 0; i < 3; ++i)
    EXPECT_EQ(stream_value(i, "given_back"), "0");
  EXPECT_EQ(timestamps_then_give_back(frames), (std::vector<guint64>{500, 500, 500}));
  expect_nothing_held();
}

// Each row scripts the frames of three streams; the cycle must end on the
// given timestamp having given back exactly the older frames it fetched.
struct PruneCase {
  const char *name;
  const char *scenario;
  guint64 expected;
  std::vector<int> given_back;  // per stream, before the returned set goes back
};

// Test listings name a row by its name, not its bytes.
void PrintTo(const PruneCase &row, std::ostream *out) { *out << row.name; }

class PruneOlderFrames : public SynchronizationCycle, public ::testing::WithParamInterface<PruneCase> {};

TEST_P(PruneOlderFrames, EndsOnTheHighestTimestampGivingBackTheRest) {
  const PruneCase &c = GetParam();
  use(std::string("mode scripted\n") + c.scenario);
  start_streams(3);
  FrameSet frames = collect_synchronized_frames(streams_, nullptr);
  for (std::size_t i = 0; i < 3; ++i)
    EXPECT_EQ(stream_value(i, "given_back"), std::to_string(c.given_back[i])) << "stream " << i;
  EXPECT_EQ(timestamps_then_give_back(frames), (std::vector<guint64>(3, c.expected)));
  expect_nothing_held();
}

constexpr guint64 top = std::numeric_limits<guint64>::max();

INSTANTIATE_TEST_SUITE_P(
    Cases, PruneOlderFrames,
    ::testing::Values(
        // 100 and 150 go back, then 133 and 183; the 200 fetched first stays.
        PruneCase{"LaggingStreamsCatchUp",
                  "stream 0 100 133 200 idle\nstream 1 200 idle\nstream 2 150 183 200 idle\n",
                  200,
                  {2, 0, 2}},
        // A 233 arriving later sends back the 200s that survived the first pass.
        PruneCase{"LaterFrameSendsBackSurvivors",
                  "stream 0 200 233 idle\nstream 1 100 233 idle\nstream 2 200 233 idle\n",
                  233,
                  {1, 1, 1}},
        // Timestamps from 2^63 up are larger than small ones, not negative.
        PruneCase{"TimestampsCompareUnsigned",
                  "stream 0 9223372036854775808 18446744073709551615 idle\n"
                  "stream 1 18446744073709551615 idle\n"
                  "stream 2 5 18446744073709551615 idle\n",
                  top,
                  {1, 0, 1}},
        // A late stream: the others keep their frame while it waits.
        PruneCase{
            "LateStreamIsWaitedFor", "stream 0 700 idle\nstream 1 700@50 idle\nstream 2 700 idle\n", 700, {0, 0, 0}}),
    [](const ::testing::TestParamInfo<PruneCase> &row) { return row.param.name; });

TEST_F(SynchronizationCycle, NoBufferReadyIsRetriedAfterTheNextWait) {
  use("mode scripted\nstream 0 500 idle\nstream 1 500 idle\nfail get_buffer 1 code 13\n");
  start_streams(2);
  FrameSet frames = collect_synchronized_frames(streams_, nullptr);
  EXPECT_EQ(poll_calls(), 2);
  EXPECT_EQ(timestamps_then_give_back(frames), (std::vector<guint64>{500, 500}));
  expect_nothing_held();
}

TEST_F(SynchronizationCycle, TimeOutsAndEagainKeepWaiting) {
  use("mode scripted\nstream 0 500 idle\nstream 1 500 idle\n");
  start_streams(2);
  script_polls({PollOutcome::timeout, PollOutcome::fail_eagain, PollOutcome::timeout});
  FrameSet frames = collect_synchronized_frames(streams_, nullptr);
  EXPECT_EQ(poll_calls(), 4);
  EXPECT_EQ(timestamps_then_give_back(frames), (std::vector<guint64>{500, 500}));
}

// Answers that bring no frame leave the cycle where it was, however many
// come in a row: no count of them may end the wait or the cycle.
struct EmptyWakeUpCase {
  const char *name;
  std::vector<ScriptedPoll> polls;  // before the real waits
  int nothing_ready;                // fetches answered with code 13 first
  int expected_polls;
};

// Test listings name a row by its name, not its bytes.
void PrintTo(const EmptyWakeUpCase &row, std::ostream *out) { *out << row.name; }

class ManyEmptyWakeUps : public SynchronizationCycle, public ::testing::WithParamInterface<EmptyWakeUpCase> {};

TEST_P(ManyEmptyWakeUps, StillCompleteTheSet) {
  const EmptyWakeUpCase &c = GetParam();
  std::string scenario = "mode scripted\nstream 0 500 idle\nstream 1 500 idle\n";
  for (int call = 1; call <= c.nothing_ready; ++call)
    scenario += "fail get_buffer " + std::to_string(call) + " code 13\n";
  use(scenario);
  start_streams(2);
  script_polls(c.polls);
  FrameSet frames = collect_synchronized_frames(streams_, nullptr);
  EXPECT_EQ(poll_calls(), c.expected_polls);
  EXPECT_EQ(timestamps_then_give_back(frames), (std::vector<guint64>{500, 500}));
  expect_nothing_held();
}

constexpr int many = 1000;

std::vector<ScriptedPoll> repeated(std::vector<ScriptedPoll> pattern, int times) {
  std::vector<ScriptedPoll> polls;
  for (int i = 0; i < times; ++i)
    polls.insert(polls.end(), pattern.begin(), pattern.end());
  return polls;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ManyEmptyWakeUps,
    ::testing::Values(EmptyWakeUpCase{"TimeOuts", repeated({PollOutcome::timeout}, many), 0, many + 1},
                      EmptyWakeUpCase{"Eagain", repeated({PollOutcome::fail_eagain}, many), 0, many + 1},
                      // Both streams poll readable at every wait and each fetch finds nothing.
                      EmptyWakeUpCase{"NothingReadyAfterInput", {}, 2 * many, many + 1},
                      EmptyWakeUpCase{
                          "AllThreeInTurn",
                          repeated({PollOutcome::timeout, PollOutcome::fail_eagain, PollOutcome::real}, many), 2 * many,
                          3 * many + 1}),
    [](const ::testing::TestParamInfo<EmptyWakeUpCase> &row) { return row.param.name; });

// Several descriptors can go dead in one wait, each with its own condition:
// the report names the first stream in list order that needs a frame, with
// its own condition. Streams 0, 1 and 2 have 5, 9 and 9 ready.
struct DeadInOneWaitCase {
  const char *name;
  std::vector<ScriptedPoll> polls;
  const char *message;
};

// Test listings name a row by its name, not its bytes.
void PrintTo(const DeadInOneWaitCase &row, std::ostream *out) { *out << row.name; }

class DeadInOneWait : public SynchronizationCycle, public ::testing::WithParamInterface<DeadInOneWaitCase> {};

TEST_P(DeadInOneWait, ReportsTheRightStream) {
  const DeadInOneWaitCase &c = GetParam();
  use("mode scripted\nstream 0 5 idle\nstream 1 9 idle\nstream 2 9 idle\n");
  start_streams(3);
  script_polls(c.polls);
  EXPECT_EQ(cycle_failure(), c.message);
  expect_nothing_held();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeadInOneWait,
    ::testing::Values(
        DeadInOneWaitCase{
            "NoneHoldsAFrame", {ScriptedPoll({POLLERR, POLLHUP, POLLNVAL})}, "stream 0: descriptor reported an error"},
        // Stream 0 holds its frame, so it leaves the wait; stream 1 needs one.
        DeadInOneWaitCase{"FirstHoldsItsFrame",
                          {ScriptedPoll({POLLIN, 0, 0}), ScriptedPoll({POLLHUP, POLLERR, POLLNVAL})},
                          "stream 1: descriptor reported an error"},
        // POLLIN beside a condition is input; stream 2 after stream 1 is not the one.
        DeadInOneWaitCase{
            "ReadyBesideDead", {ScriptedPoll({POLLIN | POLLERR, POLLHUP, POLLNVAL})}, "stream 1: descriptor hung up"},
        // Stream 0 goes dead holding 5 while the others bring 9: its frame goes
        // back, and its own condition is reported, not stream 1's.
        DeadInOneWaitCase{"HeldFrameOfADeadStreamPruned",
                          {ScriptedPoll({POLLIN, 0, 0}), ScriptedPoll({POLLERR, POLLIN | POLLHUP, POLLIN})},
                          "stream 0: descriptor reported an error"}),
    [](const ::testing::TestParamInfo<DeadInOneWaitCase> &row) { return row.param.name; });

// Every failure leaves the cycle with the library's text, or a text naming
// what failed, and with every frame it held given back.
struct FailureCase {
  const char *name;
  const char *scenario;
  const char *message;
};

// Test listings name a row by its name, not its bytes.
void PrintTo(const FailureCase &row, std::ostream *out) { *out << row.name; }

class CycleFailure : public SynchronizationCycle, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(CycleFailure, ReportsAndHoldsNothing) {
  const FailureCase &c = GetParam();
  use(std::string("mode scripted\n") + c.scenario);
  start_streams(3);
  EXPECT_EQ(cycle_failure(), c.message);
  expect_nothing_held();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CycleFailure,
    ::testing::Values(
        FailureCase{"FetchFails",
                    "stream 0 5 idle\nstream 1 5 idle\nstream 2 5 idle\nfail get_buffer 2 code 5 message sensor lost\n",
                    "sensor lost"},
        FailureCase{"FetchFailsWithoutError",
                    "stream 0 5 idle\nstream 1 5 idle\nstream 2 5 idle\nfail get_buffer 3 silent\n",
                    "zyl_stream_get_buffer failed without an error message"},
        FailureCase{"NegativeDescriptor",
                    "stream 0 5 idle\nstream 1 5 idle\nstream 2 5 idle\nfail get_fd 2 message no descriptor\n",
                    "no descriptor"},
        // A tolerated code 13 is cleared, so the slot holds only the failure after it.
        FailureCase{"FailureAfterNothingReady",
                    "stream 0 5 idle\nstream 1 5 idle\nstream 2 5 idle\nfail get_buffer 1 code 13\n"
                    "fail get_buffer 2 code 5 message sensor lost\n",
                    "sensor lost"},
        // A hung-up descriptor never delivers; waiting on would spin for ever.
        FailureCase{"DescriptorHangsUp", "stream 0 5 idle\nstream 1 hangup\nstream 2 5 idle\n",
                    "stream 1: descriptor hung up"},
        // Its frame at 5 goes back for the others' 9, and no other can come.
        FailureCase{"HeldFrameOfADeadStreamPruned", "stream 0 9@50 idle\nstream 1 5 hangup\nstream 2 9@50 idle\n",
                    "stream 1: descriptor hung up"}),
    [](const ::testing::TestParamInfo<FailureCase> &row) { return row.param.name; });

// A stream that hangs up once it holds its frame leaves the wait, so the
// cycle neither spins on its descriptor nor fails: the others complete the set.
TEST_F(SynchronizationCycle, HangUpOfAStreamHoldingItsFrameStillCompletesTheSet) {
  use("mode scripted\nstream 0 7@100 idle\nstream 1 7 hangup\nstream 2 7@100 idle\n");
  start_streams(3);
  FrameSet frames = collect_synchronized_frames(streams_, nullptr);
  // The first wait brings stream 1's frame, the second its hang-up, and
  // from then on only the others wake the wait.
  EXPECT_LE(poll_calls(), 4);
  EXPECT_EQ(timestamps_then_give_back(frames), (std::vector<guint64>{7, 7, 7}));
  expect_nothing_held();
  // The next cycle needs a frame from it.
  EXPECT_EQ(cycle_failure(), "stream 1: descriptor hung up");
  expect_nothing_held();
}

// Each cycle works from the list it is given: a list in another order, or a
// shorter one, gathers from those streams alone.
TEST_F(SynchronizationCycle, EachCycleGathersFromTheListItIsGiven) {
  use("mode scripted\nstream 0 5 6 idle\nstream 1 5 6 idle\nstream 2 5 idle\n");
  start_streams(3);
  FrameSet first = collect_synchronized_frames(streams_, nullptr);
  EXPECT_EQ(timestamps_then_give_back(first), (std::vector<guint64>{5, 5, 5}));
  FrameSet second = collect_synchronized_frames(StreamList{streams_[1], streams_[0]}, nullptr);
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second.count(streams_[2]), 0u);
  for (const auto &entry : second)
    EXPECT_EQ(zyl_frame_get_timestamp(entry.second), 6u);
  give_back_all(second);
  EXPECT_EQ(stream_value(2, "fetched"), "1");
  expect_nothing_held();
}

// A stream named twice has one entry in the set, so the set never has one
// per name and the cycle keeps waiting, fetching no second buffer from it.
TEST_F(SynchronizationCycle, ListNamingAStreamTwiceNeverCompletes) {
  use("mode scripted\nstream 0 5 6 7 idle\n");
  start_streams(1);
  script_polls({PollOutcome::real, PollOutcome::real, PollOutcome::real, PollOutcome::fail_eintr});
  EXPECT_THROW(collect_synchronized_frames(StreamList{streams_[0], streams_[0]}, nullptr), ErrnoException);
  EXPECT_EQ(poll_calls(), 4);
  EXPECT_EQ(stream_value(0, "fetched"), "1");
  expect_nothing_held();
}

TEST_F(SynchronizationCycle, InterruptedWaitFailsWithTheSystemsDescription) {
  // Stream 1's frame comes an hour after start: the cycle is still waiting
  // for it when its second wait is interrupted.
  use("mode scripted\nstream 0 5 idle\nstream 1 5@3600000 idle\n");
  start_streams(2);
  script_polls({PollOutcome::real, PollOutcome::fail_eintr});
  EXPECT_EQ(cycle_failure<ErrnoException>(), ": Interrupted system call");
  EXPECT_EQ(stream_value(0, "fetched"), "1");
  expect_nothing_held();
}

}  // namespace
