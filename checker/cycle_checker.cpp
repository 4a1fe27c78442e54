// The bounded exhaustive check of the synchronisation cycle: runs the real
// cycle (quorlin_core) on the scripted platform against every sequence of
// platform answers up to a length bound, one answer per class that the cycle
// can tell apart, and the platform checks its rules at every call.
//
// The search keeps no platform of its own: each behaviour is a tape of
// answers, replayed from the start; the first call that reads past the tape's
// end says which answers it could take, and each extends the tape by one.
//
// With --complete it keys states by rank instead (Keying::ranks), of which
// there are finitely many, and searches without a bound until no new state
// appears: then every sequence of answers of any length has been covered.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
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
  unsigned order = 0;  // of the handles in the list, lexicographic from ascending
  unsigned bound = 8;
  bool bound_given = false;
  bool merge = true;
  bool complete = false;
  // The complete search's answers before errno and ENOMEM and EFAULT joined them.
  bool old_answers = false;
  unsigned time_limit = 0;  // seconds; 0 for none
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
               "usage: quorlin_cycle_checker [--streams N] [--descending | --order P] [--complete [--old-answers] "
               "[--time-limit S]] "
               "[--bound ANSWERS] "
               "[--no-merge] [--save FILE]\n"
               "  --streams N      1 to 4 streams (default 3)\n"
               "  --descending     list the streams in descending handle order\n"
               "  --order P        list them in the P-th order of their handles, lexicographic\n"
               "                   from ascending (0) to descending (N! - 1)\n"
               "  --complete       key states by rank and search, without a bound unless one is\n"
               "                   given, until no new state appears\n"
               "  --old-answers    with --complete: without the answers that set errno, and\n"
               "                   without ENOMEM and EFAULT from a wait\n"
               "  --time-limit S   with --complete and no bound: after S seconds, say how far the\n"
               "                   search got and exit with status 77 (skipped)\n"
               "  --bound ANSWERS  longest sequence of platform answers (default 8)\n"
               "  --no-merge       extend every behaviour, also from a state already explored\n"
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
    else if (word == "--complete")
      options.complete = true;
    else if (word == "--old-answers")
      options.old_answers = true;
    else if (word == "--order" && has_value)
      options.order = number(argv[++i]);
    else if (word == "--time-limit" && has_value)
      options.time_limit = number(argv[++i]);
    else if (word == "--bound" && has_value) {
      options.bound = number(argv[++i]);
      options.bound_given = true;
    } else if (word == "--no-merge")
      options.merge = false;
    else if (word == "--save" && has_value)
      options.save = argv[++i];
    else
      usage();
  }
  // The platform's header byte takes at most 4 streams.
  if (options.streams < 1 || options.streams > 4)
    usage();
  unsigned orders = 1;
  for (unsigned n = 2; n <= options.streams; ++n)
    orders *= n;
  if (options.order >= orders || (options.descending && options.order != 0))
    usage();
  if (options.old_answers && !options.complete)
    usage();
  // Without merging, only a bound ends the search.
  if (options.complete && !options.bound_given && !options.merge)
    usage();
  if (options.complete && !options.bound_given)
    options.bound = std::numeric_limits<unsigned>::max();
  return options;
}

}  // namespace

int main(int argc, char **argv) {
  const Options options = parse(argc, argv);
  save_path = options.save;
  on_violation(report_violation);
  start_watchdog();
  const auto start = std::chrono::steady_clock::now();
  SearchMode mode;
  mode.keying = options.complete ? Keying::ranks : Keying::values;
  mode.errno_answers = options.complete && !options.old_answers;
  // Without a bound the search goes breadth first: the tapes replayed stay as
  // short as the shortest way to each state, and so does a failing one.
  const bool breadth_first = options.complete && !options.bound_given;
  // The list's handles by rank, as the platform orders them.
  std::vector<unsigned> ranks(options.streams);
  for (unsigned i = 0; i < options.streams; ++i)
    ranks[i] = i;
  for (unsigned n = 0; n < options.order; ++n)
    std::next_permutation(ranks.begin(), ranks.end());
  std::string order_name = options.descending ? "descending" : options.order == 0 ? "ascending" : "handles";
  if (!options.descending && options.order != 0) {
    for (const unsigned rank : ranks)
      order_name += " " + std::to_string(rank);
  }
  const char *order = order_name.c_str();

  const std::uint8_t header =
      static_cast<std::uint8_t>(stream_order_byte(options.streams, options.order) | (options.descending ? 0x80u : 0u));
  std::deque<Behaviour> pending = {{{header}, 0}};
  // States already extended, with the most answers that were left then.
  std::unordered_map<std::string, unsigned> extended;
  unsigned long long behaviours = 0;
  unsigned long long merged = 0;
  unsigned long long at_bound = 0;
  // The edges of the graph of states: the answers from one state to the
  // next, or to the end of the run.
  unsigned long long transitions = 0;
  unsigned longest = 0;
  double next_progress = 30;
  while (!pending.empty()) {
    Behaviour behaviour;
    if (breadth_first) {
      behaviour = std::move(pending.front());
      pending.pop_front();
    } else {
      behaviour = std::move(pending.back());
      pending.pop_back();
    }
    running = &behaviour;
    behaviours_begun = (behaviours_begun + 1) & 0x3fffffff;
    Frontier frontier;
    {
      ScriptedPlatform platform(behaviour.tape.data(), behaviour.tape.size());
      platform.record_frontier(mode);
      run_cycles(platform);
      frontier = platform.take_frontier();
    }
    running = nullptr;
    ++behaviours;
    if (breadth_first && behaviours % 65536 == 0) {
      const double now = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (options.time_limit != 0 && now >= options.time_limit) {
        // Breadth first, every state within the answers reached so far has been found.
        std::printf(
            "complete: %u streams (%s): not closed within %u s: %zu states, %llu transitions found, "
            "every sequence of up to %u answers by rank covered, %zu behaviours pending, every rule "
            "held so far\n",
            options.streams, order, options.time_limit, extended.size(), transitions,
            behaviour.answers == 0 ? 0 : behaviour.answers - 1, pending.size());
        return 77;
      }
      if (now >= next_progress) {
        std::fprintf(stderr, "  after %.0f s: %zu states, %llu transitions, %zu behaviours pending at %u answers\n",
                     now, extended.size(), transitions, pending.size(), behaviour.answers);
        next_progress = now + 30;
      }
    }
    longest = std::max(longest, behaviour.answers);
    if (!frontier.reached) {
      ++transitions;
      continue;
    }
    if (!frontier.state.empty() && behaviour.answers > 0)
      ++transitions;
    if (behaviour.answers >= options.bound) {
      ++at_bound;
      continue;
    }
    const unsigned left = options.bound - behaviour.answers;
    if (options.merge && !frontier.state.empty()) {
      const auto [found, inserted] = extended.try_emplace(std::move(frontier.state), left);
      if (!inserted) {
        if (found->second >= left) {
          ++merged;
          continue;
        }
        found->second = left;
      }
    }
    // Depth first, the last pushed runs first: the answers in the platform's order.
    const std::size_t count = frontier.answer_count();
    for (std::size_t i = 0; i < count; ++i) {
      const auto &answer = frontier.answer(breadth_first ? i : count - 1 - i);
      Behaviour next{{}, behaviour.answers + 1};
      next.tape.reserve(behaviour.tape.size() + answer.size());
      next.tape.insert(next.tape.end(), behaviour.tape.begin(), behaviour.tape.end());
      next.tape.insert(next.tape.end(), answer.begin(), answer.end());
      pending.push_back(std::move(next));
    }
  }

  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (breadth_first) {
    std::printf("complete: %u streams (%s): %zu states, %llu transitions, every rule held\n", options.streams, order,
                extended.size(), transitions);
    std::printf(
        "cycle checker: the complete search of %u stream%s (%s) closed after %llu behaviours, "
        "the longest %u answers, %.1f s\n",
        options.streams, options.streams == 1 ? "" : "s", order, behaviours, longest, seconds);
    return 0;
  }
  std::printf(
      "cycle checker: %u stream%s in %s handle order, %severy sequence of up to %u answers: "
      "%llu behaviours checked, %llu cut at the bound, %llu not extended from a %s "
      "already explored (%zu %s), %.1f s\n",
      options.streams, options.streams == 1 ? "" : "s", order, options.complete ? "answers by rank, " : "",
      options.bound, behaviours, at_bound, merged, options.complete ? "state" : "wait state", extended.size(),
      options.complete ? "states" : "wait states", seconds);
  return 0;
}
