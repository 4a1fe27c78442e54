// SIGINT and SIGKILL at every boundary of a three-set run of quorlin: as
// each library call begins and as it has returned (boundary_signal_preload.c,
// behind the recorder). The recorded run must do what the plain run with the
// same signal at the same boundary did; a SIGINT's recording, replayed, must
// print the same lines and end the same way; a SIGKILL's recording must
// hold every line printed: replayed, it prints them all, and then waits as
// the killed run did (the replay is stopped there by a SIGINT in its wait).
// What a SIGKILL's recording cannot hold is whether the program printed the
// line of a set whose frames it had read: killed between reading them and
// giving them back, its replay may print that one line more.
#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "preload.h"
#include "recorded_quorlin.h"

namespace {

// The three sets, then every stream hangs up: the run ends by itself.
std::string three_sets_ending() {
  std::string text = three_sets;
  for (std::size_t at = text.find(" idle\n"); at != std::string::npos; at = text.find(" idle\n"))
    text.replace(at, 5, " hangup");
  return text;
}

struct SignalPoint {
  const char *name;
  int signal;
  const char *when;  // "before" or "after" the call
};

void PrintTo(const SignalPoint &point, std::ostream *out) { *out << point.name; }

const SignalPoint signal_points[] = {
    {"SigintBefore", SIGINT, "before"},
    {"SigintAfter", SIGINT, "after"},
    {"SigkillBefore", SIGKILL, "before"},
    {"SigkillAfter", SIGKILL, "after"},
};

int count_lines(const std::string &text) {
  int lines = 0;
  for (char c : text)
    lines += c == '\n';
  return lines;
}

class SignalPoints : public ::testing::TestWithParam<SignalPoint> {};

TEST_P(SignalPoints, EveryCallBoundaryReplaysAsRecorded) {
  if (std::getenv("QUORLIN_EMULATOR") != nullptr)
    GTEST_SKIP() << "behind QUORLIN_EMULATOR a preload cannot be put behind the recorder";
  const SignalPoint &point = GetParam();
  RunOptions whole;
  whole.scenario = three_sets_ending();
  const RunResult unsignalled = run_quorlin_once(whole);
  ASSERT_TRUE(unsignalled.exited);
  // Every call of the run, from the first.
  int calls = 0;
  for (const auto &[key, value] : unsignalled.report) {
    if (key.rfind("calls.", 0) == 0)
      calls += std::stoi(value);
  }
  ASSERT_GT(calls, 26) << "the report counts no calls";
  for (int call = 1; call <= calls; ++call) {
    SCOPED_TRACE(std::string(point.when) + " call " + std::to_string(call));
    const std::vector<std::string> boundary = {"QUORLIN_TEST_SIGNAL_CALL=" + std::to_string(call),
                                               std::string("QUORLIN_TEST_SIGNAL_WHEN=") + point.when,
                                               "QUORLIN_TEST_SIGNAL=" + std::to_string(point.signal)};
    RunOptions plain_options = whole;
    plain_options.process.environment = boundary;
    plain_options.process.environment.push_back(std::string("LD_PRELOAD=") + QUORLIN_BOUNDARY_SIGNAL_PRELOAD);
    // A sanitized quorlin wants its runtime first; the preload comes before it.
    const char *asan = std::getenv("ASAN_OPTIONS");
    plain_options.process.environment.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") +
                                                ":verify_asan_link_order=0");
    const RunResult plain = run_quorlin_once(plain_options);

    ScratchFolder folder;
    RunOptions recorded_options = whole;
    recorded_options.process.environment = boundary;
    const std::string path = folder.path() + "/recording";
    const std::vector<std::string> recorder = recorder_environment(recorder_library(), path,
                                                                   QUORLIN_BOUNDARY_SIGNAL_PRELOAD);
    recorded_options.process.environment.insert(recorded_options.process.environment.end(), recorder.begin(),
                                                recorder.end());
    const RunResult recorded = run_quorlin_once(recorded_options);
    ASSERT_FALSE(recorded.timed_out);
    EXPECT_EQ(recorded.out, plain.out);
    EXPECT_EQ(recorded.err, plain.err);
    EXPECT_EQ(recorded.exited, plain.exited);
    EXPECT_EQ(recorded.exit_status, plain.exit_status);
    EXPECT_EQ(recorded.signal, plain.signal);

    RunOptions replay;
    replay.scenario = read_file(path);
    if (point.signal == SIGKILL) {
      replay.interrupt_after_lines = count_lines(plain.out);
      replay.interrupt_when_waiting = true;
    }
    if (point.signal == SIGKILL) {
      EXPECT_TRUE(!recorded.exited && recorded.signal == SIGKILL);
      // The replay that prints the killed run's lines and then waits, or
      // that one line more and then waits.
      RunResult replayed = run_quorlin_once(replay);
      ASSERT_FALSE(replayed.timed_out) << replay.scenario;
      if (replayed.out != plain.out) {
        replay.interrupt_after_lines = count_lines(plain.out) + 1;
        replayed = run_quorlin_once(replay);
        ASSERT_FALSE(replayed.timed_out) << replay.scenario;
      }
      EXPECT_EQ(replayed.out.compare(0, plain.out.size(), plain.out), 0) << replay.scenario;
      EXPECT_LE(count_lines(replayed.out), count_lines(plain.out) + 1) << replay.scenario;
      EXPECT_EQ(replayed.err, "quorlin: : Interrupted system call\n") << replay.scenario;
    } else {
      const RunResult replayed = run_quorlin_once(replay);
      ASSERT_FALSE(replayed.timed_out) << replay.scenario;
      EXPECT_EQ(replayed.out, plain.out) << replay.scenario;
      EXPECT_EQ(replayed.err, plain.err) << replay.scenario;
      EXPECT_EQ(replayed.exit_status, plain.exit_status) << replay.scenario;
    }
    if (HasFailure())
      return;
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, SignalPoints, ::testing::ValuesIn(signal_points),
                         [](const ::testing::TestParamInfo<SignalPoint> &row_info) { return row_info.param.name; });

}  // namespace
