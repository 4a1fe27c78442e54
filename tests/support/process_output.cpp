// What a started process writes, read within a deadline, and how it ended.
#include "process_output.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include <poll.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

// Reads what a started process writes on its two pipes and reaps it, measuring the waits against
// an absolute deadline that callers pass along. deadline_in makes that deadline: 10 seconds at a
// scale of 2.5 ends 25 seconds from now. read_output_until appends to the output it is given, so a
// caller can read up to some condition and later hand the same output to wait_for_end, which reads
// the rest and collects the exit status. wait_for_stop and the two poll checks just observe the
// process, so they belong before wait_for_end.
std::chrono::steady_clock::time_point deadline_in(std::chrono::seconds seconds) {
  double scale = 1.0;
  if (const char *text = std::getenv("QUORLIN_DEADLINE_SCALE")) {
    const double parsed = std::strtod(text, nullptr);
    // strtod gives 0 for text that is no number, so such a value leaves the scale at 1, as zero or
    // a negative one does.
    if (parsed > 0)
      scale = parsed;
  }
  return std::chrono::steady_clock::now() +
         std::chrono::duration_cast<std::chrono::steady_clock::duration>(
             std::chrono::duration<double>(static_cast<double>(seconds.count()) * scale));
}

bool read_output_until(QuorlinProcess &process, ProcessOutput &output,
                       const std::function<bool(const ProcessOutput &)> &done,
                       std::chrono::steady_clock::time_point deadline) {
  while (!done(output) && (process.out >= 0 || process.err >= 0)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      break;
    pollfd fds[2] = {{process.out, POLLIN, 0}, {process.err, POLLIN, 0}};
    // The cap keeps the wait within an int; a longer one goes round the loop again with the time
    // left worked out afresh.
    const int ready = poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (ready < 0 && errno != EINTR)
      break;
    for (int i = 0; i < 2 && ready > 0; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0)
        continue;
      char chunk[4096];
      const ssize_t got = read(fds[i].fd, chunk, sizeof chunk);
      if (got < 0 && errno == EINTR)
        continue;
      // A hang-up sets revents too, so a pipe whose writers are gone gets here with 0 bytes; a
      // read error ends the pipe the same way.
      if (got <= 0) {
        close(fds[i].fd);
        (i == 0 ? process.out : process.err) = -1;
        continue;
      }
      (i == 0 ? output.out : output.err).append(chunk, static_cast<std::size_t>(got));
    }
  }
  return done(output);
}

bool blocked_in_poll(pid_t pid) {
  // A process that is gone has no such file, so wchan stays empty and the answer is false.
  std::ifstream in("/proc/" + std::to_string(pid) + "/wchan");
  std::string wchan;
  in >> wchan;
  return wchan.find("poll") != std::string::npos;
}

bool wait_until_blocked_in_poll(pid_t pid, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    if (blocked_in_poll(pid))
      return true;
    if (std::chrono::steady_clock::now() >= deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool wait_for_stop(const QuorlinProcess &process, std::chrono::steady_clock::time_point deadline) {
  // SIGCHLD, held and read from a descriptor, is the event of the stop.
  sigset_t child_events;
  sigemptyset(&child_events);
  sigaddset(&child_events, SIGCHLD);
  sigset_t before;
  // Blocked before the first waitid: a SIGCHLD that comes between that check and the poll stays
  // pending and wakes the poll.
  pthread_sigmask(SIG_BLOCK, &child_events, &before);
  const int events = signalfd(-1, &child_events, SFD_CLOEXEC | SFD_NONBLOCK);
  bool stopped = false;
  for (;;) {
    siginfo_t info{};
    // WNOWAIT leaves the exit status for the waitpid in wait_for_end. With nothing to report,
    // WNOHANG returns 0 and si_pid stays 0.
    if (waitid(P_PID, static_cast<id_t>(process.pid), &info, WSTOPPED | WEXITED | WNOHANG | WNOWAIT) != 0)
      break;
    if (info.si_pid == process.pid) {
      stopped = info.si_code == CLD_STOPPED;
      break;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (events < 0 || left.count() <= 0)
      break;
    pollfd event{events, POLLIN, 0};
    if (poll(&event, 1, static_cast<int>(std::min<long long>(left.count(), 1000))) > 0) {
      signalfd_siginfo taken{};
      while (read(events, &taken, sizeof taken) == static_cast<ssize_t>(sizeof taken)) {
      }
    }
  }
  if (events >= 0)
    close(events);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return stopped;
}

EndedProcess wait_for_end(QuorlinProcess &process, ProcessOutput output,
                          std::chrono::steady_clock::time_point deadline) {
  EndedProcess ended;
  read_output_until(process, output, [](const ProcessOutput &) { return false; }, deadline);
  ended.timed_out = process.out >= 0 || process.err >= 0;
  for (int *fd : {&process.out, &process.err}) {
    if (*fd >= 0)
      close(*fd);
    *fd = -1;
  }
  // Sent before waitpid, which has no deadline of its own and would otherwise wait for a process
  // still running.
  if (ended.timed_out)
    kill(process.pid, SIGKILL);
  int status = 0;
  while (waitpid(process.pid, &status, 0) < 0 && errno == EINTR) {
  }
  ended.output = std::move(output);
  ended.exited = WIFEXITED(status);
  if (ended.exited)
    ended.exit_status = WEXITSTATUS(status);
  else if (WIFSIGNALED(status))
    ended.signal = WTERMSIG(status);
  return ended;
}
