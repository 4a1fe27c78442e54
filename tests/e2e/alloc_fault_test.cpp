// Memory that runs out: a preloaded operator new fails at every allocation of
// a short run in turn, once alone and once with every allocation after it,
// counting quorlin's own allocations and, apart, every allocation of the
// process, the camera's included. Whichever allocation fails, the run ends
// as any failure does: status 1, one report, and nothing left held.
//
// The camera's own thread, the live camera's give-backs and the process's
// end are swept apart: there memory that runs out must cost neither the run
// nor a buffer nor the camera's report.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

#include "preload.h"
#include "quorlin_runner.h"
#include "run_checks.h"
#include "scenarios.h"

namespace {

// One set after giving back two older frames, then a stream the next set
// needs hangs up.
constexpr const char *short_run =
    "mode scripted\n"
    "stream 0 100 200 idle\n"
    "stream 1 200 hangup\n"
    "stream 2 150 200 idle\n";

struct Sweep {
  const char *scope;     // QUORLIN_ALLOC_SCOPE
  const char *variable;  // which allocations fail
};

void PrintTo(const Sweep &sweep, std::ostream *out) { *out << sweep.scope << ", " << sweep.variable; }

std::string describe(const ::testing::TestParamInfo<Sweep> &info) {
  return std::string(info.param.scope) +
         (std::strcmp(info.param.variable, "QUORLIN_ALLOC_FAIL_AT") == 0 ? "_fails_once" : "_fails_from_then_on");
}

class AllocationFailure : public ::testing::TestWithParam<Sweep> {
protected:
  void SetUp() override {
    if (const std::string reason = preload_unreachable(); !reason.empty())
      GTEST_SKIP() << reason;
  }

  RunOptions options(const std::string &failing) const {
    RunOptions run;
    run.scenario = short_run;
    run.deadline = std::chrono::seconds(20);
    run.process.environment = preload_environment(QUORLIN_ALLOC_FAULT_PRELOAD);
    run.process.environment.insert(
        run.process.environment.end(),
        {std::string("QUORLIN_ALLOC_SCOPE=") + GetParam().scope, "QUORLIN_ALLOC_COUNT=" + count_path_, failing});
    return run;
  }

  // The number of allocations the preload counted in the last run; 0 when
  // it wrote none.
  unsigned long counted() const {
    std::ifstream in(count_path_);
    unsigned long count = 0;
    in >> count;
    return count;
  }

  const std::string count_path_ = ::testing::TempDir() + "quorlin-allocations-" + std::to_string(getpid()) + "-" +
                                  GetParam().scope + "-" + GetParam().variable;
};

// The lines of err that are quorlin's reports.
std::size_t reports_in(const std::string &err) {
  std::size_t reports = 0;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);)
    reports += line.rfind("quorlin: ", 0) == 0 ? 1 : 0;
  return reports;
}

TEST_P(AllocationFailure, EveryRunEndsAsAReportedFailureWithNothingHeld) {
  const RunResult clean = run_quorlin(options("QUORLIN_ALLOC_FAIL_AT=0"));
  ASSERT_EQ(clean.exit_status, 1);
  ASSERT_EQ(clean.out, "200 200 200 \n");
  ASSERT_EQ(clean.err, "quorlin: stream 1: descriptor hung up\n");
  const unsigned long total = counted();
  std::remove(count_path_.c_str());
  if (total == 0)
    GTEST_SKIP() << "the preloaded operator new was never called, so no allocation can be made to fail here";

  for (unsigned long n = 1; n <= total; ++n) {
    const RunResult run = run_quorlin(options(std::string(GetParam().variable) + "=" + std::to_string(n)));
    SCOPED_TRACE("allocation " + std::to_string(n) + " of " + std::to_string(total) + " fails; stderr: " + run.err);
    ASSERT_TRUE(ended_with(run, 1));
    EXPECT_EQ(reports_in(run.err), 1u);
    // Each of quorlin's own allocations stands where its failure ends the run.
    if (std::strcmp(GetParam().scope, "own") == 0) {
      EXPECT_EQ(run.err, "quorlin: out of memory\n");
    }
    ASSERT_FALSE(run.report.empty()) << "the camera wrote no report";
    EXPECT_EQ(run.at("streams.alive"), "0");
    EXPECT_EQ(run.at("buffers.outstanding"), "0");
    EXPECT_EQ(run.at("misuse.count"), "0");
    // Whatever came out is a beginning of the clean run's output.
    EXPECT_EQ(clean.out.compare(0, run.out.size(), run.out), 0) << run.out;
    if (HasFailure())
      break;
  }
  std::remove(count_path_.c_str());
}

INSTANTIATE_TEST_SUITE_P(Sweeps, AllocationFailure,
                         ::testing::Values(Sweep{"own", "QUORLIN_ALLOC_FAIL_AT"},
                                           Sweep{"own", "QUORLIN_ALLOC_FAIL_FROM"},
                                           Sweep{"all", "QUORLIN_ALLOC_FAIL_AT"},
                                           Sweep{"all", "QUORLIN_ALLOC_FAIL_FROM"}),
                         describe);

RunOptions preloaded(const std::string &scenario, std::vector<std::string> variables) {
  RunOptions run;
  run.scenario = scenario;
  run.deadline = std::chrono::seconds(20);
  run.process.environment = preload_environment(QUORLIN_ALLOC_FAULT_PRELOAD);
  run.process.environment.insert(run.process.environment.end(), variables.begin(), variables.end());
  return run;
}

// Every buffer fetched went back and every stream was released. (Settings
// maps are left out: a set-up that fails keeps the maps it made.)
void expect_nothing_lost(const RunResult &run) {
  ASSERT_FALSE(run.report.empty()) << "the camera wrote no report";
  EXPECT_EQ(run.at("buffers.outstanding"), "0");
  EXPECT_EQ(run.at("streams.alive"), "0");
  EXPECT_EQ(run.at("misuse.count"), "0") << run.at("misuse.0");
}

// Frames that the camera's thread makes ready: live capture, fast enough for
// its ready lists to be pushed onto some hundred times a stream, and scripted
// frames that each wait a millisecond.
std::string delayed_frames() {
  std::string scenario = "mode scripted\n";
  for (int stream = 0; stream < 3; ++stream) {
    scenario += "stream " + std::to_string(stream);
    for (int t = 1; t <= 150; ++t)
      scenario += " " + std::to_string(t) + "@1";
    scenario += stream == 1 ? " hangup\n" : " idle\n";
  }
  return scenario;
}

std::string delayed_frames_lines() {
  std::string lines;
  for (int t = 1; t <= 150; ++t)
    lines += std::to_string(t) + " " + std::to_string(t) + " " + std::to_string(t) + " \n";
  return lines;
}

struct SensorRun {
  const char *name;
  std::string scenario;
  int interrupt_after_lines;
};

void PrintTo(const SensorRun &run, std::ostream *out) { *out << run.name; }

std::string sensor_run_name(const ::testing::TestParamInfo<SensorRun> &info) { return info.param.name; }

class SensorThreadAllocation : public ::testing::TestWithParam<SensorRun> {
protected:
  void SetUp() override {
    if (const std::string reason = preload_unreachable(); !reason.empty())
      GTEST_SKIP() << reason;
  }

  // The run ends as it does with memory to spare: the live one by its
  // SIGINT, the scripted one, with every line, by its stream's hang-up.
  void expect_usual_end(const RunResult &run) const {
    ASSERT_FALSE(run.timed_out);
    ASSERT_TRUE(run.exited) << "killed by signal " << run.signal << "; err: " << run.err;
    if (GetParam().interrupt_after_lines < 0) {
      EXPECT_EQ(run.exit_status, 1);
      EXPECT_EQ(run.out, delayed_frames_lines());
      EXPECT_EQ(run.err, "quorlin: stream 1: descriptor hung up\n");
    } else {
      EXPECT_GE(std::count(run.out.begin(), run.out.end(), '\n'), GetParam().interrupt_after_lines);
      EXPECT_EQ(run.err, run.exit_status == 0 ? "" : interrupted_wait);
    }
    expect_nothing_lost(run);
  }

  RunResult run_with(const std::string &failing) const {
    RunOptions run =
        preloaded(GetParam().scenario, {"QUORLIN_ALLOC_SCOPE=sensor", "QUORLIN_ALLOC_COUNT=" + count_path_, failing});
    run.interrupt_after_lines = GetParam().interrupt_after_lines;
    return run_quorlin(run);
  }

  const std::string count_path_ =
      ::testing::TempDir() + "quorlin-sensor-allocations-" + std::to_string(getpid()) + "-" + GetParam().name;
};

// The camera's thread makes frames ready in buffers it has from the start,
// so memory that runs out never reaches it: it allocates nothing, and a run
// in which its every allocation would fail ends as any other.
TEST_P(SensorThreadAllocation, NeverCostsTheRunOrAFrame) {
  const RunResult clean = run_with("QUORLIN_ALLOC_FAIL_AT=0");
  expect_usual_end(clean);
  std::ifstream count(count_path_);
  unsigned long allocations = 0;
  EXPECT_TRUE(count >> allocations) << "the preload counted nothing";
  EXPECT_EQ(allocations, 0u) << "allocations made on the camera's thread";
  std::remove(count_path_.c_str());

  const RunResult starved = run_with("QUORLIN_ALLOC_FAIL_FROM=1");
  SCOPED_TRACE("every allocation of the camera's thread fails; stderr: " + starved.err);
  expect_usual_end(starved);
  EXPECT_EQ(starved.at("failures.internal"), "0");
  std::remove(count_path_.c_str());
}

INSTANTIATE_TEST_SUITE_P(Sweeps, SensorThreadAllocation,
                         ::testing::Values(SensorRun{"live", "rate 1000\n", 300},
                                           SensorRun{"delayed_scripted", delayed_frames(), -1}),
                         sensor_run_name);

// Every allocation of a short live run fails in turn, the camera's latency
// record of each give-back included: a give-back never fails for it, so
// whatever ends the run, nothing stays held.
TEST(LiveAllocationFailure, NeverRefusesAGiveBack) {
  if (const std::string reason = preload_unreachable(); !reason.empty())
    GTEST_SKIP() << reason;
  const std::string count_path = ::testing::TempDir() + "quorlin-live-allocations-" + std::to_string(getpid());
  auto live_run = [&](const std::string &failing) {
    RunOptions run =
        preloaded("rate 1000\n", {"QUORLIN_ALLOC_SCOPE=all", "QUORLIN_ALLOC_COUNT=" + count_path, failing});
    run.interrupt_after_lines = 20;
    return run_quorlin(run);
  };
  const RunResult clean = live_run("QUORLIN_ALLOC_FAIL_AT=0");
  ASSERT_TRUE(clean.exited) << "killed by signal " << clean.signal;
  expect_nothing_lost(clean);
  unsigned long total = 0;
  std::ifstream(count_path) >> total;
  std::remove(count_path.c_str());
  ASSERT_GT(total, 0u) << "the preloaded operator new was never called";

  for (unsigned long n = 1; n <= total; ++n) {
    const RunResult run = live_run("QUORLIN_ALLOC_FAIL_AT=" + std::to_string(n));
    SCOPED_TRACE("allocation " + std::to_string(n) + " of about " + std::to_string(total) +
                 " fails; stderr: " + run.err);
    ASSERT_FALSE(run.timed_out);
    ASSERT_TRUE(run.exited) << "killed by signal " << run.signal;
    // An allocation quorlin needed ends the run with its report; one the
    // camera absorbed leaves it to end by its SIGINT.
    EXPECT_LE(reports_in(run.err), 1u);
    EXPECT_EQ(run.exit_status == 0, run.err.empty());
    EXPECT_EQ(run.err.find("zyl_stream_buffer_unref"), std::string::npos);
    expect_nothing_lost(run);
    if (HasFailure())
      break;
  }
  std::remove(count_path.c_str());
}

// Memory that is gone as the process ends costs neither the camera's report
// nor anything it says.
TEST(ExitAllocationFailure, StillWritesTheWholeReport) {
  if (const std::string reason = preload_unreachable(); !reason.empty())
    GTEST_SKIP() << reason;
  const RunResult clean = run_quorlin(preloaded(short_run, {}));
  const RunResult starved = run_quorlin(preloaded(short_run, {"QUORLIN_ALLOC_FAIL_AFTER_MAIN=1"}));
  ASSERT_TRUE(starved.exited) << "killed by signal " << starved.signal;
  EXPECT_EQ(starved.exit_status, clean.exit_status);
  EXPECT_EQ(starved.err, clean.err);
  EXPECT_EQ(starved.out, clean.out);
  ASSERT_FALSE(clean.report.empty());
  // Each run has a scenario file of its own.
  AccountingReport starved_report = starved.report;
  AccountingReport clean_report = clean.report;
  starved_report.erase("scenario");
  clean_report.erase("scenario");
  EXPECT_EQ(starved_report, clean_report);
}

}  // namespace
