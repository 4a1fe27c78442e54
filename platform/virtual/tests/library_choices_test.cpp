// Tests of the `library` statements: each switches one choice the platform
// interface leaves to the library, and nothing else.
#include <signal.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "camera_fixture.h"

namespace {

using LibraryChoices = VirtualCamera;

// Makes a fetch that must yield no buffer and answers its error code, or 0 when no error was set.
// The domain is written only when there is an error, so callers initialise it themselves.
gint failed_fetch(ZylStream *stream, GQuark *domain = nullptr) {
  GError *error = nullptr;
  EXPECT_EQ(zyl_stream_get_buffer(stream, &error), nullptr);
  ErrorPtr owned(error);
  if (error != nullptr && domain != nullptr)
    *domain = error->domain;
  return error != nullptr ? error->code : 0;
}

// The fdinfo of a descriptor: "eventfd-count" and its value for a counter.
std::map<std::string, std::string> fd_info(int fd) {
  std::ifstream in("/proc/self/fdinfo/" + std::to_string(fd));
  std::map<std::string, std::string> info;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string key;
    std::string value;
    words >> key >> value;
    // Keys in fdinfo end in a colon, so "eventfd-count:" is stored as "eventfd-count". Only the
    // first word after the key is kept, and the stream extraction has already skipped the padding
    // before it.
    if (!key.empty())
      info[key.substr(0, key.size() - 1)] = value;
  }
  return info;
}

TEST_F(LibraryChoices, SettingsMapLeftToTheCallerStaysAliveAndCounted) {
  // The second zyl_stream_new is made to fail, which shows that the map survives a failed creation
  // as well as a successful one.
  use("library settings caller\nfail stream_new 2");
  ZylMap *map = settings(3, 640, 360);
  GError *error = nullptr;
  Owned<ZylStream> first(zyl_stream_new(map, nullptr, &error));
  ASSERT_TRUE(first);
  EXPECT_EQ(zyl_stream_new(map, nullptr, &error), nullptr) << "the injected failure";
  g_clear_error(&error);
  Owned<ZylStream> again(zyl_stream_new(map, nullptr, &error));
  ASSERT_TRUE(again) << "a map left to the caller may be handed to another stream";
  first.reset();
  again.reset();
  auto values = report();
  // Both streams are gone, so the one map still alive is held by the caller's own reference. The
  // g_object_unref below drops it, and both counts go to 0.
  EXPECT_EQ(values["maps.alive"], "1");
  EXPECT_EQ(values["maps.left_to_caller"], "1");
  // The failed creation took no stream index: the third zyl_stream_new made stream 1.
  EXPECT_EQ(values["stream.1.settings"], "format=3 width=640 height=360 socket.blocking=false");
  g_object_unref(map);
  values = report();
  EXPECT_EQ(values["maps.alive"], "0");
  EXPECT_EQ(values["maps.left_to_caller"], "0");
  EXPECT_EQ(values["misuse.count"], "0");

  use(nullptr);
  Owned<ZylStream> taken = started(3, 640, 360);
  EXPECT_EQ(value("maps.left_to_caller"), "0") << "by default the stream takes the map over";
}

TEST_F(LibraryChoices, FrameHandleIsTheBufferItself) {
  use("mode flood\nlibrary frame buffer");
  Owned<ZylStream> stream = started(3, 640, 360);
  ZylBuffer *buffer = fetch(stream.get());
  EXPECT_EQ(static_cast<void *>(zyl_buffer_get_frame(buffer)), static_cast<void *>(buffer));
  // Reading through the shared handle is proper use while the buffer is held. This is the first
  // flood timestamp in the default unit and base.
  EXPECT_EQ(zyl_frame_get_timestamp(zyl_buffer_get_frame(buffer)), 1'000'000'000u);
  ZylBuffer *copy = buffer;
  give_back(stream.get(), buffer);
  // With one handle for both roles, the copy still names the returned buffer, so the second
  // give-back is refused and is the single misuse counted below.
  EXPECT_FALSE(zyl_stream_buffer_unref(stream.get(), &copy, nullptr)) << "given back twice";
  EXPECT_EQ(value("misuse.count"), "1");
}

TEST_F(LibraryChoices, SlotKeptAfterTheGiveBack) {
  use("mode flood\nlibrary slot kept");
  Owned<ZylStream> stream = started(3, 640, 360);
  ZylBuffer *buffer = fetch(stream.get());
  ZylBuffer *slot = buffer;
  EXPECT_TRUE(zyl_stream_buffer_unref(stream.get(), &slot, nullptr));
  // The caller's pointer stays although the buffer went back. The report must still show one
  // give-back and no misuse.
  EXPECT_EQ(slot, buffer);
  auto values = report();
  EXPECT_EQ(values["stream.0.given_back"], "1");
  EXPECT_EQ(values["misuse.count"], "0");
}

// A counter holds the number of buffers that can be taken; when the stream
// ends, the same descriptor number polls POLLHUP only, as a pipe's would.
TEST_F(LibraryChoices, CounterCountsWhatCanBeTakenAndHangsUpLikeAPipe) {
  use("library readiness counter\nstream 0 10 20 hangup");
  GError *error = nullptr;
  Owned<ZylStream> stream(zyl_stream_new(settings(3, 640, 360), nullptr, &error));
  ASSERT_TRUE(stream);
  const int fd = fd_of(stream.get());
  // Only an eventfd has this key in its fdinfo, so its presence tells a counter from a pipe.
  ASSERT_EQ(fd_info(fd).count("eventfd-count"), 1u) << "not a counter";
  EXPECT_EQ(poll_one(fd, 0), 0) << "readable before start";
  ASSERT_TRUE(zyl_stream_start(stream.get(), &error));
  EXPECT_EQ(poll_one(fd, 0), POLLIN);
  // Two frames are scripted but the count is 1: the second becomes ready only once the first has
  // been fetched.
  EXPECT_EQ(fd_info(fd)["eventfd-count"], "1");
  ZylBuffer *first = fetch(stream.get());
  EXPECT_EQ(poll_one(fd, 0), POLLIN);
  ZylBuffer *second = fetch(stream.get());
  // The comparison is exact, so POLLIN must be gone too, even though both buffers are still held.
  // An eventfd does not report POLLHUP itself, so the library has to put something else behind the
  // same number.
  EXPECT_EQ(poll_one(fd, 0), POLLHUP) << "the script's hang-up";
  EXPECT_EQ(fd_of(stream.get()), fd) << "the same number";
  EXPECT_EQ(failed_fetch(stream.get()), ZYL_ERROR_NO_BUFFER);
  give_back(stream.get(), first);
  give_back(stream.get(), second);

  use("mode flood\npool 3\nlibrary readiness counter");
  Owned<ZylStream> flood = started(3, 640, 360);
  const int flood_fd = fd_of(flood.get());
  // In flood mode the count is the number of free buffers: 3 at the start, 0 with all held, and 1
  // after a single give-back.
  EXPECT_EQ(fd_info(flood_fd)["eventfd-count"], "3");
  ZylBuffer *held[3];
  for (ZylBuffer *&buffer : held)
    buffer = fetch(flood.get());
  EXPECT_EQ(poll_one(flood_fd, 0), 0) << "every buffer held";
  // The middle buffer goes back first, because the count must not depend on buffers returning in
  // the order they were fetched.
  give_back(flood.get(), held[1]);
  EXPECT_EQ(fd_info(flood_fd)["eventfd-count"], "1");
  give_back(flood.get(), held[0]);
  give_back(flood.get(), held[2]);
  EXPECT_EQ(value("misuse.count"), "0");
}

// Every second buffer is handed out only at the second try, the first finding
// nothing though the descriptor polls readable; those empty answers are not
// numbered, so rule 2 of get_buffer hits the second numbered call.
TEST_F(LibraryChoices, EmptyAfterReadyAnswersAreExtraAndUnnumbered) {
  // Buffers 2 and 4 are each preceded by one empty answer. The failure and the signal are tied to
  // numbered calls, which the empty answers must not shift.
  use("mode flood\nlibrary empty-after-ready 2\nfail get_buffer 2 code 5 message numbered second\n"
      "sigint get_buffer 3");
  struct sigaction action = {};
  struct sigaction previous = {};
  // Static, because a lambda without captures is needed to convert to a plain handler pointer, and
  // such a lambda can still reach a static. It is set to 0 again below since it keeps its value if
  // the test is repeated in one process.
  static volatile sig_atomic_t interrupts = 0;
  interrupts = 0;
  action.sa_handler = [](int) { interrupts = interrupts + 1; };
  // Installed before any fetch, since call 3 raises SIGINT and the default action would end the
  // test process.
  sigaction(SIGINT, &action, &previous);
  Owned<ZylStream> stream = started(3, 640, 360);
  const int fd = fd_of(stream.get());
  give_back(stream.get(), fetch(stream.get()));  // call 1: buffer 1
  EXPECT_EQ(poll_one(fd, 0), POLLIN);
  EXPECT_EQ(failed_fetch(stream.get()), ZYL_ERROR_NO_BUFFER);  // empty, before buffer 2
  EXPECT_EQ(poll_one(fd, 0), POLLIN);
  EXPECT_EQ(failed_fetch(stream.get()), ZYL_ERROR_BAD_STATE);  // call 2: the injected failure
  EXPECT_EQ(interrupts, 0);
  // The injected failure consumed no buffer, so buffer 2 is still next, and its one empty answer
  // has already been given.
  ZylBuffer *second = fetch(stream.get());  // call 3: buffer 2, no second empty
  EXPECT_EQ(interrupts, 1) << "call 3 raised SIGINT";
  // The second flood frame: 1'000'000'000 + 33'333'333.
  EXPECT_EQ(timestamp(second), 1'033'333'333u);
  give_back(stream.get(), second);
  give_back(stream.get(), fetch(stream.get()));                // call 4: buffer 3
  EXPECT_EQ(failed_fetch(stream.get()), ZYL_ERROR_NO_BUFFER);  // empty, before buffer 4
  give_back(stream.get(), fetch(stream.get()));                // call 5: buffer 4
  sigaction(SIGINT, &previous, nullptr);
  auto values = report();
  // Seven fetches were made: four got buffers, one hit the injected failure and two were empty.
  // Only the first five are numbered.
  EXPECT_EQ(values["calls.get_buffer"], "5");
  EXPECT_EQ(values["fetches.empty_after_ready"], "2");
  EXPECT_EQ(values["stream.0.fetched"], "4");
  EXPECT_EQ(values["failures.injected"], "1");
  EXPECT_EQ(values["signals.raised"], "1");

  use("library empty-after-ready 1\nstream 0 7 idle");
  Owned<ZylStream> scripted = started(3, 640, 360);
  EXPECT_EQ(failed_fetch(scripted.get()), ZYL_ERROR_NO_BUFFER);
  ZylBuffer *buffer = fetch(scripted.get());
  EXPECT_EQ(timestamp(buffer), 7u);
  give_back(scripted.get(), buffer);
  EXPECT_EQ(failed_fetch(scripted.get()), ZYL_ERROR_NO_BUFFER) << "idle now: a real empty answer";
  // The fetch from the idle stream found no frame to hold back, so it does not add to this count.
  EXPECT_EQ(value("fetches.empty_after_ready"), "1");
}

TEST_F(LibraryChoices, EveryErrorTakesTheChosenDomain) {
  // GLib gives equal strings the same quark within a process, so this can be compared directly
  // with the domain the library sets.
  const GQuark other = g_quark_from_string("other-camera-error");
  for (const char *choice : {"", "library domain other-camera-error\n"}) {
    SCOPED_TRACE(choice);
    const GQuark expected = *choice != '\0' ? other : g_quark_from_string("zyl-error-quark");
    // started() makes the first zyl_stream_start, so the failure falls on the second, that of the
    // refused stream below.
    use((std::string(choice) + "stream 0 1 idle\nfail stream_start 2 code 4").c_str());
    Owned<ZylStream> stream = started(3, 640, 360);
    GQuark domain = 0;
    // Takes the only scripted frame, which leaves the stream idle, so the next fetch fails with a
    // genuine no-buffer error.
    ZylBuffer *frame = fetch(stream.get());
    EXPECT_EQ(failed_fetch(stream.get(), &domain), ZYL_ERROR_NO_BUFFER);
    EXPECT_EQ(domain, expected) << "code 13";
    GError *error = nullptr;
    Owned<ZylStream> refused(zyl_stream_new(settings(3, 640, 360), nullptr, &error));
    ASSERT_TRUE(refused);
    EXPECT_FALSE(zyl_stream_start(refused.get(), &error));
    ErrorPtr injected(error);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->domain, expected) << "an injected failure";
    // The previous error now belongs to its ErrorPtr. GLib expects the error variable to be null
    // before a new error is stored in it.
    error = nullptr;
    EXPECT_EQ(zyl_stream_new(settings(7, 640, 360), nullptr, &error), nullptr);
    ErrorPtr invalid(error);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->domain, expected) << "bad settings";
    error = nullptr;
    EXPECT_EQ(zyl_stream_get_fd(nullptr, &error), -1);
    ErrorPtr misuse(error);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->domain, expected) << "a misuse";
    give_back(stream.get(), frame);
  }
}

// Live timestamps: base + n x period in the chosen unit, for frame n counted
// from the library's load; flood ones from the base; scripted ones as written.
TEST_F(LibraryChoices, TimestampsTakeTheChosenUnitAndBase) {
  struct Case {
    const char *choice;
    guint64 base;
    guint64 period;
  };
  // The periods are a thirtieth of a second cut to whole units, so 33.33 ms becomes 33. The last
  // base is 2 to the power 63, which does not fit a signed 64-bit integer and so shows that
  // timestamps stay unsigned throughout.
  const Case cases[] = {
      {"library timestamps us 0", 0, 33'333},
      {"library timestamps ms 5", 5, 33},
      {"library timestamps ns 9223372036754775808", 9223372036754775808u, 33'333'333},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.choice);
    use(c.choice);
    Owned<ZylStream> stream = started(3, 640, 360);
    guint64 previous = 0;
    for (int k = 0; k < 3; ++k) {
      // Live frames arrive with time, so each fetch waits for readiness first. The flood and
      // scripted streams below are fetched without waiting.
      ASSERT_EQ(poll_one(fd_of(stream.get()), deadline_ms), POLLIN);
      ZylBuffer *buffer = fetch(stream.get());
      const guint64 t = timestamp(buffer);
      give_back(stream.get(), buffer);
      EXPECT_GE(t, c.base);
      // Frames may be skipped, so only the grid is checked, not the exact number. With base 5 and
      // period 33, frame 4 has 137, and 132 divides evenly by 33.
      EXPECT_EQ((t - c.base) % c.period, 0u) << t;
      // 30 frames a second for 3600 seconds is 108'000, so a larger frame number means that the
      // unit or the base was misapplied.
      EXPECT_LT((t - c.base) / c.period, 30u * 3600u) << "frame number past an hour: " << t;
      // As previous starts at 0, the first frame must also be above 0. With base 0 this requires a
      // frame number of at least 1.
      EXPECT_GT(t, previous);
      previous = t;
    }
    stream.reset();

    use((std::string("mode flood\n") + c.choice).c_str());
    Owned<ZylStream> flood = started(3, 640, 360);
    for (guint64 k = 0; k < 2; ++k) {
      ZylBuffer *buffer = fetch(flood.get());
      // Flood frames count from 0, so with base 5 and period 33 the two are 5 and 38.
      EXPECT_EQ(timestamp(buffer), c.base + k * c.period);
      give_back(flood.get(), buffer);
    }
    flood.reset();

    use((std::string("mode flood\nflood 7 3\n") + c.choice + "\n").c_str());
    Owned<ZylStream> given = started(3, 640, 360);
    give_back(given.get(), fetch(given.get()));
    ZylBuffer *buffer = fetch(given.get());
    // The flood line sets start 7 and step 3, so the second frame is 7 + 3 whatever unit and base
    // were chosen.
    EXPECT_EQ(timestamp(buffer), 10u) << "a flood line wins";
    give_back(given.get(), buffer);
    given.reset();

    use((std::string(c.choice) + "\nstream 0 42 idle").c_str());
    Owned<ZylStream> scripted = started(3, 640, 360);
    buffer = fetch(scripted.get());
    EXPECT_EQ(timestamp(buffer), 42u) << "scripted timestamps stay as written";
    give_back(scripted.get(), buffer);
  }
}

TEST_F(LibraryChoices, BadLibraryStatementsNameTheChoices) {
  struct Case {
    const char *text;
    const char *what;
  };
  const Case cases[] = {
      {"library settings both", "unknown library settings 'both' (stream or caller)"},
      {"library frame", "library takes 2 values"},
      {"library readiness socket", "unknown library readiness 'socket' (pipe or counter)"},
      {"library empty-after-ready often", "bad number 'often' for empty-after-ready"},
      {"library timestamps s 0", "unknown timestamp unit 's' (ns, us or ms)"},
      {"library timestamps us -1", "bad number '-1' for the timestamp base"},
      {"library clock fast", "unknown library choice 'clock'"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    GError *error = nullptr;
    EXPECT_FALSE(zyl_virtual_reset(c.text, &error));
    ErrorPtr owned(error);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(std::string(error->message).rfind(std::string("<scenario>:1: ") + c.what, 0), 0u) << error->message;
  }
}

}  // namespace
