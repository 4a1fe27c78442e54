// Sets per second of programs on the virtual camera, run on SCENARIO (flood
// mode, say) in alternating rounds, and each program's ratio to every later
// one, round by round.
//
//   flood_rounds SCENARIO SECONDS ROUNDS PROGRAM...
//
// A PROGRAM is one argument: a name, NAME=VALUE words for its environment,
// its command (a path: PATH is not searched) and arguments, e.g.
// "floor LD_PRELOAD=x.so bench/reference_loop floor", or a command behind a
// wrapper: "recorded record/quorlin-record /tmp/r -- tool/quorlin". The lines
// a run prints to a pipe in a window of SECONDS, opened a warm-up after its
// first line, are its sets. A round runs every program once, in the order
// given in odd rounds and backwards in even ones, so that programs given side
// by side are neighbours and a drift of the machine favours neither. Prints
//   round R FIGURE VALUE                 every figure of every round
//   spread FIGURE MEDIAN LOWEST HIGHEST
// where a FIGURE is a program's name (sets a second) or A/B (a ratio).
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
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
  ProcessSetup setup;
};

Program program_from(const std::string &text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string word; in >> word;)
    words.push_back(word);
  Program program;
  program.setup.keep_error = true;
  std::size_t i = 1;
  for (; i < words.size() && words[i].find('=') != std::string::npos; ++i)
    program.setup.environment.push_back(words[i]);
  if (i >= words.size() || words[0].find_first_of("=/") != std::string::npos)
    throw std::invalid_argument("not a program: '" + text + "' (NAME [VAR=VALUE...] COMMAND [ARGUMENT...])");
  program.name = words[0];
  program.path = words[i];
  program.setup.arguments.assign(words.begin() + static_cast<std::ptrdiff_t>(i) + 1, words.end());
  return program;
}

// The lines the program printed in the window, checking that the first is a
// set of three equal timestamps.
unsigned long long sets_in_window(const Program &program, const std::string &scenario, Clock::duration window) {
  const QuorlinProcess process = start_quorlin(program.path, scenario, "", program.setup);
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

void print_spread(const std::string &figure, std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  const double median = values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
  const char *format = figure.find('/') == std::string::npos ? " %.0f" : " %.3f";
  std::printf("spread %s", figure.c_str());
  for (double value : {median, values.front(), values.back()})
    std::printf(format, value);
  std::printf("\n");
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 5) {
    std::fputs("usage: flood_rounds SCENARIO SECONDS ROUNDS PROGRAM...\n", stderr);
    return 2;
  }
  try {
    const std::string scenario = argv[1];
    const double seconds = std::stod(argv[2]);
    const int rounds = std::stoi(argv[3]);
    std::vector<Program> programs;
    for (int i = 4; i < argc; ++i)
      programs.push_back(program_from(argv[i]));
    const auto window = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));

    const std::size_t n = programs.size();
    std::vector<std::string> names;  // in the order printed: the rates, then the ratios
    std::map<std::string, std::vector<double>> figures;
    auto add = [&](int round, const std::string &figure, double value) {
      std::printf(figure.find('/') == std::string::npos ? "round %d %s %.0f\n" : "round %d %s %.3f\n", round,
                  figure.c_str(), value);
      if (round == 1)
        names.push_back(figure);
      figures[figure].push_back(value);
    };
    for (int round = 1; round <= rounds; ++round) {
      std::vector<double> rate(n);
      for (std::size_t k = 0; k < n; ++k) {
        const std::size_t i = round % 2 == 1 ? k : n - 1 - k;
        rate[i] = static_cast<double>(sets_in_window(programs[i], scenario, window)) / seconds;
      }
      for (std::size_t i = 0; i < n; ++i)
        add(round, programs[i].name, rate[i]);
      for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = i + 1; j < n; ++j)
          add(round, programs[i].name + "/" + programs[j].name, rate[i] / rate[j]);
      }
    }
    for (const std::string &figure : names)
      print_spread(figure, figures[figure]);
    return 0;
  } catch (const std::exception &failure) {
    std::fprintf(stderr, "flood_rounds: %s\n", failure.what());
    return 1;
  }
}
