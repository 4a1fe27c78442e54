// SIGINT and SIGKILL at every boundary of a three-set run of quorlin: as
// each library call begins and as it has returned (boundary_signal_preload.c,
// behind the recorder). The run is recorded as a user records it, through
// quorlin-record, which says at the recording's end that a signal killed
// the program. The recorded run must do what the plain run with the same
// signal at the same boundary did, and its recording, replayed, must print
// the same lines and standard error and end the same way: by the same exit
// status, or killed by the same signal. A SIGKILL's replay ends where the
// recording does, and the program's writes to its standard output and
// error (`wrote`) say whether it had printed what follows the last call
// recorded: between a set's last give-back and its line, say.
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "library_variant.h"
#include "preload.h"
#include "process_output.h"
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

// A sanitized quorlin wants its runtime first; the preloads come before it.
std::string asan_options() {
  const char *asan = std::getenv("ASAN_OPTIONS");
  return std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") + ":verify_asan_link_order=0";
}

// quorlin under quorlin-record, the boundary's preload behind the recorder
// (quorlin-record puts its own before the LD_PRELOAD it is given).
EndedProcess run_recorded(const std::string &folder, const std::string &scenario,
                          const std::vector<std::string> &boundary) {
  const std::string scenario_path = folder + "/scenario";
  std::ofstream(scenario_path) << library_variant_statements() << scenario;
  ProcessSetup setup;
  setup.arguments = {folder + "/recording", "--", QUORLIN_BINARY};
  setup.environment = boundary;
  setup.environment.push_back(std::string("LD_PRELOAD=") + QUORLIN_BOUNDARY_SIGNAL_PRELOAD);
  setup.environment.push_back(asan_options());
  QuorlinProcess process = start_quorlin(record_command(), scenario_path, "", setup);
  return wait_for_end(process, {}, deadline_in(std::chrono::seconds(30)));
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
    plain_options.process.environment.push_back(asan_options());
    const RunResult plain = run_quorlin_once(plain_options);
    ASSERT_FALSE(plain.timed_out);
    const int plain_status = plain.exited ? plain.exit_status : 128 + plain.signal;

    ScratchFolder folder;
    const EndedProcess recorded = run_recorded(folder.path(), whole.scenario, boundary);
    ASSERT_FALSE(recorded.timed_out);
    EXPECT_EQ(recorded.output.out, plain.out);
    EXPECT_EQ(recorded.output.err, plain.err);
    EXPECT_EQ(recorded.status(), plain_status);
    if (point.signal == SIGKILL) {
      EXPECT_EQ(plain_status, 128 + SIGKILL);
    }

    RunOptions replay;
    replay.scenario = read_file(folder.path() + "/recording");
    const RunResult replayed = run_quorlin_once(replay);
    ASSERT_FALSE(replayed.timed_out) << replay.scenario;
    EXPECT_EQ(replayed.out, plain.out) << replay.scenario;
    EXPECT_EQ(replayed.err, plain.err) << replay.scenario;
    EXPECT_EQ(replayed.exited, plain.exited) << replay.scenario;
    EXPECT_EQ(replayed.exited ? replayed.exit_status : 128 + replayed.signal, plain_status) << replay.scenario;
    if (HasFailure())
      return;
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, SignalPoints, ::testing::ValuesIn(signal_points),
                         [](const ::testing::TestParamInfo<SignalPoint> &row_info) { return row_info.param.name; });

}  // namespace
