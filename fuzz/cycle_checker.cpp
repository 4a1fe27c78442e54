// The bounded exhaustive check of the synchronisation cycle: runs the real
// cycle (quorlin_core) on the scripted platform against every sequence of
// platform answers up to a length bound, one answer per class that the cycle
// can tell apart, and the platform checks its rules at every call.
//
// The search keeps no platform of its own: each behaviour is a tape of
// answers, replayed from the start; the first call that reads past the tape's
// end says which answers it could take, and each extends the tape by one.
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <sys/time.h>
#include <unistd.h>

#include "cycle_driver.h"
#include "scripted_platform.h"

namespace {

struct Options {
  unsigned streams = 3;
  bool descending = false;
  unsigned bound = 8;
  bool merge = true;
  const char *save = nullptr;
};

// A behaviour: the tape (header byte first) and the number of answers on it.
struct Behaviour {
  std::vector<std::uint8_t> tape;
  unsigned answers;
};

const Behaviour *volatile running = nullptr;
const char *save_path = nullptr;

// A cycle that loops without calling the library or poll never reaches the
// platform's checks: a behaviour still running after a whole watchdog period
// is such a spin. A behaviour takes microseconds, under emulation too.
constexpr int watchdog_seconds = 10;
volatile std::sig_atomic_t behaviours_begun = 0;
volatile std::sig_atomic_t behaviours_at_last_tick = -1;

void on_watchdog_tick(int) {
  const std::sig_atomic_t begun = behaviours_begun;
  if (begun != behaviours_at_last_tick || running == nullptr) {
    behaviours_at_last_tick = begun;
    return;
  }
  // Only async-signal-safe calls from here: the tape in hexadecimal, then abort.
  static const char digits[] = "0123456789abcdef";
  static char line[4096];
  std::size_t length = 0;
  const char head[] = "cycle checker: a behaviour ran for a whole watchdog period: the cycle spins; the tape:";
  for (const char c : head)
    if (c != '\0' && length < sizeof line - 4)
      line[length++] = c;
  for (const std::uint8_t byte : running->tape) {
    if (length >= sizeof line - 4)
      break;
    line[length++] = ' ';
    line[length++] = digits[byte >> 4];
    line[length++] = digits[byte & 15];
  }
  line[length++] = '\n';
  [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, line, length);
  std::abort();
}

void start_watchdog() {
  std::signal(SIGALRM, on_watchdog_tick);
  itimerval period{};
  period.it_interval.tv_sec = watchdog_seconds;
  period.it_value.tv_sec = watchdog_seconds;
  setitimer(ITIMER_REAL, &period, nullptr);
}

void report_violation(const std::string &) {
  if (running == nullptr)
    return;
  std::fprintf(stderr, "cycle checker: broken after %u answers; the tape, as a fuzz input:", running->answers);
  for (const std::uint8_t byte : running->tape)
    std::fprintf(stderr, " %02x", byte);
  std::fprintf(stderr, "\n");
  if (save_path != nullptr) {
    if (std::FILE *out = std::fopen(save_path, "wb")) {
      std::fwrite(running->tape.data(), 1, running->tape.size(), out);
      std::fclose(out);
      std::fprintf(stderr, "cycle checker: written to %s (replay it with quorlin_cycle_replay)\n", save_path);
    }
  }
}

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: quorlin_cycle_checker [--streams N] [--descending] [--bound ANSWERS] [--no-merge] "
               "[--save FILE]\n"
               "  --streams N      1 to 4 streams (default 3)\n"
               "  --descending     list the streams in descending handle order\n"
               "  --bound ANSWERS  longest sequence of platform answers (default 8)\n"
               "  --no-merge       extend every behaviour, also from a wait state already explored\n"
               "  --save FILE      write the tape of a behaviour that breaks a rule to FILE\n");
  std::exit(2);
}

unsigned number(const char *text) {
  char *end = nullptr;
  const unsigned long value = std::strtoul(text, &end, 10);
  if (end == text || *end != '\0' || value > 1000)
    usage();
  return static_cast<unsigned>(value);
}

Options parse(int argc, char **argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    const bool has_value = i + 1 < argc;
    if (word == "--streams" && has_value)
      options.streams = number(argv[++i]);
    else if (word == "--descending")
      options.descending = true;
    else if (word == "--bound" && has_value)
      options.bound = number(argv[++i]);
    else if (word == "--no-merge")
      options.merge = false;
    else if (word == "--save" && has_value)
      options.save = argv[++i];
    else
      usage();
  }
  // The platform's header byte takes at most 4 streams.
  if (options.streams < 1 || options.streams > 4)
    usage();
  return options;
}

}  // namespace

int main(int argc, char **argv) {
  const Options options = parse(argc, argv);
  save_path = options.save;
  on_violation(report_violation);
  start_watchdog();
  const auto start = std::chrono::steady_clock::now();

  const std::uint8_t header = static_cast<std::uint8_t>(options.streams | (options.descending ? 0x80u : 0u));
  std::vector<Behaviour> pending = {{{header}, 0}};
  // Wait states already extended, with the most answers that were left then.
  std::unordered_map<std::string, unsigned> extended;
  unsigned long long behaviours = 0;
  unsigned long long merged = 0;
  unsigned long long at_bound = 0;
  while (!pending.empty()) {
    const Behaviour behaviour = std::move(pending.back());
    pending.pop_back();
    running = &behaviour;
    behaviours_begun = (behaviours_begun + 1) & 0x3fffffff;
    Frontier frontier;
    {
      ScriptedPlatform platform(behaviour.tape.data(), behaviour.tape.size());
      platform.record_frontier();
      run_cycles(platform);
      frontier = platform.frontier();
    }
    running = nullptr;
    ++behaviours;
    if (!frontier.reached)
      continue;
    if (behaviour.answers >= options.bound) {
      ++at_bound;
      continue;
    }
    const unsigned left = options.bound - behaviour.answers;
    if (options.merge && frontier.kind == Decision::wait) {
      const auto [found, inserted] = extended.try_emplace(frontier.state, left);
      if (!inserted) {
        if (found->second >= left) {
          ++merged;
          continue;
        }
        found->second = left;
      }
    }
    // Last pushed runs first: the answers in the platform's order.
    for (auto answer = frontier.answers.rbegin(); answer != frontier.answers.rend(); ++answer) {
      Behaviour next{behaviour.tape, behaviour.answers + 1};
      next.tape.insert(next.tape.end(), answer->begin(), answer->end());
      pending.push_back(std::move(next));
    }
  }

  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("cycle checker: %u stream%s in %s handle order, every sequence of up to %u answers: "
              "%llu behaviours checked, %llu cut at the bound, %llu not extended from a wait state "
              "already explored (%zu wait states), %.1f s\n",
              options.streams, options.streams == 1 ? "" : "s", options.descending ? "descending" : "ascending",
              options.bound, behaviours, at_bound, merged, extended.size(), seconds);
  return 0;
}
