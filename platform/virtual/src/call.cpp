// The bookkeeping of one library call.
#include "call.h"

#include <csignal>

#include "frames.h"
#include "killed_replay.h"
#include "scenario_in_force.h"
#include "wait_interrupt.h"

namespace vcam {

Call::Call(Op op, GError **error) : state_(vcam::state()), lock_(state_.mutex), op_(op), error_(error) {
  ensure_loaded(state_);
  if (state_.killed_at_next_call)
    end_as_killed(scenario().killed_by);
  state_.end_interrupted_wait();
  if (++state_.all_calls == 1)
    state_.first_call_ns = monotonic_ns();
  run_called_steps(state_);
  guint64 n = ++state_.calls[static_cast<std::size_t>(op)];
  const auto signals = scenario().signals.find(OpCall(op, n));
  if (signals != scenario().signals.end()) {
    raise_ = signals->second.raise;
    interrupt_wait_ = signals->second.interrupt_wait;
  }
  if (raise_) {
    ++state_.signals_raised;
    rules_replayed_ += replayed_recorded_event(state_) ? 1 : 0;
  }
  if (interrupt_wait_) {
    ++state_.signals_raised;
    rules_replayed_ += replayed_recorded_event(state_) ? 1 : 0;
  }
  const auto failure = scenario().failures.find(OpCall(op, n));
  if (failure != scenario().failures.end()) {
    failure_ = failure->second;
    has_failure_ = true;
    rules_replayed_ += replayed_recorded_event(state_) ? 1 : 0;
  }
  // Past the point where a recording stopped, nothing is known to replay.
  const Scenario &in_force = scenario();
  if (in_force.stopped && state_.all_calls > in_force.stopped_after) {
    failure_ = Failure();
    failure_.op = op;
    failure_.message = past_stop_message(in_force);
    has_failure_ = true;
  }
}

std::string Call::past_stop_message(const Scenario &in_force) {
  return in_force.origin + ": the recording stopped " +
         (in_force.stopped_after == 0 ? std::string("before the first call")
                                      : "after call " + std::to_string(in_force.stopped_after)) +
         " (" + in_force.stopped_reason + "): nothing past it is replayed";
}

void Call::refuse_past_stop() {
  ++state_.failures_injected;
  fail(ZYL_ERROR_FAILED, past_stop_message(scenario()));
}

Call::~Call() {
  // The replay of a killed recording may end with this call.
  int killed_by = 0;
  if (state_.ends_killed) {
    if (!lock_.owns_lock())
      lock_.lock();
    if (killed_replay_ends_here(state_))
      killed_by = scenario().killed_by;
  }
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
  if (killed_by != 0)
    end_as_killed(killed_by);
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
  rules_not_replayed(state_, rules_replayed_);
  rules_replayed_ = 0;
}

bool Call::count_on_stream(StreamCore &core) {
  const guint64 n = ++core.calls_here[static_cast<std::size_t>(op_)];
  if (op_ == Op::get_buffer)
    arm_fetch_readiness(state_, core, scenario());
  if (core.generation != state_.generation)
    return false;
  const auto rule = scenario().stream_failures.find(StreamCall(core.index, op_, n));
  if (rule == scenario().stream_failures.end())
    return false;
  replayed_recorded_event(state_);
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
