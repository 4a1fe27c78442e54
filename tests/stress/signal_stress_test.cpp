// SIGINT at any moment: hundreds of runs on the live virtual camera, and some
// in flood mode, each sent SIGINT after a random delay, must all end in one of
// the two legal ways with nothing held.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "library_variant.h"
#include "quorlin_runner.h"
#include "synchronized_line.h"

namespace {

// The live camera's default rate is 30 frames per second; up to four periods
// covers set-up, the first cycle's wait, fetches, printing and later waits.
constexpr std::chrono::microseconds frame_period{33'333};
constexpr std::chrono::microseconds longest_delay = 4 * frame_period;
constexpr std::chrono::microseconds set_up_window{1'000};
const char *const interrupted_wait = "quorlin: : Interrupted system call\n";

enum class Ending { stopped, interrupted, illegal };

struct Outcome {
  Ending ending = Ending::illegal;
  std::size_t lines = 0;
  std::string problem;  // empty when the run ended legally with nothing held
};

// Complete lines only, each one timestamp three times, rising from line to line.
std::string check_lines(const std::string &out, std::size_t &count) {
  count = 0;
  if (!out.empty() && out.back() != '\n')
    return "unfinished line";
  std::istringstream in(out);
  std::string line;
  unsigned long long previous = 0;
  while (std::getline(in, line)) {
    unsigned long long value = 0;
    if (!parse_synchronized_line(line, value))
      return "bad line '" + line + "'";
    if (count > 0 && value <= previous)
      return "timestamps not rising at line " + std::to_string(count + 1);
    previous = value;
    ++count;
  }
  return "";
}

std::string check_accounting(const RunResult &run) {
  if (run.report.empty())
    return "no accounting report";
  for (const char *key : {"buffers.outstanding", "streams.alive", "channels.alive", "misuse.count"}) {
    if (run.at(key) != "0")
      return std::string(key) + "=" + run.at(key) + " " + run.at("misuse.0");
  }
  const std::string maps = check_maps_alive(run.report, 0);
  if (!maps.empty())
    return maps;
  if (run.at("streams.created") != "3")
    return "streams.created=" + run.at("streams.created");
  for (int i = 0; i < 3; ++i) {
    const std::string key = "stream." + std::to_string(i) + ".max_held";
    if (run.at(key) != "0" && run.at(key) != "1")
      return key + "=" + run.at(key);
  }
  return "";
}

Outcome judge(const RunResult &run) {
  Outcome outcome;
  if (run.timed_out) {
    outcome.problem = "hung";
    return outcome;
  }
  if (!run.exited) {
    outcome.problem = "killed by a signal";
    return outcome;
  }
  if (run.exit_status == 0 && run.err.empty()) {
    outcome.ending = Ending::stopped;
  } else if (run.exit_status == 1 && run.err == interrupted_wait) {
    outcome.ending = Ending::interrupted;
  } else {
    outcome.problem = "status " + std::to_string(run.exit_status) + ", err '" + run.err + "'";
    return outcome;
  }
  outcome.problem = check_lines(run.out, outcome.lines);
  if (outcome.problem.empty())
    outcome.problem = check_accounting(run);
  if (!outcome.problem.empty())
    outcome.ending = Ending::illegal;
  return outcome;
}

struct Split {
  int stopped = 0;
  int stopped_without_line = 0;
  int interrupted = 0;
  int illegal = 0;
};

// Sends SIGINT to runs of quorlin on scenario (empty: the live camera), each a
// random delay after its handler is in place, and judges every ending.
Split sweep(const char *what, const std::string &scenario, int runs) {
  const unsigned seed = std::random_device{}();
  std::mt19937 pick(seed);
  // Set-up follows the handler's installation within about a millisecond, a
  // window too narrow for an even spread to hit often: a quarter of the runs
  // aim at it.
  std::uniform_int_distribution<long long> spread(0, longest_delay.count());
  std::uniform_int_distribution<long long> start_up(0, set_up_window.count());
  std::vector<std::chrono::microseconds> delays(static_cast<std::size_t>(runs));
  for (std::size_t i = 0; i < delays.size(); ++i)
    delays[i] = std::chrono::microseconds(i % 4 == 0 ? start_up(pick) : spread(pick));

  std::vector<Outcome> outcomes(delays.size());
  std::atomic<std::size_t> next{0};
  auto worker = [&] {
    for (std::size_t i = next++; i < delays.size(); i = next++) {
      RunOptions options;
      options.scenario = scenario;
      options.interrupt_after = delays[i];
      try {
        outcomes[i] = judge(run_quorlin(options));
      } catch (const std::exception &failure) {
        outcomes[i].problem = std::string("runner: ") + failure.what();
      }
    }
  };
  // Live runs spend most of their time waiting for frames, so several at once
  // keep the whole sweep short without starving any of them.
  const unsigned parallel = std::clamp(std::thread::hardware_concurrency(), 2u, 8u);
  const auto began = std::chrono::steady_clock::now();
  std::vector<std::thread> workers;
  for (unsigned t = 0; t < parallel; ++t)
    workers.emplace_back(worker);
  for (auto &thread : workers)
    thread.join();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);

  Split split;
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    const Outcome &outcome = outcomes[i];
    if (outcome.ending == Ending::stopped) {
      ++split.stopped;
      split.stopped_without_line += outcome.lines == 0 ? 1 : 0;
    } else if (outcome.ending == Ending::interrupted) {
      ++split.interrupted;
    } else {
      ++split.illegal;
      ADD_FAILURE() << what << " run " << i << " (SIGINT " << delays[i].count()
                    << " us after the handler): " << outcome.problem;
    }
  }
  std::printf(
      "signal stress, %s: %d runs (seed %u, %u at once, %lld ms): %d stopped with status 0 (%d before any "
      "line), %d ended by the interrupted wait with status 1, %d ended otherwise\n",
      what, runs, seed, parallel, static_cast<long long>(took.count()), split.stopped, split.stopped_without_line,
      split.interrupted, split.illegal);
  return split;
}

TEST(SignalStress, LiveRunsEndLegallyWithNothingHeld) {
  const Split split = sweep("live camera", "", 300);
  EXPECT_EQ(split.stopped + split.interrupted, 300);
}

// A flood has a frame ready on every stream at once, so nearly every signal
// lands in a fetch or in the printing of a line instead of in the wait.
TEST(SignalStress, FloodRunsEndLegallyWithNothingHeld) {
  const Split split = sweep("flood", "mode flood\n", 100);
  EXPECT_EQ(split.stopped + split.interrupted, 100);
}

}  // namespace
