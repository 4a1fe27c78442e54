// How frames become ready on a stream: live capture by the sensor thread, scripted frames, flood.
#include "frames.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <stdexcept>
#include <string>
#include <thread>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

namespace vcam {

namespace {

guint64 period_ns(const State &s) { return 1'000'000'000u / s.scenario.rate; }

// Live: the capture instant of frame n reaches a stream after its delivery
// delay. A thread that woke late makes every instant it slept through, as a
// sensor keeps capturing whether or not anyone is there to take the frames.
void capture(State &s, StreamCore &core) {
  guint64 period = period_ns(s);
  while (core.due_ns <= monotonic_ns()) {
    guint64 n = core.live.next_frame++;
    ++core.stats->captured;
    Slot *slot = free_slot(core);
    if (slot == nullptr) {
      ++core.stats->dropped;
    } else {
      slot->state = SlotState::ready;
      slot->timestamp = live_timestamp(s, n);
      slot->ready_ns = monotonic_ns();
      core.pool.ready.push_back(slot);
    }
    core.due_ns =
        static_cast<gint64>(static_cast<guint64>(s.base_ns) + core.live.next_frame * period) + core.live.delay_ns;
  }
  sync_token(core);
}

void end_stream(StreamCore &core, StreamEnd end);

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
      if (core->due_ns > now)
        continue;
      if (core->mode == Mode::live) {
        capture(s, *core);
      } else {
        core->due_ns = never;
        deliver_scripted(s, *core);
      }
    }
    // A stream with nothing due leaves the schedule until schedule() brings it back.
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

bool needs_sensor(const StreamCore &core) {
  if (core.mode == Mode::live)
    return true;
  if (core.mode == Mode::flood)
    return false;
  return std::any_of(core.scripted.script.frames.begin(), core.scripted.script.frames.end(),
                     [](const ScriptedFrame &frame) { return frame.delay_ns != 0; });
}

namespace {

void schedule(State &s, StreamCore &core) {
  if (s.sensor_gone) {
    end_stream(core, StreamEnd::hang_up);
    return;
  }
  if (std::find(s.ticking.begin(), s.ticking.end(), &core) == s.ticking.end())
    s.ticking.push_back(&core);
  ensure_sensor(s);
  s.wake.notify_all();
}

// A stream that ends hangs up, or has its descriptor report an error.
void end_stream(StreamCore &core, StreamEnd end) {
  Readiness &readiness = core.readiness;
  readiness.hung_up = true;
  readiness.in_error = end == StreamEnd::error;
  sync_token(core);
  if (readiness.counter || readiness.in_error) {
    // A counter cannot hang up, and the read end of a pipe cannot report an
    // error. In their place, under the same number, goes the read end of a
    // pipe whose writer is gone, which polls POLLHUP only, or the write end
    // of one whose reader is gone, which polls POLLERR only (POLLOUT is not
    // waited for).
    int ended[2];
    if (pipe2(ended, O_CLOEXEC | O_NONBLOCK) == 0) {
      const int kept = readiness.in_error ? ended[1] : ended[0];
      close(readiness.in_error ? ended[0] : ended[1]);
      dup3(kept, readiness.read_fd, O_CLOEXEC);
      close(kept);
    }
  }
  if (readiness.write_fd >= 0)
    close(readiness.write_fd);
  readiness.write_fd = -1;
}

void await_any_call(State &s, StreamCore &core) {
  if (std::find(s.awaiting_call.begin(), s.awaiting_call.end(), &core) == s.awaiting_call.end())
    s.awaiting_call.push_back(&core);
}

// A step of a scripted stream tied to a call of the process waits for it.
void await_call(State &s, StreamCore &core, guint64 call) {
  core.scripted.due_call = call;
  await_any_call(s, core);
}

// The counter holds the number of buffers that can be taken. Lowering it
// takes two system calls (a read empties it); raising it, one.
void sync_counter(StreamCore &core, guint64 want) {
  if (want == core.readiness.posted)
    return;
  guint64 value = 0;
  if (want < core.readiness.posted) {
    if (read(core.readiness.read_fd, &value, sizeof value) != sizeof value)
      return;
    core.readiness.posted = 0;
  }
  value = want - core.readiness.posted;
  if (value != 0 && write(core.readiness.read_fd, &value, sizeof value) == sizeof value)
    core.readiness.posted = want;
}

}  // namespace

// Frame n's timestamp: the nanosecond of its capture instant, or the unit and
// base a `library timestamps` statement chose, counted from frame 0.
guint64 live_timestamp(const State &s, guint64 n) {
  const LibraryChoices &choices = s.scenario.library;
  if (!choices.timestamps_given)
    return static_cast<guint64>(s.base_ns) + n * period_ns(s);
  return choices.base + n * (choices.unit_per_second / s.scenario.rate);
}

Slot *free_slot(StreamCore &core) {
  for (guint32 i = 0; i < core.pool.size; ++i) {
    if (core.pool.slots[i].state == SlotState::free)
      return &core.pool.slots[i];
  }
  return nullptr;
}

// Keeps the pipe's single byte (or the counter) in step with "a buffer can be
// taken", so the descriptor polls readable exactly then. In the steady state
// of a flood on a pipe this changes nothing and costs no system call.
void sync_token(StreamCore &core) {
  guint64 takeable = 0;
  if (!core.readiness.hung_up) {
    if (core.mode == Mode::flood) {
      takeable = core.started && !core.detached ? core.pool.size - core.pool.held : 0;
    } else {
      takeable = core.pool.ready.size() + (core.failure.ready ? 1 : 0);
    }
  }
  if (core.readiness.counter) {
    sync_counter(core, takeable);
    return;
  }
  bool want = takeable != 0;
  if (want == core.readiness.token)
    return;
  char byte = 1;
  ssize_t done = want ? write(core.readiness.write_fd, &byte, 1) : read(core.readiness.read_fd, &byte, 1);
  if (done == 1)
    core.readiness.token = want;
}

void start_frames(State &s, StreamCore &core) {
  switch (core.mode) {
  case Mode::live: {
    guint64 period = period_ns(s);
    gint64 now = monotonic_ns();
    core.live.next_frame = now <= s.base_ns ? 0 : (static_cast<guint64>(now - s.base_ns) + period - 1) / period;
    core.due_ns =
        static_cast<gint64>(static_cast<guint64>(s.base_ns) + core.live.next_frame * period) + core.live.delay_ns;
    schedule(s, core);
    break;
  }
  case Mode::scripted:
    next_scripted(s, core);
    break;
  case Mode::flood:
    sync_token(core);
    break;
  }
  arm_fetch_readiness(s, core);
}

// Called at start and after each fetch of a scripted frame: the next frame
// becomes ready now, or after its delay; after the last, the stream idles or hangs up.
void next_scripted(State &s, StreamCore &core) {
  const StreamScript &script = core.scripted.script;
  if (core.scripted.next >= script.frames.size()) {
    if (script.end == StreamEnd::idle)
      return;
    if (script.end_call > s.all_calls) {
      await_call(s, core, script.end_call);
      return;
    }
    end_stream(core, script.end);
    return;
  }
  const guint64 ready_call = script.frames[core.scripted.next].ready_call;
  if (ready_call > s.all_calls) {
    await_call(s, core, ready_call);
    return;
  }
  guint64 delay = script.frames[core.scripted.next].delay_ns;
  if (delay == 0) {
    deliver_scripted(s, core);
    return;
  }
  core.due_ns = monotonic_ns() + static_cast<gint64>(delay);
  schedule(s, core);
}

// A scripted frame that finds no free buffer waits for the next give-back
// instead of being dropped, so scripted runs stay reproducible.
void deliver_scripted(State &, StreamCore &core) {
  if (core.detached || core.scripted.next >= core.scripted.script.frames.size())
    return;
  Slot *slot = free_slot(core);
  if (slot == nullptr) {
    core.scripted.waiting_for_buffer = true;
    return;
  }
  core.pool.ready.push_back(slot);
  core.scripted.waiting_for_buffer = false;
  ++core.stats->captured;
  slot->state = SlotState::ready;
  slot->timestamp = core.scripted.script.frames[core.scripted.next].timestamp;
  sync_token(core);
}

// The steps tied to a call of the process that it has now made.
void run_called_steps(State &s) {
  for (std::size_t i = 0; i < s.awaiting_call.size();) {
    StreamCore &core = *s.awaiting_call[i];
    if (core.failure.due_call != 0 && core.failure.due_call <= s.all_calls) {
      core.failure.due_call = 0;
      core.failure.ready = true;
      sync_token(core);
    }
    if (core.scripted.due_call != 0 && core.scripted.due_call <= s.all_calls) {
      if (core.scripted.next < core.scripted.script.frames.size())
        deliver_scripted(s, core);
      else
        end_stream(core, core.scripted.script.end);
      core.scripted.due_call = 0;
    }
    if (core.scripted.due_call == 0 && core.failure.due_call == 0)
      s.awaiting_call.erase(s.awaiting_call.begin() + static_cast<std::ptrdiff_t>(i));
    else
      ++i;
  }
}

void arm_fetch_readiness(State &s, StreamCore &core) {
  core.failure = FailureReadiness();
  if (core.started && !core.detached && !core.readiness.hung_up && core.generation == s.generation) {
    const auto rule = s.scenario.stream_failures.find(
        StreamCall(core.index, Op::get_buffer, core.calls_here[static_cast<std::size_t>(Op::get_buffer)] + 1));
    const guint64 ready_call = rule == s.scenario.stream_failures.end() ? 0 : rule->second.ready_call;
    if (ready_call != 0 && ready_call <= s.all_calls) {
      core.failure.ready = true;
    } else if (ready_call != 0) {
      core.failure.due_call = ready_call;
      await_any_call(s, core);
    }
  }
  sync_token(core);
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

void detach_stream(State &s, StreamCore &core) {
  core.detached = true;
  core.due_ns = never;
  core.scripted.waiting_for_buffer = false;
  core.scripted.due_call = 0;
  core.failure = FailureReadiness();
  s.ticking.erase(std::remove(s.ticking.begin(), s.ticking.end(), &core), s.ticking.end());
  s.awaiting_call.erase(std::remove(s.awaiting_call.begin(), s.awaiting_call.end(), &core), s.awaiting_call.end());
  sync_token(core);
}

}  // namespace vcam
