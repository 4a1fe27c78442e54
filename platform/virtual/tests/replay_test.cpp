// The statements that replay a recording: frames and ends tied to the
// caller's calls, per-stream failures, SIGINT in the caller's wait, and the
// cut last line of a recording.
//
// The fixture's helpers make a known number of calls: settings() five
// (zyl_map_new and four setters), started() seven (with zyl_stream_new and
// zyl_stream_start), fd_of() one, fetch() one, timestamp() two, give_back() one.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "camera_fixture.h"
#include "scratch_folder.h"

namespace {

using Replay = VirtualCamera;

// The message a scenario text is refused with, or "" when it is accepted.
std::string refusal(const std::string &text) {
  GError *error = nullptr;
  const bool accepted = zyl_virtual_reset(text.c_str(), &error);
  ErrorPtr owned(error);
  if (accepted)
    return "";
  return error != nullptr ? error->message : "refused without an error";
}

TEST_F(Replay, NewStatementsAreCheckedNamingTheLine) {
  struct Case {
    const char *text;
    const char *refused;  // "" when accepted
  };
  const Case cases[] = {
      {"recording\nmode scripted\nstream 0 1@c3 2@c0 3@20 hangup@c9\nend\n", ""},
      {"stream 0 1 error\n", ""},
      {"stream 0 1 error@c0x10\n", ""},
      {"recording 1\n", "<scenario>:1: recording takes no values"},
      {"end now\n", "<scenario>:1: end takes no values"},
      {"end\n# comments and blank lines may follow\n\n", ""},
      {"end\nmode scripted\n", "<scenario>:2: 'mode' after end (line 1): end must be the last statement"},
      {"stream 0 5@c\n", "<scenario>:1: bad number '5@c' for a call number (@cN)"},
      {"stream 0 5@cx\n", "<scenario>:1: bad number '5@cx' for a call number (@cN)"},
      {"stream 0 5@c18446744073709551616\n", "<scenario>:1: bad number '5@c18446744073709551616' for a call"},
      {"stream 0 5@x\n", "<scenario>:1: bad number '5@x' for a frame delay"},
      {"stream 0 idle@c3\n", "<scenario>:1: bad end 'idle@c3' (idle, hangup, error, hangup@cN or error@cN)"},
      {"stream 0 hangup@5\n", "<scenario>:1: bad end 'hangup@5'"},
      {"stream 0 error\nstream 0 1\n", "<scenario>:2: stream 0 already ended with idle, hangup or error"},
      {"fail get_buffer stream 1 fetch 2@c30 code 13 message no buffer\n", ""},
      {"fail buffer_unref stream 0 unref 1 silent\n", ""},
      {"fail get_fd stream 0 fetch 1\n",
       "<scenario>:1: per-stream failures are of get_buffer (fetch N) and buffer_unref (unref N)"},
      {"fail get_buffer stream 0 unref 1\n",
       "<scenario>:1: fail get_buffer stream takes a stream index, 'fetch' and a number"},
      {"fail buffer_unref stream 0 unref\n", "<scenario>:1: fail buffer_unref stream takes a stream index"},
      {"fail get_buffer stream x fetch 1\n", "<scenario>:1: bad number 'x' for the stream index"},
      {"fail get_buffer stream 0 fetch 0\n", "<scenario>:1: bad number '0' for the fetch number (1..)"},
      {"fail get_buffer stream 0 fetch 1@9\n", "<scenario>:1: bad number '1@9' for a fetch number and the call"},
      {"fail buffer_unref stream 0 unref 1@c9\n", "<scenario>:1: bad number '1@c9' for a fetch number"},
      {"fail get_buffer stream 0 fetch 1 twice\n", "<scenario>:1: unknown fail option 'twice'"},
      {"sigint wait after get_fd 3\n", ""},
      {"sigint wait after get_fd\n", "<scenario>:1: sigint wait takes 'after', an operation and a call number"},
      {"sigint wait before get_fd 3\n", "<scenario>:1: sigint wait takes 'after'"},
      {"sigint wait after poll 3\n", "<scenario>:1: unknown operation 'poll'"},
      {"sigint wait after get_fd 0\n", "<scenario>:1: bad number '0' for the call number (1..)"},
      {"sigint get_fd\n", "<scenario>:1: sigint takes 2 values"},
      // A cut last line is left out of a recording only; a whole line is
      // checked as ever, in a recording too.
      {"recording\nstream 0 1\nstreem 0 2", ""},
      {"stream 0 1\nstreem 0 2", "<scenario>:2: unknown word 'streem'"},
      {"recording\nstreem 0 2\n", "<scenario>:2: unknown word 'streem'"},
      {"recor", "<scenario>:1: unknown word 'recor'"},
      // What a recorder says of the run around the calls.
      {"recording\nstarted 2027-01-04T05:10:00.000000001Z monotonic 81.5\nprogram \"/a b/q\"\n"
       "arguments \"q\" \"-x\"\nplatform \"/lib/libzylstream.so.1\" build-id 00ff\n"
       "kernel Linux \"6.1 #1 SMP\"\nmachine aarch64\nprocess 2 pid 4242\nexec \"/bin/true\"\nexit 0\nkilled 9 SIGKILL\n",
       ""},
      {"started now monotonic 1.2.3\n", "<scenario>:1: bad number '1.2.3' for a time"},
      {"started now clock 1\n", "<scenario>:1: started takes the time of day"},
      {"process 0 pid 1\n", "<scenario>:1: bad number '0' for the part number"},
      {"exit 256\n", "<scenario>:1: bad number '256' for the exit status"},
      {"killed 0\n", "<scenario>:1: bad number '0' for the signal number"},
      {"forked from 1 c30\n", "<scenario>:1: this part of the recording began in a process forked after call 30 of part 1"},
      {"reset c7\n", "<scenario>:1: the recorded program reset the virtual camera after call 7"},
      {"stopped c9 out of room\n", ""},
      {"wrote 1 c47\nwrote 2 c92\n", ""},
      {"wrote 3 c47\n", "<scenario>:1: bad number '3' for the descriptor written to (1 or 2)"},
      {"wrote 1 47\n", "<scenario>:1: bad number '47' for the calls before the write (cN)"},
      {"wrote c47\n", "<scenario>:1: wrote takes 2 values"},
      {"stopped 9 out of room\n", "<scenario>:1: stopped takes a call (cN) and the reason"},
      // Times of frames and waits, in seconds since `started`.
      {"stream 0 5@c3 ready 0.000000001 fetched 0.5 returned 12.000000009\n", ""},
      {"stream 0 5@c3 fetched 0.1234567891\n", "<scenario>:1: bad number '0.1234567891' for a time"},
      {"stream 0 fetched 0.1\n", "<scenario>:1: fetched follows a frame"},
      {"stream 0 5 idle returned 0.1\n", "<scenario>:1: returned follows a frame"},
      {"stream 0 5 ready\n", "<scenario>:1: bad number '' for a time"},
      {"wait epoll_pwait c28 0.000100000 0.033000000\n", ""},
      {"stream 0 5@c3\nreturned 0 1 0.25\nreturned 0 9 0.5\n", ""},
      {"returned 0 0 0.25\n", "<scenario>:1: bad number '0' for the frame number (1..)"},
      {"returned 0 1 x\n", "<scenario>:1: bad number 'x' for a time"},
      {"wait poll 28 0.1 0.2\n", "<scenario>:1: bad number '28' for the calls before the wait"},
      {"wait poll c28 0.1 x\n", "<scenario>:1: bad number 'x' for a time"},
      {"wait io_uring c28 0.1 0.2\n", "<scenario>:1: the program waited with io_uring, which replay does not model"},
      // Answers of any text: quoted, with escapes.
      {"fail channel_get 1 code 0 message \"\"\n", ""},
      {"fail channel_get 1 code -7 message \" a\\tb \"\n", ""},
      {"fail channel_get 1 message \"open\n", "<scenario>:1: bad text '\"open' for the message"},
      {"fail channel_get 1 message \"\\q\"\n", "<scenario>:1: bad text"},
      {"fail channel_get 1 code -2147483649\n", "<scenario>:1: bad number '-2147483649' for the error code"},
      {"library domain \"my domain\"\n", ""},
      {"library domain my domain\n", "<scenario>:1: library takes 2 values"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    const std::string message = refusal(c.text);
    if (*c.refused == '\0') {
      EXPECT_EQ(message, "");
    } else {
      EXPECT_EQ(message.rfind(c.refused, 0), 0u) << message;
    }
  }
}

// A recorded answer comes back exactly, whatever its text and code.
TEST_F(Replay, QuotedAnswersComeBackExactly) {
  struct Case {
    const char *statements;
    gint code;
    const char *message;
    const char *domain;
  };
  const Case cases[] = {
      {"fail channel_get 1 code 0 message \"\"", 0, "", "zyl-error-quark"},
      {"fail channel_get 1 code -3 message \"  \"", -3, "  ", "zyl-error-quark"},
      {"fail channel_get 1 message \"trailing \\x22\\\\ \"", 1, "trailing \"\\ ", "zyl-error-quark"},
      {"fail channel_get 1 message two  blanks inside", 1, "two  blanks inside", "zyl-error-quark"},
      {"library domain \"a domain \"\nfail channel_get 1 message \"a\\nb\"", 1, "a\nb", "a domain "},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.statements);
    use((std::string(c.statements) + "\n").c_str());
    GError *error = nullptr;
    EXPECT_EQ(zyl_channel_get(1, &error), nullptr);
    ErrorPtr owned(error);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code, c.code);
    EXPECT_STREQ(error->message, c.message);
    EXPECT_STREQ(g_quark_to_string(error->domain), c.domain);
  }
}

// What a stream delivers, fetch by fetch, with everything given back at once.
std::vector<guint64> drain(ZylStream *stream) {
  std::vector<guint64> got;
  while (poll_one(VirtualCamera::fd_of(stream), 0) & POLLIN) {
    ZylBuffer *buffer = VirtualCamera::fetch(stream);
    if (buffer == nullptr)
      break;
    got.push_back(VirtualCamera::timestamp(buffer));
    VirtualCamera::give_back(stream, buffer);
  }
  return got;
}

TEST_F(Replay, ACutLastLineOfARecordingIsNotReplayed) {
  struct Case {
    const char *text;
    std::vector<guint64> delivered;
    const char *cut;  // the report's scenario.cut
  };
  const Case cases[] = {
      {"recording\nstream 0 1\nstream 0 2", {1}, "<scenario>:3: cut short (no end of line), not replayed"},
      {"recording\nstream 0 1\nstream 0 2\n", {1, 2}, ""},
      // A cut comment loses nothing.
      {"recording\nstream 0 1\nstream 0 2\n# a cut comm", {1, 2}, ""},
      // Blanks after the last newline are no statement, cut or not.
      {"recording\nstream 0 1\n  ", {1}, ""},
      // Hand-written text keeps its last line, newline or not.
      {"stream 0 1\nstream 0 2", {1, 2}, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    use(c.text);
    EXPECT_EQ(value("scenario.cut").rfind(c.cut, 0), 0u) << value("scenario.cut");
    if (*c.cut == '\0') {
      EXPECT_EQ(report().count("scenario.cut"), 0u);
    }
    Owned<ZylStream> stream = started(3, 640, 360);
    EXPECT_EQ(drain(stream.get()), c.delivered);
  }
}

// The room a recorder had not yet written (zero bytes) ends the recording
// there, and a recording that stopped refuses the calls past its stop.
TEST_F(Replay, ARecordingEndsAtItsUnwrittenRoomAndRefusesPastItsStop) {
  const ScratchFolder folder;
  const std::string path = folder.path() + "/cut.rec";
  std::ofstream(path) << "recording\nmode scripted\nstream 0 1@c0\nstream 0 2@c0\n" << std::string(3, '\0')
                      << "stream 0 3@c0\n";
  GError *error = nullptr;
  ASSERT_TRUE(zyl_virtual_reset_from_file(path.c_str(), &error)) << error->message;
  {
    Owned<ZylStream> stream = started(3, 640, 360);
    EXPECT_EQ(drain(stream.get()), (std::vector<guint64>{1, 2}));
  }
  // settings() and started() make seven calls: the eighth is refused.
  use("recording\nmode scripted\nstream 0 1@c0 2@c0\nstopped c8 out of room\n");
  Owned<ZylStream> stream = started(3, 640, 360);
  EXPECT_NE(fd_of(stream.get()), -1);
  error = nullptr;
  EXPECT_EQ(zyl_stream_get_buffer(stream.get(), &error), nullptr);
  ErrorPtr owned(error);
  ASSERT_NE(error, nullptr);
  EXPECT_NE(std::strstr(error->message, "the recording stopped after call 8 (out of room)"), nullptr) << error->message;
}

// A recording cut within its first lines, before its mode, replays what it
// holds, nothing: never the live camera.
TEST_F(Replay, ARecordingCutBeforeItsModeIsScripted) {
  use("recording\nstarted 2027-01-04T05:10:00.000000001Z monotonic 81.5\n");
  Owned<ZylStream> stream = started(3, 640, 360);
  EXPECT_NE(fd_of(stream.get()), -1);
  EXPECT_EQ(value("mode"), "scripted");
  use("recording\nflood 5 10\n");
  EXPECT_EQ(value("mode"), "flood");
}

// A recording may stop while its program waited for a frame the recording no
// longer holds: the wait still wakes, before the stop's call is reached, and
// the fetch is refused rather than handing out a frame the run never saw.
TEST_F(Replay, AStopWhileTheProgramWaitedWakesTheWaitAndRefusesTheFetch) {
  use("recording\nmode scripted\nstream 0 1@c0\nstopped c20 the file size limit\n");
  Owned<ZylStream> stream = started(3, 640, 360);  // calls 1-7
  const int fd = fd_of(stream.get());              // 8
  give_back(stream.get(), fetch(stream.get()));    // 9-10
  EXPECT_EQ(poll_one(fd, 10000), POLLIN) << "the wait for what came after the stop would never end";
  GError *error = nullptr;
  EXPECT_EQ(zyl_stream_get_buffer(stream.get(), &error), nullptr);  // 11, before the stop's call
  ErrorPtr owned(error);
  ASSERT_NE(error, nullptr);
  EXPECT_NE(std::strstr(error->message, "the recording stopped after call 20 (the file size limit)"), nullptr)
      << error->message;
}

// A killed recording's replay ends by the recorded signal where its program
// was: at the end of the last call the recording shows, or, when the program
// wrote after that call, as the next call begins (a wait before it woken),
// or as the program exits. The signal's own action is the default again.
TEST_F(Replay, AKilledRecordingEndsByItsSignalWhereItsProgramWas) {
  // Calls 1-7 make the stream, 8 asks for its descriptor, 9 fetches the
  // frame, 10 gives it back.
  const std::string given_back = "recording\nmode scripted\nstream 0 1@c0 returned 0.5\n";
  enum Then { exits, waits_and_calls };
  struct Case {
    const char *name;
    std::string text;
    int signal;
    Then then;
    const char *last_said;  // what the program said last on standard error
  };
  const Case cases[] = {
      {"at the end of the last give-back", given_back + "killed 9 SIGKILL\n", SIGKILL, exits, "call 9 done\n$"},
      {"at the end of a fetch never given back", "recording\nmode scripted\nstream 0 1@c0\nkilled 9 SIGKILL\n",
       SIGKILL, exits, "call 8 done\n$"},
      {"at the next call after a write, a wait woken", given_back + "wrote 1 c10\nkilled 15 SIGTERM\n", SIGTERM,
       waits_and_calls, "woken\n$"},
      {"at the exit after a write", given_back + "wrote 1 c10\nkilled 9 SIGKILL\n", SIGKILL, exits,
       "call 10 done\n$"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          signal(SIGTERM, SIG_IGN);
          use(c.text);
          Owned<ZylStream> stream = started(3, 640, 360);
          const int fd = fd_of(stream.get());
          std::fprintf(stderr, "call 8 done\n");
          ZylBuffer *buffer = zyl_stream_get_buffer(stream.get(), nullptr);
          std::fprintf(stderr, "call 9 done\n");
          give_back(stream.get(), buffer);
          std::fprintf(stderr, "call 10 done\n");
          if (c.then == waits_and_calls && poll_one(fd, deadline_ms) == POLLIN) {
            std::fprintf(stderr, "woken\n");
            fd_of(stream.get());
            std::fprintf(stderr, "call 11 done\n");
          }
          std::exit(0);
        },
        ::testing::KilledBySignal(c.signal), c.last_said);
  }
}

// A fetch the camera answers empty (library empty-after-ready) is no call of
// its operation: a killed recording's rule for that call is replayed by the
// next fetch, and the replay does not end before the frame it still holds.
TEST_F(Replay, AnEmptyAnswerLeavesAKilledRecordingsRuleToTheNextFetch) {
  EXPECT_EXIT(
      {
        use("recording\nmode scripted\nlibrary empty-after-ready 1\nstream 0 1@c0 returned 0.5\n"
            "fail get_buffer 1 code 7 message refused\nkilled 9 SIGKILL\n");
        Owned<ZylStream> stream = started(3, 640, 360);  // calls 1-7
        fd_of(stream.get());                             // 8
        for (int call = 9; call <= 11; ++call) {         // empty, refused, the frame
          GError *error = nullptr;
          ZylBuffer *buffer = zyl_stream_get_buffer(stream.get(), &error);
          ErrorPtr owned(error);
          std::fprintf(stderr, "call %d: %s\n", call, buffer != nullptr ? "frame" : error->message);
          if (buffer != nullptr)
            give_back(stream.get(), buffer);  // 12, the last the recording holds
        }
        std::fprintf(stderr, "past the recording\n");
        std::exit(0);
      },
      ::testing::KilledBySignal(SIGKILL), "call 10: refused\ncall 11: frame\n$");
}

// A frame tied to a call is ready from that call's start, whatever the time:
// not before, however long the caller waits.
TEST_F(Replay, FramesAndEndsComeAtTheCallsTheyNameNotWithTime) {
  use("stream 0 10@c9 20@c13 hangup@c17\n");
  Owned<ZylStream> stream = started(3, 640, 360);  // calls 1-7
  const int fd = fd_of(stream.get());              // 8
  EXPECT_EQ(poll_one(fd, 50), 0);
  EXPECT_EQ(fd_of(stream.get()), fd);  // 9: the first frame becomes ready
  EXPECT_EQ(poll_one(fd, 0), POLLIN);
  ZylBuffer *buffer = fetch(stream.get());  // 10
  EXPECT_EQ(timestamp(buffer), 10u);        // 11-12
  EXPECT_EQ(poll_one(fd, 50), 0) << "the second frame waits for call 13";
  give_back(stream.get(), buffer);  // 13
  EXPECT_EQ(poll_one(fd, 0), POLLIN);
  buffer = fetch(stream.get());       // 14
  EXPECT_EQ(timestamp(buffer), 20u);  // 15-16
  EXPECT_EQ(poll_one(fd, 50), 0) << "the hang-up waits for call 17";
  give_back(stream.get(), buffer);  // 17
  EXPECT_EQ(poll_one(fd, 0), POLLHUP);
  EXPECT_EQ(value("stream.0.fetched"), "2");
}

// A call already past when the previous frame is fetched lets the next one
// come at once; and a blocking fetch that is the named call gets its frame.
TEST_F(Replay, APastCallMakesTheFrameReadyAtTheFetch) {
  use("stream 0 1@c9 2@c3 3@c0\n");
  GError *error = nullptr;
  ZylMap *blocking = settings(3, 640, 360);                            // 1-5
  zyl_map_set_boolean(blocking, "socket.blocking", TRUE);              // 6
  Owned<ZylStream> stream(zyl_stream_new(blocking, nullptr, &error));  // 7
  ASSERT_TRUE(stream) << error->message;
  ASSERT_TRUE(zyl_stream_start(stream.get(), &error)) << error->message;  // 8
  // Call 9 is a blocking fetch, and its own frame is due at its start. Should
  // the frame wait for a later call instead, one made here lets the fetch end.
  auto fetched = std::async(std::launch::async, [&stream] { return fetch(stream.get()); });
  if (fetched.wait_for(std::chrono::milliseconds(deadline_ms)) != std::future_status::ready) {
    ADD_FAILURE() << "the blocking fetch did not get the frame due at its own call";
    fd_of(stream.get());
  }
  ZylBuffer *buffer = fetched.get();
  EXPECT_EQ(timestamp(buffer), 1u);
  EXPECT_EQ(poll_one(fd_of(stream.get()), 0), POLLIN);
  give_back(stream.get(), buffer);
  EXPECT_EQ(drain(stream.get()), (std::vector<guint64>{2, 3}));
}

struct Fetched {
  guint32 stream;
  guint64 timestamp;  // 0: the fetch failed
  gint code;
  std::string message;
  bool operator==(const Fetched &other) const {
    return stream == other.stream && timestamp == other.timestamp && code == other.code && message == other.message;
  }
};

void PrintTo(const Fetched &f, std::ostream *out) {
  *out << "{stream " << f.stream << ": " << f.timestamp << ", " << f.code << " " << f.message << "}";
}

// A per-stream failure hits the same fetch of its stream whatever order the
// streams are served in, and consumes no frame.
TEST_F(Replay, PerStreamFetchFailureIgnoresTheOrderOfStreams) {
  const std::vector<std::vector<guint32>> orders = {
      {0, 0, 0, 1, 1, 1, 1}, {1, 1, 1, 1, 0, 0, 0}, {1, 0, 1, 0, 1, 0, 1}, {0, 1, 1, 0, 1, 0, 1}};
  for (const auto &order : orders) {
    SCOPED_TRACE(::testing::PrintToString(order));
    use("stream 0 1 2 3 idle\nstream 1 11 12 13 idle\nfail get_buffer stream 1 fetch 2 code 13 message later\n");
    Owned<ZylStream> streams[2] = {started(3, 640, 360), started(3, 640, 360)};
    std::vector<Fetched> of_stream[2];
    for (guint32 k : order) {
      ASSERT_EQ(poll_one(fd_of(streams[k].get()), 0), POLLIN) << "stream " << k << " polls readable";
      GError *error = nullptr;
      ZylBuffer *buffer = zyl_stream_get_buffer(streams[k].get(), &error);
      ErrorPtr owned(error);
      if (buffer == nullptr) {
        of_stream[k].push_back({k, 0, error != nullptr ? error->code : 0, error != nullptr ? error->message : ""});
        continue;
      }
      of_stream[k].push_back({k, timestamp(buffer), 0, ""});
      give_back(streams[k].get(), buffer);
    }
    EXPECT_EQ(of_stream[0], (std::vector<Fetched>{{0, 1, 0, ""}, {0, 2, 0, ""}, {0, 3, 0, ""}}));
    EXPECT_EQ(of_stream[1], (std::vector<Fetched>{
                                {1, 11, 0, ""}, {1, 0, ZYL_ERROR_NO_BUFFER, "later"}, {1, 12, 0, ""}, {1, 13, 0, ""}}));
    EXPECT_EQ(value("failures.injected"), "1");
    EXPECT_EQ(value("calls.get_buffer"), "7");
  }
}

// `fetch N@cM`: the stream polls readable for the failing fetch though no
// frame is ready, and stops once that fetch is made.
TEST_F(Replay, AFetchFailureCanBeReadyWithoutAFrame) {
  use("stream 0 7@c12\nfail get_buffer stream 0 fetch 1@c9 code 13 message spurious\n");
  Owned<ZylStream> stream = started(3, 640, 360);  // 1-7
  const int fd = fd_of(stream.get());              // 8
  EXPECT_EQ(poll_one(fd, 0), 0);
  fd_of(stream.get());  // 9
  EXPECT_EQ(poll_one(fd, 0), POLLIN);
  GError *error = nullptr;
  EXPECT_EQ(zyl_stream_get_buffer(stream.get(), &error), nullptr);  // 10
  ErrorPtr owned(error);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code, ZYL_ERROR_NO_BUFFER);
  EXPECT_STREQ(error->message, "spurious");
  EXPECT_EQ(poll_one(fd, 0), 0) << "the fetch ended the readiness; the frame is due at call 12";
  fd_of(stream.get());  // 11
  EXPECT_EQ(poll_one(fd, 0), 0);
  EXPECT_EQ(drain(stream.get()), std::vector<guint64>{7});  // fd_of is call 12
}

TEST_F(Replay, PerStreamGiveBackRefusalHitsItsStreamOnly) {
  use("mode flood\nfail buffer_unref stream 1 unref 2 code 2 message refused\n");
  Owned<ZylStream> streams[2] = {started(3, 640, 360), started(3, 640, 360)};
  for (int round = 0; round < 2; ++round) {
    give_back(streams[0].get(), fetch(streams[0].get()));
    ZylBuffer *buffer = fetch(streams[1].get());
    GError *error = nullptr;
    const gboolean taken = zyl_stream_buffer_unref(streams[1].get(), &buffer, &error);
    ErrorPtr owned(error);
    if (round == 0) {
      EXPECT_TRUE(taken);
      continue;
    }
    EXPECT_FALSE(taken);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code, ZYL_ERROR_INVALID_ARGUMENT);
    EXPECT_STREQ(error->message, "refused");
    EXPECT_NE(buffer, nullptr) << "a refused give-back leaves the slot alone";
    EXPECT_EQ(value("stream.1.held"), "1");
    give_back(streams[1].get(), buffer);
  }
  EXPECT_EQ(value("buffers.outstanding"), "0");
  EXPECT_EQ(value("failures.injected"), "1");
}

// Each end, on each kind of descriptor, polls only its own condition, and a
// fetch after it fails.
TEST_F(Replay, StreamsEndByHangingUpOrInError) {
  struct Case {
    const char *end;
    const char *readiness;
    short revents;
    gint code;
  };
  const Case cases[] = {
      {"hangup@c12", "pipe", POLLHUP, ZYL_ERROR_NO_BUFFER},
      {"hangup@c12", "counter", POLLHUP, ZYL_ERROR_NO_BUFFER},
      {"error@c12", "pipe", POLLERR, ZYL_ERROR_FAILED},
      {"error@c12", "counter", POLLERR, ZYL_ERROR_FAILED},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.end) + " " + c.readiness);
    use((std::string("library readiness ") + c.readiness + "\nstream 0 5 " + c.end + "\n").c_str());
    Owned<ZylStream> stream = started(3, 640, 360);  // 1-7
    const int fd = fd_of(stream.get());              // 8
    give_back(stream.get(), fetch(stream.get()));    // 9, 10
    EXPECT_EQ(poll_one(fd, 0), 0);
    fd_of(stream.get());  // 11
    EXPECT_EQ(poll_one(fd, 0), 0);
    EXPECT_EQ(fd_of(stream.get()), fd) << "the descriptor keeps its number";  // 12
    EXPECT_EQ(poll_one(fd, 0), c.revents);
    GError *error = nullptr;
    EXPECT_EQ(zyl_stream_get_buffer(stream.get(), &error), nullptr);
    ErrorPtr owned(error);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code, c.code) << error->message;
  }
}

volatile sig_atomic_t interrupts = 0;

struct SigintCounter {
  struct sigaction previous = {};
  SigintCounter() {
    struct sigaction action = {};
    action.sa_handler = [](int) { interrupts = interrupts + 1; };
    sigaction(SIGINT, &action, &previous);
    interrupts = 0;
  }
  ~SigintCounter() { sigaction(SIGINT, &previous, nullptr); }
};

struct SigintIgnored {
  struct sigaction previous = {};
  SigintIgnored() {
    struct sigaction action = {};
    action.sa_handler = SIG_IGN;
    sigaction(SIGINT, &action, &previous);
  }
  ~SigintIgnored() { sigaction(SIGINT, &previous, nullptr); }
};

// The wait after the named call ends with EINTR; the next call ends the
// interruption, so a later wait is not interrupted.
TEST_F(Replay, SigintWaitInterruptsTheWaitAfterTheCall) {
  SigintCounter counter;
  use("stream 0 1 idle\nstream 1 2 idle\nsigint wait after get_buffer 1\n");
  Owned<ZylStream> stream = started(3, 640, 360);
  Owned<ZylStream> other = started(3, 640, 360);
  const int fd = fd_of(stream.get());
  ZylBuffer *buffer = fetch(stream.get());
  pollfd wait{fd, POLLIN, 0};
  const int ready = poll(&wait, 1, deadline_ms);
  const int error = errno;
  EXPECT_EQ(ready, -1);
  EXPECT_EQ(error, EINTR) << std::strerror(error);
  EXPECT_GE(interrupts, 1);
  give_back(stream.get(), buffer);  // ends the interruption
  const sig_atomic_t seen = interrupts;
  EXPECT_EQ(poll_one(fd_of(other.get()), deadline_ms), POLLIN);
  EXPECT_EQ(interrupts, seen);
  EXPECT_EQ(value("signals.raised"), "1");
}

// While the wait is interrupted nothing becomes ready, though a frame falls
// due. The call is made from a thread that then ends, so the signals go
// nowhere, and only the frame could end this thread's wait. They are ignored
// all the same: under an emulator a thread that has been joined may still
// exist for a moment, and a SIGINT sent to it then reaches the process.
TEST_F(Replay, NothingBecomesReadyWhileTheWaitIsInterrupted) {
  SigintIgnored ignored;
  use("stream 0 1 2@5 idle\nsigint wait after get_buffer 1\n");
  Owned<ZylStream> stream = started(3, 640, 360);
  const int fd = fd_of(stream.get());
  ZylBuffer *buffer = nullptr;
  std::thread([&] { buffer = fetch(stream.get()); }).join();
  EXPECT_EQ(poll_one(fd, 100), 0) << "the frame due 5 ms after the fetch waits for the next call";
  give_back(stream.get(), buffer);
  EXPECT_EQ(poll_one(fd, deadline_ms), POLLIN);
  EXPECT_EQ(drain(stream.get()), std::vector<guint64>{2});
}

}  // namespace
