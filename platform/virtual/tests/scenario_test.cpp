// Tests of scenario files: errors naming file and line, injected failures and signals, resets.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "camera_fixture.h"

namespace {

using ScenarioTest = VirtualCamera;

// The descriptor is closed at once because the text is written through the name. The unnamed
// stream is destroyed at the end of its statement, so the text is flushed before the name is
// returned. The caller removes the file.
std::string temp_file(const std::string &text) {
  gchar *path = nullptr;
  int fd = g_file_open_tmp("vcam-XXXXXX.scenario", &path, nullptr);
  close(fd);
  std::string name(path);
  g_free(path);
  std::ofstream(name) << text;
  return name;
}

TEST_F(ScenarioTest, BadScenarioFailsLibraryCallsNamingFileAndLine) {
  struct Case {
    const char *text;
    const char *where;  // ":line: " expected after the file name
    const char *what;
  };
  const Case cases[] = {
      {"mode scripted\n\nstreem 0 1 2\n", ":3: ", "unknown word 'streem'"},
      {"# comment\nstream 0 1 2x idle\n", ":2: ", "bad number '2x'"},
      {"rate 0\n", ":1: ", "bad number '0' for rate"},
      {"stream 0 1 18446744073709551616\n", ":1: ", "bad number '18446744073709551616'"},
      {"fail map_new 1\n", ":1: ", "takes no error slot"},
      {"mode live\nstream 0 1\n", ":2: ", "need mode scripted"},
      {"stream 0 1 idle 2\n", ":1: ", "already ended"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    std::string path = temp_file(c.text);
    GError *error = nullptr;
    EXPECT_FALSE(zyl_virtual_reset_from_file(path.c_str(), &error));
    ErrorPtr reset_error(error);
    ASSERT_NE(error, nullptr);
    // Searching backwards from position 0 can match only at the start, so this checks that the
    // message begins with the path and line.
    EXPECT_EQ(std::string(error->message).rfind(path + c.where, 0), 0u) << error->message;
    EXPECT_NE(std::strstr(error->message, c.what), nullptr) << error->message;
    // `reset_error` still refers to the first error. The slot must be null again before the next
    // call, since GLib errors are never set over an earlier one.
    error = nullptr;
    // The failed reset leaves the bad scenario in force, so a call that has nothing to do with
    // files answers with the very same message.
    EXPECT_EQ(zyl_channel_get(1, &error), nullptr);
    ErrorPtr call_error(error);
    ASSERT_NE(error, nullptr);
    EXPECT_STREQ(error->message, reset_error->message);
    EXPECT_EQ(value("scenario.error"), reset_error->message);
    std::remove(path.c_str());
  }
  GError *error = nullptr;
  EXPECT_FALSE(zyl_virtual_reset_from_file("/nonexistent/vcam.scenario", &error));
  ErrorPtr owned(error);
  ASSERT_NE(error, nullptr);
  EXPECT_NE(std::strstr(error->message, "/nonexistent/vcam.scenario: cannot read scenario file"), nullptr)
      << error->message;
}

// What is not a regular file of at most 16 MiB fails every call, naming the
// path and the reason, and never blocks: a FIFO without a writer included.
TEST_F(ScenarioTest, OnlyARegularFileOfAtMost16MiBIsAScenario) {
  gchar *dir = g_dir_make_tmp("vcam-XXXXXX", nullptr);
  ASSERT_NE(dir, nullptr);
  const std::string base(dir);
  g_free(dir);
  const std::string fifo = base + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string big = base + "/big.scenario";
  const std::string limit = base + "/limit.scenario";
  // Exactly 16777216 bytes, the largest size accepted; `big` holds one byte more. Both are nothing
  // but empty lines, so size alone decides between them.
  std::ofstream(limit) << std::string(16 * 1024 * 1024, '\n');
  std::ofstream(big) << std::string(16 * 1024 * 1024, '\n') << '\n';

  struct Case {
    std::string path;
    const char *reason;  // null: accepted
  };
  // Each path that is not a regular file would go wrong differently if it were simply read: the
  // FIFO would wait for a writer, /dev/zero would never end, and /dev/null would pass for an empty
  // scenario.
  const Case cases[] = {
      {base, "not a regular file"},        {fifo, "not a regular file"}, {"/dev/zero", "not a regular file"},
      {"/dev/null", "not a regular file"}, {big, "larger than 16 MiB"},  {limit, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    GError *error = nullptr;
    const bool loaded = zyl_virtual_reset_from_file(c.path.c_str(), &error);
    ErrorPtr reset_error(error);
    if (c.reason == nullptr) {
      // The message is evaluated only when the expectation fails, so the null `error` of a
      // successful load is not dereferenced here.
      EXPECT_TRUE(loaded) << error->message;
      EXPECT_EQ(value("mode"), "live");
      continue;
    }
    ASSERT_FALSE(loaded);
    EXPECT_EQ(std::string(error->message), c.path + ": " + c.reason);
    error = nullptr;
    EXPECT_EQ(zyl_channel_get(1, &error), nullptr);
    ErrorPtr call_error(error);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code, ZYL_ERROR_FAILED);
    EXPECT_STREQ(error->message, reset_error->message);
    EXPECT_EQ(value("scenario.error"), reset_error->message);
  }
  std::remove(fifo.c_str());
  std::remove(big.c_str());
  std::remove(limit.c_str());
  // rmdir removes only an empty folder, so the three files have to go first.
  rmdir(base.c_str());
}

// The first failure the tool's sequence meets: set-up, then one fetch and give-back per stream.
struct Outcome {
  // The operation, then the stream's index, or round and index for the calls made in rounds:
  // "get_buffer 1.1" is the second stream in the second round. "none" means that every call
  // succeeded.
  std::string step;
  // False for a silent failure, where the call fails but leaves the error slot empty; code and
  // message then stay 0 and "".
  bool error_set = false;
  gint code = 0;
  std::string message;
};

// Returns at the first failure. The owning handles release whatever was created up to then, so the
// caller can expect nothing to be alive afterwards, wherever the sequence stopped.
Outcome run_sequence() {
  GError *error = nullptr;
  // Captures the slot by reference, so it sees the error as it is when a step fails. The message
  // is copied before the error is freed.
  auto failed = [&error](const std::string &step) {
    Outcome outcome{step, error != nullptr, error != nullptr ? error->code : 0, error != nullptr ? error->message : ""};
    g_clear_error(&error);
    return outcome;
  };
  Owned<ZylMap> filter(zyl_map_new());
  zyl_map_set_uint32(filter.get(), "format", 3);
  zyl_map_set_string(filter.get(), "select", "minmax");
  Owned<ZylChannel> channel(zyl_channel_get(1, &error));
  if (!channel)
    return failed("channel_get");
  Freed<ZylResolutionSet> sizes(zyl_channel_get_resolutions(channel.get(), filter.get(), &error));
  if (!sizes)
    return failed("get_resolutions");
  Owned<ZylStream> streams[3];
  for (int k = 0; k < 3; ++k) {
    std::string n = std::to_string(k);
    streams[k].reset(zyl_stream_new(VirtualCamera::settings(k == 0 ? 0 : 3, 640, 360), nullptr, &error));
    if (!streams[k])
      return failed("stream_new " + n);
    if (!zyl_stream_start(streams[k].get(), &error))
      return failed("stream_start " + n);
    if (zyl_stream_get_fd(streams[k].get(), &error) < 0)
      return failed("get_fd " + n);
  }
  // Calls are counted over all three streams, so the call in round r for stream k is number 3r + k
  // + 1. "fail get_buffer 5" therefore hits round 1, stream 1, and "fail buffer_unref 4" hits
  // round 1, stream 0.
  for (int round = 0; round < 2; ++round) {
    for (int k = 0; k < 3; ++k) {
      std::string n = std::to_string(round) + "." + std::to_string(k);
      ZylBuffer *buffer = zyl_stream_get_buffer(streams[k].get(), &error);
      if (buffer == nullptr)
        return failed("get_buffer " + n);
      if (!zyl_stream_buffer_unref(streams[k].get(), &buffer, &error)) {
        // The rule refuses only its one call, so a second try gives the buffer back; without it
        // the buffer would still count as outstanding. It passes no slot because `error` may
        // already hold the failure to be reported.
        zyl_stream_buffer_unref(streams[k].get(), &buffer, nullptr);
        return failed("buffer_unref " + n);
      }
    }
  }
  return Outcome{"none", false, 0, ""};
}

TEST_F(ScenarioTest, InjectedFailuresHitTheKthCallOfTheirOperation) {
  struct Case {
    const char *rule;
    Outcome expected;
  };
  const Case cases[] = {
      {"fail channel_get 1 message no camera here", {"channel_get", true, ZYL_ERROR_FAILED, "no camera here"}},
      {"fail get_resolutions 1 code 4 message busy", {"get_resolutions", true, 4, "busy"}},
      {"fail stream_new 2 message out of memory", {"stream_new 1", true, ZYL_ERROR_FAILED, "out of memory"}},
      {"fail stream_start 3 code 5 message sensor off", {"stream_start 2", true, 5, "sensor off"}},
      {"fail get_fd 1", {"get_fd 0", true, ZYL_ERROR_FAILED, "injected failure of get_fd call 1"}},
      {"fail get_buffer 5 code 13 message not yet", {"get_buffer 1.1", true, ZYL_ERROR_NO_BUFFER, "not yet"}},
      {"fail get_buffer 2 code 7 silent", {"get_buffer 0.1", false, 0, ""}},
      {"fail buffer_unref 4 silent", {"buffer_unref 1.0", false, 0, ""}},
      {"fail buffer_unref 1 code 2 message nope", {"buffer_unref 0.0", true, 2, "nope"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.rule);
    use((std::string("mode flood\n") + c.rule + "\n").c_str());
    Outcome got = run_sequence();
    EXPECT_EQ(got.step, c.expected.step);
    EXPECT_EQ(got.error_set, c.expected.error_set);
    EXPECT_EQ(got.code, c.expected.code);
    EXPECT_EQ(got.message, c.expected.message);
    // Read after run_sequence has returned and its handles are gone, so a count above zero means
    // that a failure path kept something.
    auto values = report();
    EXPECT_EQ(values["failures.injected"], "1");
    EXPECT_EQ(values["maps.alive"], "0") << "settings maps are released when stream creation fails too";
    EXPECT_EQ(values["streams.alive"], "0");
    EXPECT_EQ(values["buffers.outstanding"], "0");
  }
  // The same sequence without a rule runs to its end, which ties the failures above to their
  // rules.
  use("mode flood");
  EXPECT_EQ(run_sequence().step, "none");
}

volatile sig_atomic_t interrupts = 0;

TEST_F(ScenarioTest, SigintIsRaisedInsideTheKthCallOfItsOperation) {
  struct sigaction action = {};
  struct sigaction previous = {};
  action.sa_handler = [](int) { interrupts = interrupts + 1; };
  sigaction(SIGINT, &action, &previous);
  // Each rule counts the calls of its own operation: the get_fd call does not bring the
  // buffer_unref rule closer to its second call.
  use("mode flood\nsigint buffer_unref 2\nsigint get_fd 1");
  interrupts = 0;
  Owned<ZylStream> stream = started(3, 640, 360);
  EXPECT_EQ(interrupts, 0);
  EXPECT_GE(fd_of(stream.get()), 0);
  // Checked straight after the call returns: the signal has to be raised within it, not some time
  // later.
  EXPECT_EQ(interrupts, 1);
  give_back(stream.get(), fetch(stream.get()));
  EXPECT_EQ(interrupts, 1);
  give_back(stream.get(), fetch(stream.get()));
  EXPECT_EQ(interrupts, 2);
  give_back(stream.get(), fetch(stream.get()));
  EXPECT_EQ(interrupts, 2);
  sigaction(SIGINT, &previous, nullptr);
  EXPECT_EQ(value("signals.raised"), "2");
}

TEST_F(ScenarioTest, ObjectsSurvivingAResetStayUsableAndUncounted) {
  use("mode flood");
  Owned<ZylStream> old = started(3, 640, 360);
  // Held across the reset on purpose, so that a buffer of the old scenario is given back under the
  // new one.
  ZylBuffer *held = fetch(old.get());
  use("stream 0 42 idle");
  EXPECT_EQ(value("streams.alive"), "0");
  EXPECT_EQ(poll_one(fd_of(old.get()), 0), 0) << "a stream from before the reset delivers no more";
  // Must count neither as misuse nor against the outstanding buffers of the new scenario; the
  // report below checks both.
  give_back(old.get(), held);
  old.reset();
  Owned<ZylStream> fresh = started(3, 640, 360);
  ZylBuffer *buffer = fetch(fresh.get());
  // `fresh` is the second stream made in this test but has index 0 after the reset, so it gets the
  // rule of stream 0 and its timestamp 42.
  EXPECT_EQ(timestamp(buffer), 42u) << "creation indexes restart at the reset";
  give_back(fresh.get(), buffer);
  auto values = report();
  EXPECT_EQ(values["misuse.count"], "0");
  EXPECT_EQ(values["streams.created"], "1");
  EXPECT_EQ(values["maps.alive"], "1");
  EXPECT_EQ(values["buffers.outstanding"], "0");
}

}  // namespace
