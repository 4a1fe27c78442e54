// A recording replayed at its recorded pace, at a rate, and following the
// calls alone: the same lines, status and counts each time, and a paced
// replay never ahead of the recorded times (its last frame was seen ready
// 0.7 s into the recorded run).
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quorlin_runner.h"

namespace {

const std::string recording = [] {
  std::string text = "recording\nmode scripted\nlibrary empty-after-ready 0\n";
  const char *times[] = {"0.100000000", "0.300000000", "0.500000000", "0.700000000"};
  for (int set = 0; set < 4; ++set) {
    for (int stream = 0; stream < 3; ++stream) {
      text += "stream " + std::to_string(stream) + " " + std::to_string(100 * (set + 1)) + "@c" +
              std::to_string(29 + 21 * set) + " ready " + times[set] + "\n";
    }
  }
  return text + "sigint wait after get_fd 15\nend\n";
}();

struct Pace {
  const char *value;  // of ZYL_VCAM_PACE; null: unset
  double at_least_s;  // the replay's shortest possible length
};

TEST(ReplayPace, EveryPaceGivesTheSameRunAndAPacedOneKeepsTheRecordedTimes) {
  const Pace paces[] = {{nullptr, 0}, {"calls", 0}, {"recorded", 0.7}, {"4", 0.7 / 4}, {"0.5", 0.7 / 0.5}};
  RunOptions plain;
  plain.scenario = recording;
  const RunResult expected = run_quorlin_once(plain);
  ASSERT_EQ(expected.exit_status, 1) << expected.err;
  ASSERT_EQ(expected.out, "100 100 100 \n200 200 200 \n300 300 300 \n400 400 400 \n");
  for (const Pace &pace : paces) {
    SCOPED_TRACE(pace.value == nullptr ? "unset" : pace.value);
    RunOptions options;
    options.scenario = recording;
    if (pace.value != nullptr)
      options.process.environment.push_back(std::string("ZYL_VCAM_PACE=") + pace.value);
    const auto start = std::chrono::steady_clock::now();
    const RunResult run = run_quorlin_once(options);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(run.timed_out);
    EXPECT_EQ(run.out, expected.out);
    EXPECT_EQ(run.err, expected.err);
    EXPECT_EQ(run.exit_status, expected.exit_status);
    for (const auto &[key, value] : expected.report) {
      if (key.rfind("calls.", 0) == 0 || key.find(".fetched") != std::string::npos) {
        EXPECT_EQ(run.at(key), value) << key;
      }
    }
    EXPECT_GE(took.count(), pace.at_least_s);
  }
}

TEST(ReplayPace, APaceThatCannotBeReadFailsTheRunAsABadScenarioDoes) {
  for (const char *bad : {"fast", "0", "-1", "1e3", ".5", "2.", "0x10", "1,5", "2000000", " 2"}) {
    RunOptions options;
    options.scenario = recording;
    options.process.environment.push_back(std::string("ZYL_VCAM_PACE=") + bad);
    const RunResult run = run_quorlin_once(options);
    EXPECT_EQ(run.out, "") << bad;
    EXPECT_EQ(run.err, std::string("quorlin: ZYL_VCAM_PACE: bad pace '") + bad +
                           "' (calls, recorded, or a rate above 0 and up to 1000000, such as 2 or 0.5)\n");
    EXPECT_EQ(run.exit_status, 1) << bad;
  }
}

}  // namespace
