// The demo on the virtual camera in each of its modes: it ends well, and the
// camera's accounting shows every stream fetching frames and giving each one
// back, and every object released.
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "quorlin_runner.h"

namespace {

struct DemoRun {
  const char *mode;
  const char *frames;    // the demo's argument: frames wanted from each stream
  const char *scenario;  // file in this folder; none: the live camera
};

// Test listings name a row by its mode, not its bytes.
void PrintTo(const DemoRun &row, std::ostream *out) { *out << row.mode; }

std::string scenario_text(const char *file) {
  if (*file == '\0')
    return "";
  std::ifstream in(std::string(DEMO_SCENARIOS) + "/" + file);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class Demo : public ::testing::TestWithParam<DemoRun> {};

TEST_P(Demo, GivesEveryFrameBackAndReleasesEverything) {
  const DemoRun &row = GetParam();
  // The runner starts the binary it is given in quorlin's place.
  set_quorlin_path(ZYLSTREAM_DEMO);
  RunOptions options;
  options.scenario = scenario_text(row.scenario);
  ASSERT_EQ(options.scenario.empty(), *row.scenario == '\0') << "cannot read " << row.scenario;
  options.process.arguments = {row.frames};
  const RunResult run = run_quorlin(options);
  ASSERT_FALSE(run.timed_out);
  ASSERT_TRUE(run.exited) << "killed by signal " << run.signal;
  EXPECT_EQ(run.exit_status, 0) << run.err;
  ASSERT_FALSE(run.report.empty()) << "no accounting report";
  for (const char *key : {"buffers.outstanding", "maps.alive", "channels.alive", "streams.alive", "misuse.count"})
    EXPECT_EQ(run.at(key), "0") << key;
  EXPECT_EQ(run.at("streams.created"), "3");
  for (int i = 0; i < 3; ++i) {
    const std::string stream = "stream." + std::to_string(i) + ".";
    EXPECT_NE(run.at(stream + "fetched"), "") << stream;
    EXPECT_NE(run.at(stream + "fetched"), "0") << stream;
    EXPECT_EQ(run.at(stream + "given_back"), run.at(stream + "fetched")) << stream;
    EXPECT_EQ(run.at(stream + "released"), "1") << stream;
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, Demo,
                         ::testing::Values(DemoRun{"live", "10", ""}, DemoRun{"scripted", "4", "scripted.scenario"},
                                           DemoRun{"flood", "100000", "flood.scenario"}),
                         [](const ::testing::TestParamInfo<DemoRun> &row) { return row.param.mode; });

}  // namespace
