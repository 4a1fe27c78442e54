// Runs a clean-up action when a scope is left, by return or by exception.
#pragma once

#include <utility>

template <typename Action>
class ScopeGuard {
public:
  explicit ScopeGuard(Action action) : action_(std::move(action)) {}
  ScopeGuard(const ScopeGuard &) = delete;
  ScopeGuard &operator=(const ScopeGuard &) = delete;
  ~ScopeGuard() {
    if (armed_)
      action_();
  }

  // For guards that only undo a partial result: once the result is handed
  // over, nothing is left to undo.
  void dismiss() { armed_ = false; }

private:
  Action action_;
  bool armed_ = true;
};

template <typename Action>
ScopeGuard<Action> on_scope_exit(Action action) {
  return ScopeGuard<Action>(std::move(action));
}
