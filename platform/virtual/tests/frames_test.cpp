// Tests of frame delivery: descriptor readiness, code 13, scripted frames, flood, live capture and drops.
#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include "camera_fixture.h"

namespace {

using FramesTest = VirtualCamera;

// Drives streams through scripted, flood and live scenarios and checks what poll, fetch and
// give-back show at each step. A test puts its scenario in force before it creates streams,
// because the script addresses them by creation order, then polls the descriptor, fetches, and
// gives each buffer back to the stream it came from. Scripted and flood tests can expect exact
// timestamps; live ones work with bounds and deadlines, since the sensor thread runs on its own
// clock. The later tests cover latency accounting, signal delivery and running out of descriptors.
gint no_buffer_code(ZylStream *stream) {
  GError *error = nullptr;
  EXPECT_EQ(zyl_stream_get_buffer(stream, &error), nullptr);
  ErrorPtr owned(error);
  return error != nullptr ? error->code : 0;
}

TEST_F(FramesTest, DescriptorIsReadableExactlyWhileABufferCanBeTaken) {
  // Stream 0 delivers timestamps 10 and 20 without delay, then stays open with nothing more to
  // give.
  use("stream 0 10 20 idle");
  GError *error = nullptr;
  Owned<ZylStream> stream(zyl_stream_new(settings(0, 1920, 1080), nullptr, &error));
  ASSERT_TRUE(stream);
  int fd = fd_of(stream.get());
  ASSERT_GE(fd, 0);
  EXPECT_EQ(poll_one(fd, 0), 0) << "readable before start";
  EXPECT_EQ(no_buffer_code(stream.get()), ZYL_ERROR_BAD_STATE) << "fetch from an unstarted stream";
  ASSERT_TRUE(zyl_stream_start(stream.get(), &error));

  EXPECT_EQ(poll_one(fd, 0), POLLIN);
  ZylBuffer *first = fetch(stream.get());
  EXPECT_EQ(poll_one(fd, 0), POLLIN) << "the next scripted frame has no delay";
  ZylBuffer *second = fetch(stream.get());
  EXPECT_EQ(timestamp(first), 10u);
  EXPECT_EQ(timestamp(second), 20u);
  EXPECT_EQ(poll_one(fd, 0), 0) << "script exhausted, stream idle";
  EXPECT_EQ(no_buffer_code(stream.get()), ZYL_ERROR_NO_BUFFER);
  give_back(stream.get(), first);
  give_back(stream.get(), second);
  EXPECT_EQ(poll_one(fd, 0), 0) << "giving back makes no frame ready";

  auto values = report();
  EXPECT_EQ(values["stream.0.fetched"], "2");
  EXPECT_EQ(values["stream.0.given_back"], "2");
  // The first buffer was still out when the second was fetched, hence two held at once.
  EXPECT_EQ(values["stream.0.max_held"], "2");
  // Only the fetch before start counts as misuse; the later fetch from an idle stream fails with
  // an ordinary code and adds nothing here.
  EXPECT_EQ(values["misuse.count"], "1");
  EXPECT_NE(values["misuse.0"].find("stream 0 is not started"), std::string::npos) << values["misuse.0"];
}

TEST_F(FramesTest, ScriptedFrameWaitsForAFreeBuffer) {
  use("pool 2\nstream 0 1 2 3 idle");
  Owned<ZylStream> stream = started(3, 640, 360);
  int fd = fd_of(stream.get());
  ZylBuffer *one = fetch(stream.get());
  ZylBuffer *two = fetch(stream.get());
  // Frame 3 is due by the script, but with a pool of two there is no buffer to carry it, so the
  // descriptor must stay quiet.
  EXPECT_EQ(poll_one(fd, 0), 0) << "both buffers held";
  EXPECT_EQ(no_buffer_code(stream.get()), ZYL_ERROR_NO_BUFFER);
  give_back(stream.get(), one);
  EXPECT_EQ(poll_one(fd, 0), POLLIN);
  ZylBuffer *three = fetch(stream.get());
  EXPECT_EQ(timestamp(three), 3u);
  give_back(stream.get(), two);
  give_back(stream.get(), three);
  // A scripted frame waits for a buffer, unlike a live one, which is lost when the pool is empty.
  EXPECT_EQ(value("stream.0.dropped"), "0");
}

TEST_F(FramesTest, ScriptedDelayCountsFromTheFetchOfThePreviousFrame) {
  use("stream 0 5@300 6@300 idle");
  auto begin = std::chrono::steady_clock::now();  // before start, then before each fetch
  Owned<ZylStream> stream = started(3, 640, 360);
  int fd = fd_of(stream.get());
  for (guint64 expected : {5u, 6u}) {
    EXPECT_EQ(poll_one(fd, 0), 0) << "ready before its delay";
    EXPECT_EQ(poll_one(fd, deadline_ms), POLLIN);
    EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(300));
    // Taken before the fetch, so the measured span starts no later than the library's own delay
    // does. Taken after it, the span could come out slightly under 300 ms although the delay was
    // kept.
    begin = std::chrono::steady_clock::now();
    ZylBuffer *buffer = fetch(stream.get());
    EXPECT_EQ(timestamp(buffer), expected);
    give_back(stream.get(), buffer);
  }
}

TEST_F(FramesTest, HangUpAfterTheScriptPollsHupWithoutIn) {
  use("stream 0 7 hangup\nstream 1 hangup");
  Owned<ZylStream> later = started(0, 1920, 1080);
  Owned<ZylStream> at_once = started(3, 640, 360);
  // Compared for equality, so a POLLIN bit beside POLLHUP would fail the test. This stream's
  // script has no frame at all, so it hangs up right at the start.
  EXPECT_EQ(poll_one(fd_of(at_once.get()), 0), POLLHUP);
  int fd = fd_of(later.get());
  EXPECT_EQ(poll_one(fd, 0), POLLIN);
  ZylBuffer *buffer = fetch(later.get());
  // The hang-up shows as soon as the last frame is fetched, while its buffer is still held, and
  // giving that buffer back does not clear it.
  EXPECT_EQ(poll_one(fd, 0), POLLHUP);
  EXPECT_EQ(no_buffer_code(later.get()), ZYL_ERROR_NO_BUFFER);
  give_back(later.get(), buffer);
  EXPECT_EQ(poll_one(fd, 0), POLLHUP);
}

TEST_F(FramesTest, ScriptedTimestampsCoverTheUnsigned64BitRange) {
  // The values sit on both sides of the signed limit and at the very top, so a timestamp passed
  // through a signed or floating type would come out wrong. One is written in hexadecimal to cover
  // that notation too.
  use("stream 0 0 9223372036854775807 9223372036854775808 0xfffffffffffffffe 18446744073709551615 idle");
  Owned<ZylStream> stream = started(3, 640, 360);
  // G_MAXINT64 is made unsigned before 1 is added, because the signed sum would overflow.
  for (guint64 expected : {guint64{0}, guint64{G_MAXINT64}, guint64{G_MAXINT64} + 1, G_MAXUINT64 - 1, G_MAXUINT64}) {
    ZylBuffer *buffer = fetch(stream.get());
    EXPECT_EQ(timestamp(buffer), expected);
    give_back(stream.get(), buffer);
  }
}

TEST_F(FramesTest, FloodKeepsEveryStreamReadyInStep) {
  use("mode flood\nflood 1000 10");
  Owned<ZylStream> streams[3] = {started(0, 1920, 1080), started(3, 640, 360), started(3, 1280, 720)};
  for (guint64 round = 0; round < 5; ++round) {
    for (auto &stream : streams) {
      EXPECT_EQ(poll_one(fd_of(stream.get()), 0), POLLIN);
      ZylBuffer *buffer = fetch(stream.get());
      // The first number of the flood line is the starting timestamp and the second the step:
      // round 0 gives 1000 and round 4 gives 1040, alike on all three streams.
      EXPECT_EQ(timestamp(buffer), 1000 + 10 * round);
      give_back(stream.get(), buffer);
    }
  }
  // Four is the pool size when the scenario names none, so these fetches empty the pool of the
  // first stream.
  ZylBuffer *held[4];
  for (ZylBuffer *&buffer : held)
    buffer = fetch(streams[0].get());
  EXPECT_EQ(poll_one(fd_of(streams[0].get()), 0), 0) << "all four buffers held";
  EXPECT_EQ(no_buffer_code(streams[0].get()), ZYL_ERROR_NO_BUFFER);
  give_back(streams[0].get(), held[0]);
  EXPECT_EQ(poll_one(fd_of(streams[0].get()), 0), POLLIN);
  for (int i = 1; i < 4; ++i)
    give_back(streams[0].get(), held[i]);
  EXPECT_EQ(value("buffers.outstanding"), "0");
}

TEST_F(FramesTest, LiveStreamsCarryEqualTimestampsForOneInstant) {
  Owned<ZylStream> streams[3] = {started(0, 1920, 1080), started(3, 640, 360), started(3, 1280, 720)};
  std::vector<guint64> seen[3];
  std::vector<pollfd> waits;
  for (auto &stream : streams)
    waits.push_back({fd_of(stream.get()), POLLIN, 0});
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadline_ms);
  while ((seen[0].size() < 8 || seen[1].size() < 8 || seen[2].size() < 8) &&
         std::chrono::steady_clock::now() < deadline) {
    // A time-out returns 0 and passes, which lets the loop look at its deadline again at least
    // once a second.
    ASSERT_GE(poll(waits.data(), waits.size(), 1000), 0);
    for (std::size_t i = 0; i < 3; ++i) {
      if ((waits[i].revents & POLLIN) == 0)
        continue;
      ZylBuffer *buffer = fetch(streams[i].get());
      seen[i].push_back(timestamp(buffer));
      give_back(streams[i].get(), buffer);
    }
  }
  // Narrows the first stream's timestamps to those that each of the others delivered as well.
  std::set<guint64> common(seen[0].begin(), seen[0].end());
  for (std::size_t i = 1; i < 3; ++i) {
    std::set<guint64> both;
    for (guint64 t : seen[i]) {
      if (common.count(t) != 0)
        both.insert(t);
    }
    common = both;
  }
  // Six rather than eight, because the streams start one after another and the first instants of
  // one may be missing from another.
  EXPECT_GE(common.size(), 6u) << "streams share few capture instants";
  for (const auto &timestamps : seen) {
    for (std::size_t k = 1; k < timestamps.size(); ++k) {
      // Checks for a multiple of the period instead of exactly one period, so an instant skipped
      // on a slow machine does not fail the test.
      EXPECT_EQ((timestamps[k] - timestamps[0]) % live_period_ns, 0u);
      EXPECT_GT(timestamps[k], timestamps[k - 1]);
    }
  }
}

TEST_F(FramesTest, LiveFramesCapturedWhileThePoolIsExhaustedAreDropped) {
  Owned<ZylStream> stream = started(3, 640, 360);
  int fd = fd_of(stream.get());
  ZylBuffer *held[4];
  for (ZylBuffer *&buffer : held) {
    ASSERT_EQ(poll_one(fd, deadline_ms), POLLIN);
    buffer = fetch(stream.get());
  }
  guint64 last_held = timestamp(held[3]);
  EXPECT_EQ(poll_one(fd, 0), 0) << "readable with every buffer held";
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadline_ms);
  // Waits on the drop count rather than for a fixed time, so a slow machine only takes longer; the
  // deadline ends the loop if nothing is ever dropped.
  while (std::stoull(value("stream.0.dropped")) < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(poll_one(fd, 0), 0);
  for (ZylBuffer *buffer : held)
    give_back(stream.get(), buffer);
  ASSERT_EQ(poll_one(fd, deadline_ms), POLLIN);
  ZylBuffer *next = fetch(stream.get());
  // With three instants lost after the last held frame, at one, two and three periods, the next
  // frame can come from the fourth at the earliest, 133,333,332 ns later.
  EXPECT_GE(timestamp(next), last_held + 4 * live_period_ns) << "the dropped instants are skipped";
  give_back(stream.get(), next);
  auto values = report();
  EXPECT_GE(std::stoull(values["stream.0.dropped"]), 3u);
  EXPECT_EQ(values["stream.0.max_held"], "4");
  // An inequality, because a frame captured after the buffers went back may still be queued and
  // not yet fetched.
  EXPECT_EQ(std::stoull(values["stream.0.captured"]) - std::stoull(values["stream.0.dropped"]) >=
                std::stoull(values["stream.0.fetched"]),
            true);
}

// An instant's latency runs from the moment the last of its frames became
// ready to the moment the last of them went back: it is recorded only once
// every started stream gave its frame back, and covers the time they were
// held.
TEST_F(FramesTest, LatencyRunsFromTheLastFrameReadyToTheLastGiveBack) {
  // Lies before any frame could become ready, so the span from here to the last give-back bounds
  // the latency from above.
  const gint64 before_start = g_get_monotonic_time();
  Owned<ZylStream> small = started(3, 640, 360);
  Owned<ZylStream> large = started(3, 1280, 720);
  EXPECT_EQ(report().count("latency.sets"), 0u) << "latency lines before any instant is complete";
  constexpr gint64 hold_us = 20'000;
  ASSERT_EQ(poll_one(fd_of(small.get()), deadline_ms), POLLIN);
  ZylBuffer *first = fetch(small.get());
  ASSERT_EQ(poll_one(fd_of(large.get()), deadline_ms), POLLIN);
  ZylBuffer *last = fetch(large.get());
  // Read after both descriptors were seen ready, so it is no earlier than the moment the latency
  // starts from; this makes it usable for the lower bound.
  gint64 both_ready = g_get_monotonic_time();
  // The streams capture the same instants, but started across one they keep
  // a frame apart in their queues: the one behind gives back and fetches
  // until it reaches the other's instant, as the cycle does.
  for (int step = 0; timestamp(first) != timestamp(last); ++step) {
    ASSERT_LT(step, 100) << "the two streams never delivered one instant together";
    const bool small_behind = timestamp(first) < timestamp(last);
    ZylStream *behind = small_behind ? small.get() : large.get();
    // A reference to the pointer itself, so the fetch below replaces first or last and the loop
    // condition sees the new frame.
    ZylBuffer *&held = small_behind ? first : last;
    give_back(behind, held);
    ASSERT_EQ(poll_one(fd_of(behind), deadline_ms), POLLIN);
    // Renewed on each step, since the instant finally matched is completed by a frame that became
    // ready later than the first reading.
    both_ready = g_get_monotonic_time();
    held = fetch(behind);
  }
  give_back(small.get(), first);
  EXPECT_EQ(report().count("latency.sets"), 0u) << "complete with one frame still held";
  std::this_thread::sleep_for(std::chrono::microseconds(hold_us));
  const gint64 giving_back = g_get_monotonic_time();
  give_back(large.get(), last);
  const gint64 given_back = g_get_monotonic_time();
  auto values = report();
  ASSERT_EQ(values["latency.sets"], "1");
  // The report counts in nanoseconds and the GLib clock in microseconds, so the value is brought
  // to the clock's unit before comparing.
  const gint64 latency_us = std::stoll(values["latency.max_ns"]) / 1000;
  EXPECT_GE(latency_us, giving_back - both_ready);
  EXPECT_LE(latency_us, given_back - before_start);
  // With a single sample recorded, both percentiles and the maximum must be that sample.
  EXPECT_EQ(values["latency.p50_ns"], values["latency.max_ns"]);
  EXPECT_EQ(values["latency.p99_ns"], values["latency.max_ns"]);
}

// A SIGINT sent to the process while every caller thread blocks it stays
// pending unless some library thread takes it; then an unblocking ppoll sees it.
TEST_F(FramesTest, LibraryThreadsLeaveSignalsToTheCaller) {
  Owned<ZylStream> stream = started(3, 640, 360);  // the live sensor thread now runs
  ASSERT_EQ(poll_one(fd_of(stream.get()), deadline_ms), POLLIN);
  struct sigaction action = {};
  struct sigaction previous = {};
  // An empty handler is enough, but it has to be there: the default action would end the process,
  // and an ignored signal would not interrupt ppoll.
  action.sa_handler = [](int) {};
  sigaction(SIGINT, &action, &previous);
  sigset_t block;
  sigset_t old;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  kill(getpid(), SIGINT);
  // ppoll swaps this mask in and starts waiting as one step, so the pending SIGINT is delivered
  // inside the call and ends it with EINTR. Had a library thread taken the signal, ppoll would run
  // its ten seconds and return 0.
  sigset_t open_mask = old;
  sigdelset(&open_mask, SIGINT);
  timespec limit{deadline_ms / 1000, 0};
  int result = ppoll(nullptr, 0, &limit, &open_mask);
  // Saved at once, because the calls that restore the mask and the handler may change errno.
  int saved = errno;
  // The mask goes back before the handler does, so a SIGINT still pending at this point meets the
  // empty handler and not the previous action.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  sigaction(SIGINT, &previous, nullptr);
  EXPECT_EQ(result, -1);
  EXPECT_EQ(saved, EINTR);
}

}  // namespace

namespace {

// Holds every descriptor the process may still open under a lowered limit,
// and gives them and the limit back when it goes.
class DescriptorsExhausted {
public:
  DescriptorsExhausted() {
    getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit low = saved_;
    // Only the soft limit is lowered; the hard limit stays, so the destructor can raise the soft
    // one again without privileges. The low number also keeps the filling loop short.
    low.rlim_cur = 16;
    setrlimit(RLIMIT_NOFILE, &low);
    // Duplicates descriptor 0 until dup fails, so descriptor 0 must be open: if it were closed,
    // the first dup would fail and nothing would be held.
    for (int fd; (fd = dup(0)) >= 0;)
      held_.push_back(fd);
  }
  ~DescriptorsExhausted() {
    for (int fd : held_)
      close(fd);
    setrlimit(RLIMIT_NOFILE, &saved_);
  }

private:
  rlimit saved_{};
  std::vector<int> held_;
};

struct ExhaustionCase {
  const char *name;
  bool before_creation;  // descriptors run out before the stream is made, or after its start
};

class DescriptorExhaustion : public VirtualCamera, public ::testing::WithParamInterface<ExhaustionCase> {};

// A creation that finds no descriptor fails whole: it uses up no creation
// index, so the next stream is still stream 0 of the script. A started stream
// hands out its frames without a new descriptor. Its first frame is fetched
// before the descriptors run out because the undefined-behaviour sanitizer's
// runtime opens a pipe to check an object's type the first time it meets it;
// with none free it would take a sound object for a broken one.
TEST_P(DescriptorExhaustion, FailsTheCreationOrLeavesTheStreamWhole) {
  use("stream 0 10 20 idle");
  Owned<ZylStream> stream;
  if (GetParam().before_creation) {
    GError *error = nullptr;
    {
      // The inner block ends the shortage before anything is checked, so the assertions and their
      // output run with descriptors available again.
      DescriptorsExhausted exhausted;
      stream.reset(zyl_stream_new(settings(0, 640, 360), nullptr, &error));
    }
    ErrorPtr owned(error);
    ASSERT_FALSE(stream);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code, ZYL_ERROR_FAILED);
    EXPECT_NE(std::string(error->message).find("cannot make the stream's descriptor"), std::string::npos)
        << error->message;
  }
  // Reached by both cases. After a failed creation this is the second attempt, and the timestamps
  // 10 and 20 below show that it still received the script of stream 0.
  stream = started(0, 640, 360);
  ZylBuffer *first = fetch(stream.get());
  ZylBuffer *second = nullptr;
  {
    // Covers the fetch alone; the stream's own descriptor was made at creation and remains open
    // through the shortage.
    DescriptorsExhausted exhausted;
    second = fetch(stream.get());
  }
  EXPECT_EQ(timestamp(first), 10u);
  EXPECT_EQ(timestamp(second), 20u);
  give_back(stream.get(), first);
  give_back(stream.get(), second);
  EXPECT_EQ(value("streams.created"), "1") << "the failed creation made no stream";
}

// The name of each row becomes the last part of its test name, so it must be unique and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Cases, DescriptorExhaustion,
                         ::testing::Values(ExhaustionCase{"AtCreation", true}, ExhaustionCase{"AfterStart", false}),
                         [](const ::testing::TestParamInfo<ExhaustionCase> &row) { return row.param.name; });

}  // namespace
