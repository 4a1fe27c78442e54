// No C++ exception leaves the library: a sensor thread that cannot be made
// and allocations that fail turn into failed calls and documented fallbacks.
//
// The failures are made by the stand-ins of refusals.h, which work as root,
// under the sanitizers and under the emulator alike.
#include <pthread.h>
#include <signal.h>

#include <functional>

#include "camera_fixture.h"
#include "refusals.h"

namespace {

using ExceptionBoundary = VirtualCamera;

bool sigint_blocked() {
  sigset_t mask;
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  return sigismember(&mask, SIGINT) == 1;
}

// Runs first in its process: the live sensor thread is made by the first start.
TEST_F(ExceptionBoundary, SensorThreadThatCannotBeMadeFailsOnlyTheStart) {
  GError *error = nullptr;
  Owned<ZylStream> stream(zyl_stream_new(settings(3, 640, 360), nullptr, &error));
  ASSERT_TRUE(stream);
  refuse_threads = true;
  EXPECT_FALSE(zyl_stream_start(stream.get(), &error));
  refuse_threads = false;
  ErrorPtr owned(error);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code, ZYL_ERROR_FAILED);
  EXPECT_STREQ(error->message, "zyl_stream_start: cannot start the sensor thread: Resource temporarily unavailable");
  EXPECT_FALSE(sigint_blocked()) << "the caller's signal mask was left blocked";
  auto values = report();
  EXPECT_EQ(values["stream.0.started"], "0");
  EXPECT_EQ(values["failures.internal"], "1");

  error = nullptr;
  ASSERT_TRUE(zyl_stream_start(stream.get(), &error)) << error->message;
  EXPECT_EQ(poll_one(fd_of(stream.get()), deadline_ms), POLLIN) << "no frame once the thread could be made";
  give_back(stream.get(), fetch(stream.get()));
  EXPECT_EQ(value("misuse.count"), "0");
}

// Each call below allocates on its way (most in the text of a misuse), with
// every allocation refused: it answers its fallback, and a call with an error
// slot fails with code 1 naming itself.
TEST_F(ExceptionBoundary, FailedAllocationsBecomeFailedCallsAndFallbacks) {
  use("mode flood");
  Owned<ZylStream> stream = started(3, 640, 360);
  ZylBuffer *held = fetch(stream.get());
  int local = 0;
  auto *stranger = reinterpret_cast<ZylBuffer *>(&local);
  ZylStream *no_stream = reinterpret_cast<ZylStream *>(&local);
  ZylMap *no_map = reinterpret_cast<ZylMap *>(&local);
  ZylBuffer *slot = stranger;

  struct Case {
    const char *operation;
    bool error_slot;
    std::function<bool(GError **)> call;  // true: the fallback was answered
  };
  const Case cases[] = {
      {"zyl_map_new", false, [](GError **) { return zyl_map_new() == nullptr; }},
      {"zyl_map_set_uint32", false, [&](GError **) { return !zyl_map_set_uint32(no_map, "width", 1); }},
      {"zyl_map_set_string", false, [&](GError **) { return !zyl_map_set_string(no_map, "select", "minmax"); }},
      {"zyl_map_set_boolean", false, [&](GError **) { return !zyl_map_set_boolean(no_map, "socket.blocking", 0); }},
      {"zyl_channel_get", true, [](GError **e) { return zyl_channel_get(2, e) == nullptr; }},
      {"zyl_channel_get_resolutions", true,
       [&](GError **e) { return zyl_channel_get_resolutions(nullptr, no_map, e) == nullptr; }},
      {"zyl_stream_new", true, [&](GError **e) { return zyl_stream_new(no_map, nullptr, e) == nullptr; }},
      {"zyl_stream_start", true, [&](GError **e) { return !zyl_stream_start(no_stream, e); }},
      {"zyl_stream_get_fd", true, [&](GError **e) { return zyl_stream_get_fd(no_stream, e) == -1; }},
      {"zyl_stream_get_buffer", true, [&](GError **e) { return zyl_stream_get_buffer(no_stream, e) == nullptr; }},
      {"zyl_buffer_get_frame", false, [&](GError **) { return zyl_buffer_get_frame(stranger) == nullptr; }},
      {"zyl_frame_get_timestamp", false,
       [&](GError **) { return zyl_frame_get_timestamp(reinterpret_cast<ZylFrame *>(stranger)) == 0; }},
      {"zyl_stream_buffer_unref", true,
       [&](GError **e) { return !zyl_stream_buffer_unref(stream.get(), &slot, e) && slot == stranger; }},
      {"zyl_stream_buffer_unref", false,
       [&](GError **) { return !zyl_stream_buffer_unref(stream.get(), &slot, nullptr) && slot == stranger; }},
      {"zyl_virtual_report", false, [](GError **) { return zyl_virtual_report() == nullptr; }},
  };
  guint64 caught = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.operation);
    GError *error = nullptr;
    refuse_memory = true;
    const bool fallback = c.call(c.error_slot ? &error : nullptr);
    refuse_memory = false;
    ErrorPtr owned(error);
    EXPECT_TRUE(fallback);
    if (c.error_slot) {
      ASSERT_NE(error, nullptr);
      EXPECT_EQ(error->code, ZYL_ERROR_FAILED);
      EXPECT_EQ(std::string(error->message), std::string(c.operation) + ": std::bad_alloc");
    }
    EXPECT_EQ(std::stoull(value("failures.internal")), ++caught);
  }
  // An error slot that already holds an error keeps it.
  GError *earlier = g_error_new_literal(g_quark_from_static_string("earlier"), 7, "earlier");
  GError *error = earlier;
  refuse_memory = true;
  EXPECT_EQ(zyl_channel_get(2, &error), nullptr);
  refuse_memory = false;
  ErrorPtr owned(error);
  EXPECT_EQ(error, earlier);
  EXPECT_STREQ(error->message, "earlier");

  give_back(stream.get(), held);
  stream.reset();
  auto values = report();
  EXPECT_EQ(values["buffers.outstanding"], "0");
  EXPECT_EQ(values["maps.alive"], "0");
}

// A give-back is never refused for the live latency record: without memory,
// the instant's sample is dropped and counted, and the buffer goes back.
TEST_F(ExceptionBoundary, GiveBackWithoutMemoryDropsOnlyTheLatencySample) {
  if (!library_allocations_refusable()) {
    GTEST_SKIP() << "the library's allocations do not reach this program's operator new";
  }
  use("rate 1000");
  Owned<ZylStream> stream = started(3, 640, 360);
  ASSERT_EQ(poll_one(fd_of(stream.get()), deadline_ms), POLLIN);
  ZylBuffer *buffer = fetch(stream.get());
  GError *error = nullptr;
  refuse_memory = true;
  const gboolean given = zyl_stream_buffer_unref(stream.get(), &buffer, &error);
  refuse_memory = false;
  ErrorPtr owned(error);
  EXPECT_TRUE(given) << (error != nullptr ? error->message : "");
  EXPECT_EQ(buffer, nullptr);
  auto values = report();
  EXPECT_EQ(values["stream.0.given_back"], "1");
  EXPECT_EQ(values["buffers.outstanding"], "0");
  EXPECT_EQ(values["failures.internal"], "1");
  EXPECT_EQ(values["latency.sets"], "1");
  EXPECT_EQ(values.count("latency.p50_ns"), 0u) << "a sample was kept without memory";

  ASSERT_EQ(poll_one(fd_of(stream.get()), deadline_ms), POLLIN);
  give_back(stream.get(), fetch(stream.get()));
  values = report();
  EXPECT_EQ(values["latency.sets"], "2");
  EXPECT_NE(values["latency.max_ns"], "") << "memory is back, but no sample was kept";
  EXPECT_EQ(values["failures.internal"], "1");
}

volatile sig_atomic_t interrupts = 0;

// Without a thread of its own to interrupt the wait, the SIGINT can only come
// as the call returns, between the calls; the missing thread is counted.
TEST_F(ExceptionBoundary, SigintForAWaitWithoutItsThreadComesAsTheCallReturns) {
  struct sigaction action = {};
  struct sigaction previous = {};
  action.sa_handler = [](int) { interrupts = interrupts + 1; };
  sigaction(SIGINT, &action, &previous);
  use("mode flood\nsigint wait after get_fd 1");
  Owned<ZylStream> stream = started(3, 640, 360);
  refuse_threads = true;
  EXPECT_GE(fd_of(stream.get()), 0);
  refuse_threads = false;
  EXPECT_EQ(interrupts, 1);
  sigaction(SIGINT, &previous, nullptr);
  EXPECT_EQ(value("failures.internal"), "1");
  EXPECT_EQ(value("signals.raised"), "1");
}

}  // namespace
