// Runs the quorlin binary on a virtual camera scenario and collects what it
// printed, how it ended and the camera's accounting report.
#include "quorlin_runner.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "library_variant.h"
#include "process_output.h"
#include "quorlin_process.h"
#include "round_trip.h"
#include "scratch_folder.h"

namespace {

std::string quorlin_path;

// Whether the pipe that fd reads is full: more than half of it is taken and
// pid, its writer, is blocked waiting for room. (Lines do not fill a pipe's
// pages to the last byte.)
bool pipe_full(int fd, pid_t pid) {
  int held = 0;
  const int capacity = fcntl(fd, F_GETPIPE_SZ);
  return capacity > 0 && ioctl(fd, FIONREAD, &held) == 0 && held > capacity / 2 && blocked_in_poll(pid);
}

}  // namespace

void set_quorlin_path(const std::string &path) { quorlin_path = path; }

std::string RunResult::at(const std::string &key) const {
  const auto found = report.find(key);
  return found == report.end() ? std::string() : found->second;
}

RunResult run_quorlin_once(const RunOptions &options) {
  if (quorlin_path.empty())
    throw std::runtime_error("no quorlin binary given (--quorlin PATH)");
  // The run is watched through its output; with none, nothing would end it.
  if (options.process.output != OutputTarget::pipe && options.process.close_error)
    throw std::runtime_error("a run needs standard output or standard error on a pipe");
  ScratchFolder dir;
  const std::string scenario_path = dir.path() + "/scenario";
  const std::string report_path = dir.path() + "/report";
  const bool timed_interrupt = options.interrupt_after.count() >= 0;
  // A timed interrupt counts from quorlin's first library call, which comes
  // right after its handler is installed and is when the camera opens its
  // scenario file; so a timed run always has one.
  // The variant's statements come first; alone, they leave the camera live.
  const std::string scenario =
      library_variant_statements() +
      (timed_interrupt && options.scenario.empty() ? std::string("mode live\n") : options.scenario);
  if (!scenario.empty())
    std::ofstream(scenario_path) << scenario;
  int opened_watch = -1;
  if (timed_interrupt) {
    opened_watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (opened_watch < 0 || inotify_add_watch(opened_watch, scenario_path.c_str(), IN_OPEN) < 0)
      throw std::runtime_error("cannot watch " + scenario_path);
  }

  QuorlinProcess process;
  try {
    process =
        start_quorlin(quorlin_path, scenario.empty() ? std::string() : scenario_path, report_path, options.process);
  } catch (...) {
    if (opened_watch >= 0)
      close(opened_watch);
    throw;
  }
  const pid_t pid = process.pid;

  RunResult result;
  const auto deadline = deadline_in(options.deadline);
  bool interrupted = false;
  bool handler_seen = false;
  std::chrono::steady_clock::time_point interrupt_at;
  bool reader_away = options.reader_away_until_full;
  std::chrono::steady_clock::time_point reader_back;
  pollfd fds[3] = {{process.out, POLLIN, 0}, {process.err, POLLIN, 0}, {opened_watch, POLLIN, 0}};
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      result.timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
    const bool lines_out = options.interrupt_after_lines >= 0 &&
                           std::count(result.out.begin(), result.out.end(), '\n') >= options.interrupt_after_lines;
    if (!interrupted && lines_out && !options.interrupt_when_waiting) {
      kill(pid, SIGINT);
      interrupted = true;
    }
    // Waiting for the wait, or for the pipe to fill, has no event to poll
    // for: look again every 10 ms.
    const bool watching = !interrupted && lines_out && options.interrupt_when_waiting;
    if (watching && blocked_in_poll(pid)) {
      kill(pid, SIGINT);
      interrupted = true;
    }
    if (reader_away && reader_back == std::chrono::steady_clock::time_point() && pipe_full(process.out, pid)) {
      reader_back = now + std::chrono::milliseconds(500);
      if (options.interrupt_when_output_full && !interrupted) {
        kill(pid, SIGINT);
        interrupted = true;
      }
    }
    // A quorlin that has ended, its standard error closed, fills nothing more.
    if (reader_away &&
        (fds[1].fd < 0 || (reader_back != std::chrono::steady_clock::time_point() && now >= reader_back)))
      reader_away = false;
    if (timed_interrupt && handler_seen && !interrupted && std::chrono::steady_clock::now() >= interrupt_at) {
      kill(pid, SIGINT);
      interrupted = true;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    std::chrono::microseconds timeout =
        std::chrono::milliseconds(watching || reader_away ? 10 : std::min<long long>(left, 1000));
    if (timed_interrupt && !interrupted) {
      const auto until_interrupt =
          std::chrono::ceil<std::chrono::microseconds>(interrupt_at - std::chrono::steady_clock::now());
      if (handler_seen)
        timeout = std::min(timeout, std::max(until_interrupt, std::chrono::microseconds(0)));
    }
    const timespec wait{static_cast<time_t>(timeout.count() / 1'000'000),
                        static_cast<long>(timeout.count() % 1'000'000) * 1000};
    const int out_fd = fds[0].fd;
    if (reader_away)
      fds[0].fd = -1;
    const int polled = ppoll(fds, 3, &wait, nullptr);
    fds[0].fd = out_fd;
    if (reader_away)
      fds[0].revents = 0;
    if (polled < 0 && errno != EINTR)
      break;
    if (fds[2].fd >= 0 && fds[2].revents != 0) {
      handler_seen = true;
      interrupt_at = std::chrono::steady_clock::now() + options.interrupt_after;
      close(fds[2].fd);
      fds[2].fd = -1;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0)
        continue;
      char chunk[4096];
      const ssize_t got = read(fds[i].fd, chunk, sizeof chunk);
      if (got <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        continue;
      }
      (i == 0 ? result.out : result.err).append(chunk, static_cast<std::size_t>(got));
    }
  }
  for (auto &fd : fds) {
    if (fd.fd >= 0)
      close(fd.fd);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  result.exited = WIFEXITED(status);
  if (result.exited)
    result.exit_status = WEXITSTATUS(status);
  else if (WIFSIGNALED(status))
    result.signal = WTERMSIG(status);
  result.report = read_accounting_report(report_path);
  return result;
}

RunResult run_quorlin(const RunOptions &options) {
  const char *recorder = std::getenv("QUORLIN_TEST_RECORDER");
  if (recorder == nullptr || *recorder == '\0')
    return run_quorlin_once(options);
  return run_round_trip(options, recorder);
}
