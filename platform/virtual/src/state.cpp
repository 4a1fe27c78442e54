// The virtual camera's shared state, the per-call bookkeeping and the accounting report.
#include "state.h"

#include "frames.h"
#include "schedule.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>

#include <fcntl.h>
#include <unistd.h>

#include "wait_interrupt.h"

namespace vcam {

namespace {

// Standard error, in pieces and without stdio, which may allocate.
void say(std::initializer_list<const char *> parts) {
  for (const char *part : parts) {
    for (std::size_t left = std::strlen(part); left > 0;) {
      const ssize_t written = write(STDERR_FILENO, part, left);
      if (written < 0 && errno == EINTR)
        continue;
      if (written <= 0)
        return;
      part += written;
      left -= static_cast<std::size_t>(written);
    }
  }
}

// Memory may be gone as the process ends: the report goes from the state to
// the file through a buffer on the stack, and a report that cannot be
// written is said, with the reason.
void write_report(const char *path) {
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    say({"virtual camera: cannot write report ", path, ": ", std::strerror(errno), "\n"});
    return;
  }
  FileSink file(fd);
  {
    State &s = state();
    std::lock_guard<std::mutex> guard(s.mutex);
    s.report(file);
  }
  int error = file.finish();
  if (close(fd) != 0 && error == 0 && errno != EINTR)
    error = errno;
  if (error != 0)
    say({"virtual camera: cannot write report ", path, ": ", std::strerror(error), "\n"});
}

// Runs from exit, where an exception would end the process: a report that
// cannot be made is said on standard error instead.
void on_exit_of_process() {
  try {
    stop_sensor(state());
    stop_interrupter();
    const char *path = std::getenv("ZYL_VCAM_REPORT");
    if (path != nullptr && *path != '\0')
      write_report(path);
  } catch (const std::exception &failure) {
    std::fprintf(stderr, "virtual camera: cannot write the report: %s\n", failure.what());
  }
}

__attribute__((constructor)) void on_load() {
  state();
  std::atexit(on_exit_of_process);
}

}  // namespace

gint64 monotonic_ns() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<gint64>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

GQuark error_quark() { return g_quark_from_static_string("zyl-error-quark"); }

std::string format(const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::unique_ptr<gchar, decltype(&g_free)> text(g_strdup_vprintf(fmt, args), g_free);
  va_end(args);
  return std::string(text.get());
}

// Never destroyed: the sensor thread may still run while the process exits.
State &state() {
  static State *s = new State();
  return *s;
}

State::State() : base_ns(monotonic_ns()) {}

// Marked loaded only once the outcome is in force: should load_scenario
// throw before it began, this call fails and the next one tries again.
void State::ensure_loaded() {
  if (loaded)
    return;
  const char *path = std::getenv("ZYL_VCAM_SCENARIO");
  if (path == nullptr || *path == '\0') {
    apply(Scenario(), std::string());
    return;
  }
  LoadedScenario next = load_scenario(path);
  apply(std::move(next.scenario), std::move(next.error));
}

void State::apply(Scenario next, std::string error) {
  for (auto &entry : live_streams)
    detach_stream(*this, *entry.second);
  end_interrupted_wait();
  ++generation;
  loaded = true;
  scenario = std::move(next);
  load_error = std::move(error);
  domain = g_quark_from_string(scenario.library.domain.c_str());
  for (auto &count : calls)
    count = 0;
  all_calls = 0;
  maps_created = maps_alive = maps_left_to_caller = 0;
  handed_out = empty_answers = 0;
  empty_answered = false;
  channels_created = channels_alive = 0;
  streams_created = streams_alive = 0;
  failures_injected = internal_failures = signals_raised = misuse_count = 0;
  misuse.clear();
  streams.clear();
  set_latency = SetLatency();
}

void State::record_misuse(std::string text) {
  ++misuse_count;
  if (misuse.size() < misuse_lines_kept)
    misuse.push_back(std::move(text));
}

void State::report(ReportSink &out) {
  out.put("mode=", mode_name(scenario.mode), "\n");
  out.put("scenario=", scenario.origin, "\n");
  if (!load_error.empty())
    out.put("scenario.error=", load_error, "\n");
  if (!scenario.cut.empty())
    out.put("scenario.cut=", scenario.cut, "\n");
  for (std::size_t i = 0; i < op_count; ++i)
    out.put("calls.", op_name(static_cast<Op>(i)), "=", calls[i], "\n");
  out.put("maps.created=", maps_created, "\n");
  out.put("maps.alive=", maps_alive, "\n");
  out.put("maps.left_to_caller=", maps_left_to_caller, "\n");
  out.put("channels.created=", channels_created, "\n");
  out.put("channels.alive=", channels_alive, "\n");
  out.put("streams.created=", streams_created, "\n");
  out.put("streams.alive=", streams_alive, "\n");
  guint64 outstanding = 0;
  for (const auto &stream : streams) {
    const StreamStats &k = *stream;
    out.put("stream.", k.index, ".format=", k.format, "\n");
    out.put("stream.", k.index, ".size=", k.width, "x", k.height, "\n");
    out.put("stream.", k.index, ".settings=", k.settings, "\n");
    out.put("stream.", k.index, ".started=", k.started ? 1 : 0, "\n");
    out.put("stream.", k.index, ".released=", k.released ? 1 : 0, "\n");
    out.put("stream.", k.index, ".captured=", k.captured, "\n");
    out.put("stream.", k.index, ".fetched=", k.fetched, "\n");
    out.put("stream.", k.index, ".given_back=", k.given_back, "\n");
    out.put("stream.", k.index, ".dropped=", k.dropped, "\n");
    out.put("stream.", k.index, ".held=", k.held, "\n");
    out.put("stream.", k.index, ".max_held=", k.max_held, "\n");
    outstanding += k.held;
  }
  out.put("buffers.outstanding=", outstanding, "\n");
  out.put("failures.injected=", failures_injected, "\n");
  out.put("failures.internal=", internal_failures, "\n");
  out.put("signals.raised=", signals_raised, "\n");
  out.put("fetches.empty_after_ready=", empty_answers, "\n");
  out.put("misuse.count=", misuse_count, "\n");
  for (std::size_t i = 0; i < misuse.size(); ++i)
    out.put("misuse.", i, "=", misuse[i], "\n");
  set_latency.report(out);
}

void State::end_interrupted_wait() {
  if (!waits_interrupted || call_closing)
    return;
  waits_interrupted = false;
  end_interrupting();
  wake.notify_all();
}

Call::Call(Op op, GError **error) : state_(vcam::state()), lock_(state_.mutex), op_(op), error_(error) {
  state_.ensure_loaded();
  state_.end_interrupted_wait();
  ++state_.all_calls;
  run_called_steps(state_);
  guint64 n = ++state_.calls[static_cast<std::size_t>(op)];
  for (const SignalRule &rule : state_.scenario.signals) {
    if (rule.op == op && rule.call == n)
      (rule.during_wait ? interrupt_wait_ : raise_) = true;
  }
  if (raise_)
    ++state_.signals_raised;
  if (interrupt_wait_)
    ++state_.signals_raised;
  for (const Failure &failure : state_.scenario.failures) {
    if (failure.op == op && failure.call == n) {
      failure_ = failure;
      has_failure_ = true;
    }
  }
  // Past the point where a recording stopped, nothing is known to replay.
  const Scenario &scenario = state_.scenario;
  if (scenario.stopped && state_.all_calls > scenario.stopped_after) {
    failure_ = Failure();
    failure_.op = op;
    failure_.message = scenario.origin + ": the recording stopped " +
                       (scenario.stopped_after == 0 ? std::string("before the first call")
                                                    : "after call " + std::to_string(scenario.stopped_after)) +
                       " (" + scenario.stopped_reason + "): nothing past it is replayed";
    has_failure_ = true;
  }
}

Call::~Call() {
  // Nothing may become ready between the end of this call's work and the wait
  // it interrupts, so the pause starts before the lock is let go. The releases
  // below are still this call's, not the caller's next entry.
  if (interrupt_wait_) {
    if (!lock_.owns_lock())
      lock_.lock();
    state_.waits_interrupted = true;
    state_.call_closing = true;
  }
  if (lock_.owns_lock())
    lock_.unlock();
  for (gpointer object : release_)
    g_object_unref(object);
  if (interrupt_wait_) {
    std::lock_guard<std::mutex> guard(state_.mutex);
    state_.call_closing = false;
    // Without its thread the signal can only come now, between the calls.
    if (!begin_interrupting_this_thread()) {
      state_.waits_interrupted = false;
      state_.wake.notify_all();
      ++state_.internal_failures;
      raise_ = true;
    }
  }
  if (raise_)
    std::raise(SIGINT);
}

void Call::uncount() {
  --state_.calls[static_cast<std::size_t>(op_)];
  if (raise_)
    --state_.signals_raised;
  if (interrupt_wait_)
    --state_.signals_raised;
  raise_ = false;
  interrupt_wait_ = false;
  has_failure_ = false;
}

bool Call::count_on_stream(StreamCore &core) {
  const guint64 n = ++core.calls_here[static_cast<std::size_t>(op_)];
  if (op_ == Op::get_buffer)
    arm_fetch_readiness(state_, core);
  if (core.generation != state_.generation)
    return false;
  const auto rule = state_.scenario.stream_failures.find(StreamCall(core.index, op_, n));
  if (rule == state_.scenario.stream_failures.end())
    return false;
  failure_ = rule->second;
  has_failure_ = true;
  return true;
}

bool Call::refused() {
  if (!state_.load_error.empty()) {
    fail(ZYL_ERROR_FAILED, state_.load_error);
    return true;
  }
  if (has_failure_) {
    ++state_.failures_injected;
    if (!failure_.silent)
      fail(failure_.code, failure_.message);
    return true;
  }
  return false;
}

void Call::fail(gint code, const std::string &message) {
  if (error_ == nullptr)
    return;
  if (*error_ != nullptr) {
    state_.record_misuse(std::string(op_name(op_)) + ": error slot already holds an error (" + (*error_)->message +
                         "), not replaced by: " + message);
    return;
  }
  g_set_error_literal(error_, state_.error_domain(), code, message.c_str());
}

void Call::misuse(gint code, const std::string &message) {
  state_.record_misuse(std::string(op_name(op_)) + ": " + message);
  fail(code, message);
}

}  // namespace vcam
