// Runs quorlin and the limit loop on the virtual camera and prints what the
// end-to-end benchmarks measure, one key=value per line.
//
//   e2e_runner flood SECONDS RUNS QUORLIN LIMIT_LOOP
//   e2e_runner live SECONDS QUORLIN LIMIT_LOOP LIVE_PROBE
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "accounting_report.h"

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;

// Lines read in the first moments after start-up are not counted: the
// dynamic loader, set-up and the first page faults are not the steady state.
constexpr double warm_up_seconds = 0.3;

struct Run {
  double seconds = 0;          // length of the counted window
  unsigned long long sets = 0;  // lines in the window
  unsigned long long all_sets = 0;
  rusage usage{};
  std::string first_line;
};

std::string temp_path(const std::string &name) {
  const char *dir = std::getenv("TMPDIR");
  return std::string(dir != nullptr ? dir : "/tmp") + "/quorlin-bench-" + std::to_string(getpid()) + "-" + name;
}

void write_file(const std::string &path, const std::string &text) {
  std::ofstream out(path);
  out << text;
  if (!out)
    throw std::runtime_error("cannot write " + path);
}

// Starts program with the extra environment entries, its standard output on
// a pipe, reads that pipe for warm-up plus seconds, counting lines, then sends
// SIGINT and collects the exit and the resource usage.
Run run_program(const std::string &program, const std::vector<std::string> &extra_env, double seconds,
                const std::string &error_path) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0)
    throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  std::vector<std::string> env_text(extra_env);
  for (char **entry = environ; *entry != nullptr; ++entry)
    env_text.emplace_back(*entry);
  std::vector<char *> env;
  for (std::string &entry : env_text)
    env.push_back(entry.data());
  env.push_back(nullptr);

  const pid_t child = fork();
  if (child < 0)
    throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (child == 0) {
    const int errors = open(error_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out[1], STDOUT_FILENO);
    if (errors >= 0)
      dup2(errors, STDERR_FILENO);
    char *argv[] = {const_cast<char *>(program.c_str()), nullptr};
    execve(program.c_str(), argv, env.data());
    _exit(127);
  }
  close(out[1]);

  Run run;
  std::vector<char> buffer(1 << 16);
  Clock::time_point start{};
  Clock::time_point window_start{};
  Clock::time_point window_end{};
  bool started = false;
  bool signalled = false;
  for (;;) {
    const auto now = Clock::now();
    if (started && !signalled && now >= window_end) {
      kill(child, SIGINT);
      signalled = true;
    }
    int timeout_ms = 30'000;  // a silent child is a broken run, not a slow one
    if (started && !signalled)
      timeout_ms = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(window_end - now).count() + 1);
    pollfd wait{out[0], POLLIN, 0};
    const int ready = poll(&wait, 1, timeout_ms);
    if (ready < 0 && errno != EINTR)
      throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
    if (ready == 0 && !started) {
      kill(child, SIGKILL);
      throw std::runtime_error(program + " printed nothing within 30 s; see " + error_path);
    }
    if (ready <= 0)
      continue;
    const ssize_t got = read(out[0], buffer.data(), buffer.size());
    if (got <= 0)
      break;
    const auto arrived = Clock::now();
    if (!started) {
      started = true;
      start = arrived;
      window_start = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(warm_up_seconds));
      window_end = window_start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    }
    const auto lines = static_cast<unsigned long long>(std::count(buffer.begin(), buffer.begin() + got, '\n'));
    run.all_sets += lines;
    if (arrived >= window_start && arrived < window_end)
      run.sets += lines;
    if (run.first_line.empty() || run.first_line.back() != '\n') {
      const char *newline = static_cast<const char *>(std::memchr(buffer.data(), '\n', static_cast<std::size_t>(got)));
      const std::size_t take = newline != nullptr ? static_cast<std::size_t>(newline - buffer.data()) + 1 : static_cast<std::size_t>(got);
      run.first_line.append(buffer.data(), take);
    }
  }
  close(out[0]);
  int status = 0;
  if (wait4(child, &status, 0, &run.usage) != child)
    throw std::runtime_error(std::string("wait4: ") + std::strerror(errno));
  if (!signalled)
    throw std::runtime_error(program + " ended before it was stopped; see " + error_path);
  // A stop during the wait ends quorlin with status 1 by design; anything else is a fault.
  if (!WIFEXITED(status) || WEXITSTATUS(status) > 1)
    throw std::runtime_error(program + " did not exit cleanly on SIGINT; see " + error_path);
  run.seconds = seconds;
  return run;
}

// Every line is one set: three equal timestamps, each followed by a space.
void check_line(const std::string &program, const std::string &line) {
  std::istringstream words(line);
  std::vector<std::string> stamps;
  for (std::string word; words >> word;)
    stamps.push_back(word);
  if (stamps.size() != 3 || stamps[0] != stamps[1] || stamps[1] != stamps[2])
    throw std::runtime_error(program + " printed a line that is not a synchronised set: " + line);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

double cpu_seconds(const rusage &usage) {
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

int flood(double seconds, int runs, const std::string &quorlin, const std::string &limit) {
  const std::string scenario = temp_path("flood.scenario");
  write_file(scenario, "# every stream always has its next frame ready\nmode flood\n");
  const std::vector<std::string> env = {"ZYL_VCAM_SCENARIO=" + scenario};
  const std::string errors = temp_path("flood.stderr");

  std::vector<double> ratios;
  std::vector<double> quorlin_rates;
  std::vector<double> limit_rates;
  for (int i = 0; i < runs; ++i) {
    // Alternating which goes first keeps a drift of the machine from
    // favouring one of the two.
    double rate[2] = {0, 0};
    for (int k = 0; k < 2; ++k) {
      const bool limit_turn = (k == 0) == (i % 2 == 1);
      const std::string &program = limit_turn ? limit : quorlin;
      const Run run = run_program(program, env, seconds, errors);
      check_line(program, run.first_line);
      rate[limit_turn ? 1 : 0] = static_cast<double>(run.sets) / run.seconds;
    }
    quorlin_rates.push_back(rate[0]);
    limit_rates.push_back(rate[1]);
    ratios.push_back(rate[0] / rate[1]);
    std::printf("flood_run_%d=quorlin %.0f limit %.0f ratio %.3f\n", i + 1, rate[0], rate[1], rate[0] / rate[1]);
  }
  std::printf("flood_quorlin_sets_per_s=%.0f\n", median(quorlin_rates));
  std::printf("flood_limit_sets_per_s=%.0f\n", median(limit_rates));
  std::printf("flood_ratio_median=%.3f\n", median(ratios));
  std::printf("flood_ratio_min=%.3f\n", *std::min_element(ratios.begin(), ratios.end()));
  std::printf("flood_ratio_max=%.3f\n", *std::max_element(ratios.begin(), ratios.end()));
  std::printf("flood_runs=%d\n", runs);
  unlink(scenario.c_str());
  unlink(errors.c_str());
  return 0;
}

int live(double seconds, const std::string &quorlin, const std::string &limit, const std::string &probe) {
  const std::string counts = temp_path("live.counts");
  const std::string report = temp_path("live.report");
  const std::string errors = temp_path("live.stderr");
  const Run run = run_program(quorlin,
                              {"LD_PRELOAD=" + probe, "QUORLIN_BENCH_PROBE_REPORT=" + counts,
                               "ZYL_VCAM_REPORT=" + report},
                              seconds, errors);
  check_line(quorlin, run.first_line);
  // The probe writes its counts as key=value lines, like the camera.
  const auto counted = read_accounting_report(counts);
  const auto camera = read_accounting_report(report);
  if (counted.count("cycles") == 0)
    throw std::runtime_error("the live probe wrote no report; was " + probe + " preloaded?");
  // Per completed cycle: the probe leaves out the one the stop interrupted.
  const double sets = std::stod(counted.at("cycles"));
  if (sets > static_cast<double>(run.all_sets))
    throw std::runtime_error("the live probe counted more cycles than quorlin printed lines");
  std::printf("live_seconds=%.1f\n", seconds);
  std::printf("live_sets=%.0f\n", sets);
  std::printf("live_polls_per_set=%.2f\n", std::stod(counted.at("polls")) / sets);
  std::printf("live_main_thread_cpu_us_per_set=%.1f\n", std::stod(counted.at("main_thread_cpu_ns")) / 1e3 / sets);
  std::printf("live_process_cpu_us_per_set=%.1f\n", cpu_seconds(run.usage) * 1e6 / sets);
  // The camera records these in live mode (docs/virtual-camera.md).
  for (const char *key : {"sets", "p50_ns", "p99_ns", "max_ns"}) {
    const auto found = camera.find(std::string("latency.") + key);
    std::printf("live_latency_%s=%s\n", key, found != camera.end() ? found->second.c_str() : "unrecorded");
  }

  // The floor on this machine: the same waits and calls with nothing else.
  const Run floor = run_program(limit, {"LD_PRELOAD=" + probe, "QUORLIN_BENCH_PROBE_REPORT=" + counts}, seconds, errors);
  check_line(limit, floor.first_line);
  const auto floor_counts = read_accounting_report(counts);
  if (floor_counts.count("total_polls") == 0)
    throw std::runtime_error("the live probe wrote no report for " + limit);
  const double floor_sets = static_cast<double>(floor.all_sets);
  std::printf("live_limit_sets=%llu\n", floor.all_sets);
  std::printf("live_limit_polls_per_set=%.2f\n", std::stod(floor_counts.at("total_polls")) / floor_sets);
  std::printf("live_limit_main_thread_cpu_us_per_set=%.1f\n",
              std::stod(floor_counts.at("total_main_thread_cpu_ns")) / 1e3 / floor_sets);
  std::printf("live_limit_process_cpu_us_per_set=%.1f\n", cpu_seconds(floor.usage) * 1e6 / floor_sets);
  unlink(counts.c_str());
  unlink(report.c_str());
  unlink(errors.c_str());
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  try {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 5 && args[0] == "flood")
      return flood(std::stod(args[1]), std::stoi(args[2]), args[3], args[4]);
    if (args.size() == 5 && args[0] == "live")
      return live(std::stod(args[1]), args[2], args[3], args[4]);
    std::fputs("usage: e2e_runner flood SECONDS RUNS QUORLIN LIMIT_LOOP\n"
               "       e2e_runner live SECONDS QUORLIN LIMIT_LOOP LIVE_PROBE\n",
               stderr);
    return 2;
  } catch (const std::exception &failure) {
    std::fprintf(stderr, "e2e_runner: %s\n", failure.what());
    return 1;
  }
}
