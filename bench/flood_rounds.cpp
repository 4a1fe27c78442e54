// Sets per second of quorlin and the two reference loops on the virtual
// camera in flood mode, in alternating rounds, and quorlin's ratio to each
// loop round by round.
//
//   flood_rounds SECONDS ROUNDS QUORLIN REFERENCE_LOOP
//
// Each run's output goes to a pipe that is read and thrown away; the lines
// that arrive in a window of SECONDS, which opens a warm-up after the first
// line, are its sets. QUORLIN_BENCH_PRELOAD, when set, is preloaded into
// quorlin alone. Prints a line a round (round, order, the three rates, the two
// ratios), then the median, lowest and highest of each figure.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "quorlin_process.h"
#include "scope_guard.h"

namespace {

using Clock = std::chrono::steady_clock;

// The dynamic loader, set-up and the first page faults are not the steady state.
constexpr std::chrono::milliseconds warm_up{300};

struct Program {
  std::string name;
  std::string path;
  std::vector<std::string> arguments;
  std::vector<std::string> environment;  // NAME=VALUE, replacing inherited ones
};

// The lines the program printed in the window, checking that the first is a
// set of three equal timestamps.
unsigned long long sets_in_window(const Program &program, const std::string &scenario, Clock::duration window) {
  ProcessSetup setup;
  setup.keep_error = true;
  setup.environment = program.environment;
  setup.arguments = program.arguments;
  const QuorlinProcess process = start_quorlin(program.path, scenario, "", setup);
  const pid_t child = process.pid;
  auto close_output = on_scope_exit([&process] { close(process.out); });

  std::vector<char> buffer(1 << 16);
  std::string first_line;
  unsigned long long sets = 0;
  Clock::time_point opens{};
  Clock::time_point closes{};
  bool started = false;
  bool stopped = false;
  for (;;) {
    if (started && !stopped && Clock::now() >= closes) {
      kill(child, SIGINT);
      stopped = true;
    }
    // A program silent for this long is broken, not slow.
    pollfd wait{process.out, POLLIN, 0};
    const int ready = poll(&wait, 1, 30'000);
    if (ready == 0) {
      kill(child, SIGKILL);
      waitpid(child, nullptr, 0);
      throw std::runtime_error(program.name + " printed nothing for 30 s");
    }
    if (ready < 0)
      continue;
    const ssize_t got = read(process.out, buffer.data(), buffer.size());
    if (got <= 0)
      break;
    const auto arrived = Clock::now();
    if (!started) {
      started = true;
      opens = arrived + warm_up;
      closes = opens + window;
    }
    if (first_line.find('\n') == std::string::npos)
      first_line.append(buffer.data(), std::min<std::size_t>(static_cast<std::size_t>(got), 128));
    if (arrived >= opens && arrived < closes)
      sets += static_cast<unsigned long long>(std::count(buffer.data(), buffer.data() + got, '\n'));
  }
  int status = 0;
  waitpid(child, &status, 0);
  // A stop during the wait ends quorlin with status 1 by design; anything else is a fault.
  if (!stopped || !WIFEXITED(status) || WEXITSTATUS(status) > 1)
    throw std::runtime_error(program.name + " did not run until it was stopped by SIGINT");
  char a[24] = {}, b[24] = {}, c[24] = {};
  if (std::sscanf(first_line.c_str(), "%23s %23s %23s", a, b, c) != 3 || std::strcmp(a, b) != 0 ||
      std::strcmp(b, c) != 0)
    throw std::runtime_error(program.name + " printed a line that is not a set: " + first_line);
  return sets;
}

void print_spread(const std::string &name, std::vector<double> values, const char *format) {
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  const double median = values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
  std::printf("%s", name.c_str());
  for (double value : {median, values.front(), values.back()})
    std::printf(format, value);
  std::printf("\n");
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 5) {
    std::fputs("usage: flood_rounds SECONDS ROUNDS QUORLIN REFERENCE_LOOP\n", stderr);
    return 2;
  }
  try {
    const double seconds = std::stod(argv[1]);
    const int rounds = std::stoi(argv[2]);
    char scenario[] = "/tmp/quorlin-flood-XXXXXX";
    const int scenario_fd = mkstemp(scenario);
    if (scenario_fd < 0)
      throw std::runtime_error(std::string("mkstemp: ") + std::strerror(errno));
    close(scenario_fd);
    auto remove_scenario = on_scope_exit([&scenario] { unlink(scenario); });
    std::ofstream(scenario) << "mode flood\n";
    const char *preload = std::getenv("QUORLIN_BENCH_PRELOAD");
    Program quorlin{"quorlin", argv[3], {}, {}};
    if (preload != nullptr && *preload != '\0')
      quorlin.environment.push_back(std::string("LD_PRELOAD=") + preload);
    const std::vector<Program> programs = {
        quorlin, {"required", argv[4], {"required"}, {}}, {"floor", argv[4], {"floor"}, {}}};
    const auto window = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));

    std::vector<std::vector<double>> figures(5);
    for (int round = 1; round <= rounds; ++round) {
      // Forwards in odd rounds, backwards in even ones, so that a drift of the
      // machine favours none, and quorlin and the required loop are neighbours.
      double rate[3];
      for (int k = 0; k < 3; ++k) {
        const int i = round % 2 == 1 ? k : 2 - k;
        rate[i] = static_cast<double>(sets_in_window(programs[i], scenario, window)) / seconds;
      }
      const double round_figures[5] = {rate[0], rate[1], rate[2], rate[0] / rate[1], rate[0] / rate[2]};
      std::printf("round %d %s %.0f %.0f %.0f %.3f %.3f\n", round, round % 2 == 1 ? "forwards" : "backwards", rate[0],
                  rate[1], rate[2], round_figures[3], round_figures[4]);
      for (int f = 0; f < 5; ++f)
        figures[f].push_back(round_figures[f]);
    }
    print_spread("quorlin", figures[0], " %.0f");
    print_spread("required", figures[1], " %.0f");
    print_spread("floor", figures[2], " %.0f");
    print_spread("ratio_required", figures[3], " %.3f");
    print_spread("ratio_floor", figures[4], " %.3f");
    return 0;
  } catch (const std::exception &failure) {
    std::fprintf(stderr, "flood_rounds: %s\n", failure.what());
    return 1;
  }
}
