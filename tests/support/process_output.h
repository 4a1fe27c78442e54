// What a process started by start_quorlin writes, read within a deadline,
// and how it ended.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "quorlin_process.h"

struct ProcessOutput {
  std::string out;
  std::string err;
};

struct EndedProcess {
  ProcessOutput output;
  bool exited = false;
  int exit_status = -1;    // valid when exited
  int signal = 0;          // the signal that ended it, when not exited
  bool timed_out = false;  // the deadline passed first, and it was killed

  // As a shell gives it: the exit status, or 128 plus the signal's number.
  int status() const { return exited ? exit_status : 128 + signal; }
};

// The time this long from now, stretched by QUORLIN_DEADLINE_SCALE when set,
// for slow emulators.
std::chrono::steady_clock::time_point deadline_in(std::chrono::seconds seconds);

// Reads the process's pipes into output until done(output) holds, both
// pipes have ended or the deadline has passed; returns done(output). A pipe
// that ends is closed, and its descriptor in process set to -1.
bool read_output_until(QuorlinProcess &process, ProcessOutput &output,
                       const std::function<bool(const ProcessOutput &)> &done,
                       std::chrono::steady_clock::time_point deadline);

// Waits until the process has stopped (by SIGSTOP, SIGTSTP and the like)
// or ended, or the deadline has passed; returns whether it stopped. Its
// end, if it ended, is left for wait_for_end.
bool wait_for_stop(const QuorlinProcess &process, std::chrono::steady_clock::time_point deadline);

// Whether the process's main thread is blocked in a wait of the poll kind
// (poll, ppoll, select, epoll_wait), as the kernel names its wait channel.
bool blocked_in_poll(pid_t pid);

// Waits until blocked_in_poll(pid) holds or the deadline has passed, and
// returns it. A wait has no event to poll for: it looks every 5 ms.
bool wait_until_blocked_in_poll(pid_t pid, std::chrono::steady_clock::time_point deadline);

// Reads the rest of both pipes to their end, then waits for the process;
// at the deadline it is killed. Its pipes are closed.
EndedProcess wait_for_end(QuorlinProcess &process, ProcessOutput output,
                          std::chrono::steady_clock::time_point deadline);
