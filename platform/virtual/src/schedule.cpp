// The sensor thread and the streams that wait for a call.
#include "schedule.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <stdexcept>
#include <string>
#include <thread>

#include <pthread.h>

#include "frame_source.h"
#include "readiness.h"

namespace vcam {

namespace {

void serve_schedule(State &s, std::unique_lock<std::mutex> &lock) {
  while (!s.stopping) {
    // While a wait of the caller is interrupted nothing becomes ready; what
    // fell due meanwhile comes when it is over.
    if (s.waits_interrupted) {
      s.wake.wait(lock);
      continue;
    }
    gint64 now = monotonic_ns();
    for (StreamCore *core : s.ticking) {
      if (core->due_ns <= now)
        core->source->on_due(s, *core);
    }
    // A stream with nothing due leaves the schedule until schedule_due() brings it back.
    s.ticking.erase(std::remove_if(s.ticking.begin(), s.ticking.end(),
                                   [](const StreamCore *core) { return core->due_ns == never; }),
                    s.ticking.end());
    gint64 next = never;
    for (const StreamCore *core : s.ticking)
      next = std::min(next, core->due_ns);
    // steady_clock is CLOCK_MONOTONIC, the clock of every due_ns.
    if (next == never) {
      s.wake.wait(lock);
    } else {
      s.wake.wait_until(lock, std::chrono::steady_clock::time_point(std::chrono::nanoseconds(next)));
    }
  }
}

// Nothing the thread does allocates. Should anything still throw, the thread
// cannot go on: the streams it serves, and any that would need it later, hang
// up, so that the caller's run ends as on any hang-up, with its report and
// every buffer given back, where an exception leaving the thread would abort
// the process. The waits hold the lock again when they throw.
void run_sensor() {
  State &s = state();
  std::unique_lock<std::mutex> lock(s.mutex);
  try {
    serve_schedule(s, lock);
  } catch (...) {
    ++s.internal_failures;
    s.sensor_gone = true;
    for (StreamCore *core : s.ticking)
      end_stream(*core, StreamEnd::hang_up);
    s.ticking.clear();
  }
}

}  // namespace

// The thread blocks every signal, so a signal sent to the process always
// reaches one of the caller's threads and interrupts its wait. The caller's
// own mask is restored whether or not the thread could be made.
void ensure_sensor(State &s) {
  if (s.worker != nullptr || s.stopping)
    return;
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  try {
    s.worker = new std::thread(run_sensor);
  } catch (const std::exception &failure) {
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    throw std::runtime_error(std::string("cannot start the sensor thread: ") + failure.what());
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

void schedule_due(State &s, StreamCore &core) {
  if (s.sensor_gone) {
    end_stream(core, StreamEnd::hang_up);
    return;
  }
  if (std::find(s.ticking.begin(), s.ticking.end(), &core) == s.ticking.end())
    s.ticking.push_back(&core);
  ensure_sensor(s);
  s.wake.notify_all();
}

void await_call(State &s, StreamCore &core) {
  if (std::find(s.awaiting_call.begin(), s.awaiting_call.end(), &core) == s.awaiting_call.end())
    s.awaiting_call.push_back(&core);
}

// Joined at exit, so the thread does not outlive the process's own teardown.
void stop_sensor(State &s) {
  std::thread *worker = nullptr;
  {
    std::lock_guard<std::mutex> guard(s.mutex);
    s.stopping = true;
    std::swap(worker, s.worker);
  }
  s.wake.notify_all();
  if (worker == nullptr)
    return;
  worker->join();
  delete worker;
}

}  // namespace vcam
