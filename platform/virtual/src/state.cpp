// The virtual camera's shared state, the per-call bookkeeping and the accounting report.
#include "state.h"

#include "frames.h"

#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "wait_interrupt.h"

namespace vcam {

namespace {

void write_report(const char *path) {
  std::string text;
  {
    State &s = state();
    std::lock_guard<std::mutex> guard(s.mutex);
    text = s.report();
  }
  std::FILE *file = std::fopen(path, "w");
  if (file == nullptr) {
    std::fprintf(stderr, "virtual camera: cannot write report %s\n", path);
    return;
  }
  std::fwrite(text.data(), 1, text.size(), file);
  std::fclose(file);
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

std::string State::report() {
  std::string out;
  auto line = [&out](const std::string &key, const std::string &value) { out += key + "=" + value + "\n"; };
  auto number = [&line](const std::string &key, guint64 value) { line(key, std::to_string(value)); };
  line("mode", mode_name(scenario.mode));
  line("scenario", scenario.origin);
  if (!load_error.empty())
    line("scenario.error", load_error);
  if (!scenario.cut.empty())
    line("scenario.cut", scenario.cut);
  for (std::size_t i = 0; i < op_count; ++i)
    number(std::string("calls.") + op_name(static_cast<Op>(i)), calls[i]);
  number("maps.created", maps_created);
  number("maps.alive", maps_alive);
  number("maps.left_to_caller", maps_left_to_caller);
  number("channels.created", channels_created);
  number("channels.alive", channels_alive);
  number("streams.created", streams_created);
  number("streams.alive", streams_alive);
  guint64 outstanding = 0;
  for (const auto &stream : streams) {
    std::string key = "stream." + std::to_string(stream->index) + ".";
    number(key + "format", stream->format);
    line(key + "size", std::to_string(stream->width) + "x" + std::to_string(stream->height));
    line(key + "settings", stream->settings);
    number(key + "started", stream->started ? 1 : 0);
    number(key + "released", stream->released ? 1 : 0);
    number(key + "captured", stream->captured);
    number(key + "fetched", stream->fetched);
    number(key + "given_back", stream->given_back);
    number(key + "dropped", stream->dropped);
    number(key + "held", stream->held);
    number(key + "max_held", stream->max_held);
    outstanding += stream->held;
  }
  number("buffers.outstanding", outstanding);
  number("failures.injected", failures_injected);
  number("failures.internal", internal_failures);
  number("signals.raised", signals_raised);
  number("fetches.empty_after_ready", empty_answers);
  number("misuse.count", misuse_count);
  for (std::size_t i = 0; i < misuse.size(); ++i)
    line("misuse." + std::to_string(i), misuse[i]);
  out += set_latency.report();
  return out;
}

void State::end_interrupted_wait() {
  if (!waits_interrupted)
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
}

Call::~Call() {
  if (lock_.owns_lock())
    lock_.unlock();
  for (gpointer object : release_)
    g_object_unref(object);
  // After the releases, whose finalizers would count as the caller's next entry.
  if (interrupt_wait_) {
    std::lock_guard<std::mutex> guard(state_.mutex);
    state_.waits_interrupted = begin_interrupting_this_thread();
    // Without its thread the signal can only come now, between the calls.
    if (!state_.waits_interrupted) {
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
  if (op_ == Op::GetBuffer)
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
