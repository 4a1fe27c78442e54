// The bookkeeping of one library call: the lock, the counts, and what the
// scenario's rules make of the call.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include <glib-object.h>

#include "scenario.h"
#include "state.h"
#include "stream_core.h"

namespace vcam {

// One library call: holds the lock, counts the call, and knows whether the
// scenario makes it fail or raise SIGINT. The signal is raised when the call
// returns, after the lock is dropped; objects queued with release_later are
// unreferenced then too, since their finalizers take the lock.
class Call {
public:
  Call(Op op, GError **error);
  ~Call();
  Call(const Call &) = delete;
  Call &operator=(const Call &) = delete;

  // The call must fail before doing anything: the scenario did not load, or a
  // failure is injected into this call.
  bool refused();
  // This call does not count as a call of its operation: no failure or signal
  // rule numbered by that count applies to it.
  void uncount();
  // Counts this call among those of its operation on the stream, and takes on
  // a failure that the scenario ties to that count. Returns whether one was.
  bool count_on_stream(StreamCore &core);
  void fail(gint code, const std::string &message);
  // A fetch of what came after a recording stopped: refused as every call
  // past the stop is.
  void refuse_past_stop();
  // A misuse by the caller: counted and listed in the report, and reported as an error.
  void misuse(gint code, const std::string &message);
  void release_later(gpointer object) { release_.push_back(object); }
  void keep(gpointer object) { release_.erase(std::remove(release_.begin(), release_.end(), object), release_.end()); }
  std::unique_lock<std::mutex> &lock() { return lock_; }
  State &state() { return state_; }
  // The scenario in force, for what the call does.
  const Scenario &scenario() const { return state_.scenario; }

private:
  static std::string past_stop_message(const Scenario &in_force);
  State &state_;
  std::unique_lock<std::mutex> lock_;
  Op op_;
  GError **error_;
  bool raise_ = false;
  bool interrupt_wait_ = false;
  bool has_failure_ = false;
  guint64 rules_replayed_ = 0;  // of a killed recording's rules, found for this call
  Failure failure_;
  std::vector<gpointer> release_;
};

}  // namespace vcam
