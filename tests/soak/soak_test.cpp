// Soak: a million synchronised sets through the quorlin binary on the flood
// camera; nothing may be held at the end and the resident memory may not grow.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "accounting_report.h"
#include "quorlin_process.h"
#include "synchronized_line.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  std::string quorlin;
  long long sets = 1'000'000;
  long long baseline_sets = 1000;  // resident memory is compared with its size after these
  long long margin_kb = 1024;      // a leak of one small block per set would be ~32 MB
  bool compare_memory = true;
  double deadline_s = 300;
};

// The quorlin under test, so that a failing soak does not leave it running.
pid_t running = -1;

[[noreturn]] void fail(const std::string &what) {
  if (running > 0)
    kill(running, SIGKILL);
  std::fprintf(stderr, "soak: %s\n", what.c_str());
  std::exit(1);
}

Options parse_options(int argc, char **argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc)
        fail(word + " needs a value");
      return argv[++i];
    };
    if (word == "--quorlin")
      options.quorlin = value();
    else if (word == "--sets")
      options.sets = std::stoll(value());
    else if (word == "--margin-kb")
      options.margin_kb = std::stoll(value());
    else if (word == "--no-memory-comparison")
      options.compare_memory = false;
    else if (word == "--deadline")
      options.deadline_s = std::stod(value());
    else
      fail("unknown argument " + word);
  }
  if (options.quorlin.empty())
    fail("no binary given (--quorlin PATH)");
  if (options.sets < options.baseline_sets)
    fail("--sets must be at least " + std::to_string(options.baseline_sets));
  // Slow emulators stretch every deadline, as in the end-to-end tests.
  if (const char *scale = std::getenv("QUORLIN_DEADLINE_SCALE")) {
    const double parsed = std::strtod(scale, nullptr);
    if (parsed > 0)
      options.deadline_s *= parsed;
  }
  return options;
}

// The process's resident set in kB, as the kernel reports it.
long long resident_kb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0)
      return std::stoll(line.substr(6));
  }
  fail("no VmRSS for process " + std::to_string(pid));
}

// Checks each line as it arrives: one timestamp three times, each followed
// by a space, and every set newer than the one before.
class LineChecker {
public:
  void feed(const char *data, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
      if (data[i] != '\n') {
        line_.push_back(data[i]);
        continue;
      }
      check(line_);
      line_.clear();
      ++lines_;
    }
  }

  long long lines() const { return lines_; }
  bool partial() const { return !line_.empty(); }

private:
  void check(const std::string &line) {
    const std::string where = "line " + std::to_string(lines_ + 1) + " \"" + line + "\"";
    unsigned long long stamp = 0;
    if (!parse_synchronized_line(line, stamp))
      fail(where + " is not one timestamp three times, each followed by a space");
    if (lines_ > 0 && stamp <= previous_)
      fail(where + " is not newer than the set before it");
    previous_ = stamp;
  }

  std::string line_;
  long long lines_ = 0;
  unsigned long long previous_ = 0;
};

}  // namespace

int main(int argc, char **argv) {
  const Options options = parse_options(argc, argv);

  char pattern[] = "/tmp/quorlin-soak-XXXXXX";
  if (mkdtemp(pattern) == nullptr)
    fail("mkdtemp failed");
  const std::string dir = pattern;
  const std::string scenario = dir + "/scenario";
  const std::string report_path = dir + "/report";
  // Every stream always has its next frame ready, so each cycle is one wait,
  // one fetch per stream and one line: the cycle at full speed.
  std::ofstream(scenario) << "mode flood\nflood 1000 1000\n";

  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.deadline_s));
  QuorlinProcess child;
  try {
    child = start_quorlin(options.quorlin, scenario, report_path, ProcessSetup{});
  } catch (const std::exception &failure) {
    fail(failure.what());
  }
  running = child.pid;

  LineChecker lines;
  std::string err;
  long long baseline_kb = -1;
  long long final_kb = -1;
  bool interrupted = false;
  pollfd fds[2] = {{child.out, POLLIN, 0}, {child.err, POLLIN, 0}};
  std::vector<char> chunk(1 << 16);
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      fail("no end within " + std::to_string(options.deadline_s) + " s, after " + std::to_string(lines.lines()) +
           " sets");
    }
    if (poll(fds, 2, static_cast<int>(left)) < 0 && errno != EINTR)
      fail("poll failed");
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0)
        continue;
      const ssize_t got = read(fds[i].fd, chunk.data(), chunk.size());
      if (got <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
      } else if (i == 0) {
        lines.feed(chunk.data(), static_cast<std::size_t>(got));
      } else {
        err.append(chunk.data(), static_cast<std::size_t>(got));
      }
    }
    if (baseline_kb < 0 && lines.lines() >= options.baseline_sets)
      baseline_kb = resident_kb(child.pid);
    if (!interrupted && lines.lines() >= options.sets) {
      final_kb = resident_kb(child.pid);
      kill(child.pid, SIGINT);
      interrupted = true;
    }
  }
  int status = 0;
  waitpid(child.pid, &status, 0);
  running = -1;
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const AccountingReport report = read_accounting_report(report_path);
  std::remove(scenario.c_str());
  std::remove(report_path.c_str());
  rmdir(dir.c_str());

  std::printf("soak: %lld sets in %.1f s (%.0f sets/s)\n", lines.lines(), seconds,
              static_cast<double>(lines.lines()) / seconds);
  std::printf("soak: VmRSS %lld kB after %lld sets, %lld kB after %lld sets (%+lld kB)\n", baseline_kb,
              options.baseline_sets, final_kb, options.sets, final_kb - baseline_kb);
  std::fflush(stdout);

  if (!interrupted)
    fail("quorlin ended after " + std::to_string(lines.lines()) + " sets: " + err);
  // The wait never blocks on the flood camera, so SIGINT always lands between
  // waits and the run stops cleanly.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !err.empty())
    fail("quorlin did not stop cleanly (wait status " + std::to_string(status) + "): " + err);
  if (lines.partial())
    fail("the last line is unfinished");

  if (report.empty())
    fail("no accounting report");
  auto value = [&report](const std::string &key) {
    const auto found = report.find(key);
    if (found == report.end())
      fail("the accounting report has no " + key);
    return found->second;
  };
  for (const char *key : {"buffers.outstanding", "streams.alive", "channels.alive", "maps.alive", "misuse.count"}) {
    if (value(key) != "0")
      fail(std::string("accounting: ") + key + "=" + value(key));
  }
  for (int k = 0; k < 3; ++k) {
    const std::string stream = "stream." + std::to_string(k) + ".";
    if (value(stream + "max_held") != "1")
      fail("accounting: " + stream + "max_held=" + value(stream + "max_held"));
    if (value(stream + "fetched") != value(stream + "given_back"))
      fail("accounting: " + stream + "fetched=" + value(stream + "fetched") +
           " but given_back=" + value(stream + "given_back"));
    if (std::stoll(value(stream + "fetched")) < lines.lines())
      fail("accounting: " + stream + "fetched=" + value(stream + "fetched") + " for " + std::to_string(lines.lines()) +
           " sets");
  }

  if (options.compare_memory && final_kb - baseline_kb > options.margin_kb)
    fail("resident memory grew by " + std::to_string(final_kb - baseline_kb) + " kB, more than " +
         std::to_string(options.margin_kb) + " kB");
  if (!options.compare_memory)
    std::printf("soak: resident memory not compared (sanitizer runtime)\n");
  return 0;
}
