// Runs quorlin and the limit loop on the virtual camera, side by side and in
// alternating order, and prints what the end-to-end benchmarks measure, one
// key=value per line.
//
//   e2e_runner flood SECONDS ROUNDS QUORLIN LIMIT_LOOP
//   e2e_runner sweep SECONDS ROUNDS QUORLIN LIMIT_LOOP RATE...
//   e2e_runner live WARM_UP SETS ROUNDS QUORLIN LIMIT_LOOP LIVE_PROBE
//   e2e_runner counts WARM_UP SETS QUORLIN LIMIT_LOOP COUNT_PROBE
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
#include <sys/wait.h>
#include <unistd.h>

#include "accounting_report.h"

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;

// Lines read in the first moments after start-up are not counted: the
// dynamic loader, set-up and the first page faults are not the steady state.
constexpr double warm_up_seconds = 0.3;

// A program as it is started: the binary and its arguments, and its name in
// the output.
struct Program {
  std::string name;
  std::vector<std::string> argv;
};

// When a run is stopped with SIGINT: after a window of seconds that starts
// warm_up_seconds after the first line, or once it has printed lines lines.
struct Stop {
  double seconds = 0;
  unsigned long long lines = 0;
};

struct Run {
  unsigned long long window_sets = 0;  // lines read in the window
  unsigned long long all_sets = 0;
  std::string text;  // everything printed, when asked for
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

Clock::duration seconds_of(double seconds) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// Starts the program with the extra environment entries and its standard
// output on a pipe, reads that pipe until the stop, counting lines, then
// sends SIGINT and waits for the exit.
Run run_program(const Program &program, const std::vector<std::string> &extra_env, const Stop &stop, bool keep_text,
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
  std::vector<std::string> argv_text(program.argv);
  std::vector<char *> argv;
  for (std::string &word : argv_text)
    argv.push_back(word.data());
  argv.push_back(nullptr);

  const pid_t child = fork();
  if (child < 0)
    throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (child == 0) {
    const int errors = open(error_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out[1], STDOUT_FILENO);
    if (errors >= 0)
      dup2(errors, STDERR_FILENO);
    execve(argv[0], argv.data(), env.data());
    _exit(127);
  }
  close(out[1]);

  Run run;
  std::vector<char> buffer(1 << 16);
  Clock::time_point window_start{};
  Clock::time_point window_end{};
  bool started = false;
  bool signalled = false;
  for (;;) {
    const auto now = Clock::now();
    if (!signalled &&
        ((stop.lines > 0 && run.all_sets >= stop.lines) || (stop.lines == 0 && started && now >= window_end))) {
      kill(child, SIGINT);
      signalled = true;
    }
    int timeout_ms = 30'000;  // a silent child is a broken run, not a slow one
    if (stop.lines == 0 && started && !signalled)
      timeout_ms =
          static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(window_end - now).count() + 1);
    pollfd wait{out[0], POLLIN, 0};
    const int ready = poll(&wait, 1, timeout_ms);
    if (ready < 0 && errno != EINTR)
      throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
    if (ready == 0 && (!started || stop.lines > 0) && !signalled) {
      kill(child, SIGKILL);
      waitpid(child, nullptr, 0);
      throw std::runtime_error(program.name + " printed nothing for 30 s; see " + error_path);
    }
    if (ready <= 0)
      continue;
    const ssize_t got = read(out[0], buffer.data(), buffer.size());
    if (got <= 0)
      break;
    const auto arrived = Clock::now();
    if (!started) {
      started = true;
      window_start = arrived + seconds_of(warm_up_seconds);
      window_end = window_start + seconds_of(stop.seconds);
    }
    const auto lines = static_cast<unsigned long long>(std::count(buffer.begin(), buffer.begin() + got, '\n'));
    run.all_sets += lines;
    if (arrived >= window_start && arrived < window_end)
      run.window_sets += lines;
    if (keep_text)
      run.text.append(buffer.data(), static_cast<std::size_t>(got));
    if (run.first_line.empty() || run.first_line.back() != '\n') {
      const char *newline = static_cast<const char *>(std::memchr(buffer.data(), '\n', static_cast<std::size_t>(got)));
      const std::size_t take =
          newline != nullptr ? static_cast<std::size_t>(newline - buffer.data()) + 1 : static_cast<std::size_t>(got);
      run.first_line.append(buffer.data(), take);
    }
  }
  close(out[0]);
  int status = 0;
  if (waitpid(child, &status, 0) != child)
    throw std::runtime_error(std::string("waitpid: ") + std::strerror(errno));
  if (!signalled)
    throw std::runtime_error(program.name + " ended before it was stopped; see " + error_path);
  // A stop during the wait ends quorlin with status 1 by design; anything else is a fault.
  if (!WIFEXITED(status) || WEXITSTATUS(status) > 1)
    throw std::runtime_error(program.name + " did not exit cleanly on SIGINT; see " + error_path);
  return run;
}

// Every line is one set: three equal timestamps, each followed by a space.
// Answers the timestamp.
unsigned long long set_timestamp(const std::string &program, std::string line) {
  if (!line.empty() && line.back() == '\n')
    line.pop_back();
  std::istringstream words(line);
  std::vector<std::string> stamps;
  for (std::string word; words >> word;)
    stamps.push_back(word);
  if (stamps.size() != 3 || stamps[0] != stamps[1] || stamps[1] != stamps[2] || line.back() != ' ')
    throw std::runtime_error(program + " printed a line that is not a synchronised set: " + line);
  return std::stoull(stamps[0]);
}

struct Spread {
  double median = 0;
  double min = 0;
  double max = 0;
};

Spread spread(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  const double median = values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
  return Spread{median, values.front(), values.back()};
}

void print_spread(const std::string &key, const std::vector<double> &values, const char *format) {
  const Spread s = spread(values);
  for (const auto &[suffix, value] : {std::pair{"median", s.median}, {"min", s.min}, {"max", s.max}}) {
    std::printf("%s_%s=", key.c_str(), suffix);
    std::printf(format, value);
    std::printf("\n");
  }
}

// quorlin and the two modes of the limit loop.
std::vector<Program> programs(const std::string &quorlin, const std::string &limit) {
  return {Program{"quorlin", {quorlin}}, Program{"required", {limit, "required"}}, Program{"floor", {limit, "floor"}}};
}

// The order of round i: forwards in even rounds, backwards in odd ones, so
// that a drift of the machine favours none of them, and quorlin and the
// required loop run next to each other every time.
std::vector<std::size_t> round_order(int round, std::size_t count) {
  std::vector<std::size_t> order;
  for (std::size_t k = 0; k < count; ++k)
    order.push_back(round % 2 == 0 ? k : count - 1 - k);
  return order;
}

int flood(double seconds, int rounds, const std::string &quorlin, const std::string &limit) {
  const std::string scenario = temp_path("flood.scenario");
  write_file(scenario, "# every stream always has its next frame ready\nmode flood\n");
  const std::vector<std::string> env = {"ZYL_VCAM_SCENARIO=" + scenario};
  const std::string errors = temp_path("flood.stderr");
  const std::vector<Program> all = programs(quorlin, limit);

  std::vector<std::vector<double>> rates(all.size());
  std::vector<double> to_required;
  std::vector<double> to_floor;
  for (int i = 0; i < rounds; ++i) {
    std::vector<double> rate(all.size());
    for (std::size_t k : round_order(i, all.size())) {
      const Run run = run_program(all[k], env, Stop{seconds, 0}, false, errors);
      set_timestamp(all[k].name, run.first_line);
      rate[k] = static_cast<double>(run.window_sets) / seconds;
      rates[k].push_back(rate[k]);
    }
    to_required.push_back(rate[0] / rate[1]);
    to_floor.push_back(rate[0] / rate[2]);
    std::printf("flood_round_%d=%s %.0f %.0f %.0f %.4f %.4f\n", i + 1, i % 2 == 0 ? "forwards" : "backwards", rate[0],
                rate[1], rate[2], to_required.back(), to_floor.back());
  }
  for (std::size_t k = 0; k < all.size(); ++k)
    print_spread("flood_" + all[k].name + "_sets_per_s", rates[k], "%.0f");
  print_spread("flood_ratio_required", to_required, "%.3f");
  print_spread("flood_ratio_floor", to_floor, "%.3f");
  std::printf("flood_rounds=%d\n", rounds);
  unlink(scenario.c_str());
  unlink(errors.c_str());
  return 0;
}

unsigned long long report_number(const AccountingReport &report, const std::string &key) {
  const auto found = report.find(key);
  if (found == report.end())
    throw std::runtime_error("the camera's report holds no " + key);
  return std::stoull(found->second);
}

// Frames the camera dropped on any stream, for want of a free buffer.
unsigned long long dropped_frames(const AccountingReport &report) {
  unsigned long long dropped = 0;
  for (const auto &[key, value] : report) {
    if (key.rfind("stream.", 0) == 0 && key.size() > 8 && key.compare(key.size() - 8, 8, ".dropped") == 0)
      dropped += std::stoull(value);
  }
  return dropped;
}

// Each program at each rate: does every instant from the first line on come
// out as a line, with no frame dropped?
int sweep(double seconds, int rounds, const std::string &quorlin, const std::string &limit,
          const std::vector<unsigned> &rates) {
  const std::string scenario = temp_path("sweep.scenario");
  const std::string report = temp_path("sweep.report");
  const std::string errors = temp_path("sweep.stderr");
  const std::vector<Program> all = programs(quorlin, limit);
  const std::vector<Program> compared(all.begin(), all.begin() + 2);
  for (unsigned rate : rates) {
    write_file(scenario, "rate " + std::to_string(rate) + "\n");
    const unsigned long long period = 1'000'000'000ULL / rate;
    std::vector<unsigned long long> sets(compared.size()), missed(compared.size()), dropped(compared.size());
    std::vector<int> clean(compared.size());
    for (int i = 0; i < rounds; ++i) {
      for (std::size_t k : round_order(i, compared.size())) {
        unlink(report.c_str());
        const Run run = run_program(compared[k], {"ZYL_VCAM_SCENARIO=" + scenario, "ZYL_VCAM_REPORT=" + report},
                                    Stop{seconds, 0}, true, errors);
        // Every line is a set, and the next line is the next instant.
        std::istringstream lines(run.text);
        unsigned long long previous = 0;
        unsigned long long run_missed = 0;
        bool first = true;
        for (std::string line; std::getline(lines, line);) {
          const unsigned long long stamp = set_timestamp(compared[k].name, line);
          if (!first) {
            if (stamp <= previous || (stamp - previous) % period != 0)
              throw std::runtime_error(compared[k].name + " printed " + std::to_string(stamp) + " after " +
                                       std::to_string(previous));
            run_missed += (stamp - previous) / period - 1;
          }
          previous = stamp;
          first = false;
        }
        const unsigned long long run_dropped = dropped_frames(read_accounting_report(report));
        sets[k] += run.all_sets;
        missed[k] += run_missed;
        dropped[k] += run_dropped;
        clean[k] += run_missed == 0 && run_dropped == 0 && run.all_sets > 0 ? 1 : 0;
      }
    }
    for (std::size_t k = 0; k < compared.size(); ++k)
      std::printf("sweep_%u_%s=%llu %llu %llu %d\n", rate, compared[k].name.c_str(), sets[k], missed[k], dropped[k],
                  clean[k]);
  }
  std::printf("sweep_rounds=%d\nsweep_seconds=%.1f\n", rounds, seconds);
  unlink(scenario.c_str());
  unlink(report.c_str());
  unlink(errors.c_str());
  return 0;
}

// CPU, waits and latency per set at 30 frames per second, every program for
// the same sets with the same probe, the programs alternating round by round.
int live(unsigned long long warm_up, unsigned long long sets, int rounds, const std::string &quorlin,
         const std::string &limit, const std::string &probe) {
  const std::string counts = temp_path("live.counts");
  const std::string report = temp_path("live.report");
  const std::string errors = temp_path("live.stderr");
  const std::vector<Program> all = programs(quorlin, limit);
  const std::vector<std::string> env = {"LD_PRELOAD=" + probe, "QUORLIN_BENCH_PROBE_REPORT=" + counts,
                                        "QUORLIN_BENCH_PROBE_WARM_UP=" + std::to_string(warm_up),
                                        "QUORLIN_BENCH_PROBE_SETS=" + std::to_string(sets),
                                        "ZYL_VCAM_REPORT=" + report};
  std::vector<std::vector<double>> main_cpu(all.size()), process_cpu(all.size()), polls(all.size()), p50(all.size()),
      p99(all.size()), worst(all.size());
  std::vector<double> main_to_required, main_to_floor;
  for (int i = 0; i < rounds; ++i) {
    std::vector<double> cpu(all.size());
    for (std::size_t k : round_order(i, all.size())) {
      unlink(counts.c_str());
      unlink(report.c_str());
      const Run run = run_program(all[k], env, Stop{0, warm_up + sets + 1}, false, errors);
      set_timestamp(all[k].name, run.first_line);
      const AccountingReport counted = read_accounting_report(counts);
      const AccountingReport camera = read_accounting_report(report);
      if (counted.count("sets") == 0)
        throw std::runtime_error("the live probe wrote no report for " + all[k].name + "; was " + probe +
                                 " preloaded?");
      const auto n = static_cast<double>(sets);
      cpu[k] = std::stod(counted.at("main_thread_cpu_ns")) / 1e3 / n;
      main_cpu[k].push_back(cpu[k]);
      process_cpu[k].push_back(std::stod(counted.at("process_cpu_ns")) / 1e3 / n);
      polls[k].push_back(std::stod(counted.at("polls")) / n);
      p50[k].push_back(static_cast<double>(report_number(camera, "latency.p50_ns")) / 1e3);
      p99[k].push_back(static_cast<double>(report_number(camera, "latency.p99_ns")) / 1e3);
      worst[k].push_back(static_cast<double>(report_number(camera, "latency.max_ns")) / 1e3);
    }
    main_to_required.push_back(cpu[0] / cpu[1]);
    main_to_floor.push_back(cpu[0] / cpu[2]);
    std::printf("live_round_%d=%s %.1f %.1f %.1f\n", i + 1, i % 2 == 0 ? "forwards" : "backwards", cpu[0], cpu[1],
                cpu[2]);
  }
  for (std::size_t k = 0; k < all.size(); ++k) {
    const std::string key = "live_" + all[k].name;
    print_spread(key + "_main_cpu_us", main_cpu[k], "%.1f");
    print_spread(key + "_process_cpu_us", process_cpu[k], "%.1f");
    print_spread(key + "_polls", polls[k], "%.2f");
    print_spread(key + "_p50_us", p50[k], "%.1f");
    print_spread(key + "_p99_us", p99[k], "%.1f");
    print_spread(key + "_max_us", worst[k], "%.1f");
  }
  print_spread("live_cpu_ratio_required", main_to_required, "%.3f");
  print_spread("live_cpu_ratio_floor", main_to_floor, "%.3f");
  std::printf("live_sets=%llu\nlive_rounds=%d\n", sets, rounds);
  unlink(counts.c_str());
  unlink(report.c_str());
  unlink(errors.c_str());
  return 0;
}

// What each program does a set in flood mode, counted exactly by the count
// probe over the same sets after the same warm-up.
int counts(unsigned long long warm_up, unsigned long long sets, const std::string &quorlin, const std::string &limit,
           const std::string &probe) {
  const std::string scenario = temp_path("counts.scenario");
  const std::string counted = temp_path("counts.report");
  const std::string errors = temp_path("counts.stderr");
  write_file(scenario, "mode flood\n");
  const std::vector<std::string> env = {"LD_PRELOAD=" + probe, "QUORLIN_BENCH_PROBE_REPORT=" + counted,
                                        "QUORLIN_BENCH_PROBE_WARM_UP=" + std::to_string(warm_up),
                                        "QUORLIN_BENCH_PROBE_SETS=" + std::to_string(sets),
                                        "ZYL_VCAM_SCENARIO=" + scenario};
  for (const Program &program : programs(quorlin, limit)) {
    unlink(counted.c_str());
    const Run run = run_program(program, env, Stop{0, warm_up + sets + 1}, false, errors);
    set_timestamp(program.name, run.first_line);
    const AccountingReport report = read_accounting_report(counted);
    if (report.count("sets") == 0)
      throw std::runtime_error("the count probe wrote no report for " + program.name + "; was " + probe +
                               " preloaded?");
    unsigned long long library_calls = 0;
    for (const auto &[key, value] : report) {
      if (key == "sets")
        continue;
      if (key.rfind("zyl_", 0) == 0)
        library_calls += std::stoull(value);
      std::printf("counts_%s_%s=%.3f\n", program.name.c_str(), key.c_str(),
                  static_cast<double>(std::stoull(value)) / static_cast<double>(sets));
    }
    std::printf("counts_%s_library_calls=%.3f\n", program.name.c_str(),
                static_cast<double>(library_calls) / static_cast<double>(sets));
  }
  std::printf("counts_sets=%llu\n", sets);
  unlink(scenario.c_str());
  unlink(counted.c_str());
  unlink(errors.c_str());
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  try {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 5 && args[0] == "flood")
      return flood(std::stod(args[1]), std::stoi(args[2]), args[3], args[4]);
    if (args.size() >= 6 && args[0] == "sweep") {
      std::vector<unsigned> rates;
      for (std::size_t i = 5; i < args.size(); ++i)
        rates.push_back(static_cast<unsigned>(std::stoul(args[i])));
      return sweep(std::stod(args[1]), std::stoi(args[2]), args[3], args[4], rates);
    }
    if (args.size() == 7 && args[0] == "live")
      return live(std::stoull(args[1]), std::stoull(args[2]), std::stoi(args[3]), args[4], args[5], args[6]);
    if (args.size() == 6 && args[0] == "counts")
      return counts(std::stoull(args[1]), std::stoull(args[2]), args[3], args[4], args[5]);
    std::fputs(
        "usage: e2e_runner flood SECONDS ROUNDS QUORLIN LIMIT_LOOP\n"
        "       e2e_runner sweep SECONDS ROUNDS QUORLIN LIMIT_LOOP RATE...\n"
        "       e2e_runner live WARM_UP SETS ROUNDS QUORLIN LIMIT_LOOP LIVE_PROBE\n"
        "       e2e_runner counts WARM_UP SETS QUORLIN LIMIT_LOOP COUNT_PROBE\n",
        stderr);
    return 2;
  } catch (const std::exception &failure) {
    std::fprintf(stderr, "e2e_runner: %s\n", failure.what());
    return 1;
  }
}
