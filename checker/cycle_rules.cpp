// The rules the scripted platform holds the synchronisation cycle to, checked
// at every call and at the end of every cycle (docs/guarantees.md, "The rules").
#include "scripted_platform.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform_internals.h"

using namespace scripted;

namespace {

void (*violation_report)(const std::string &) = nullptr;

}  // namespace

void scripted::violation(const std::string &what) {
  std::fprintf(stderr, "scripted platform: %s\n", what.c_str());
  if (violation_report != nullptr)
    violation_report(what);
  std::fflush(stderr);
  std::abort();
}

void on_violation(void (*report)(const std::string &what)) { violation_report = report; }

void ScriptedPlatform::end_cycle_returned(const FrameSet &frames) {
  check_not_failing("returning a set");
  if (doomed_ != nullptr)
    violation("returned a set although stream " + std::to_string(doomed_->list_index) + " lost its frame");
  in_cycle_ = false;
  if (frames.size() != list_.size())
    violation("the cycle returned " + std::to_string(frames.size()) + " frames for " + std::to_string(list_.size()) +
              " streams");
  if (!list_.empty() && waits_ == 0)
    violation("the cycle returned frames without waiting");
  for (const auto &[handle, frame] : frames) {
    Stream &stream = stream_of(handle, "the returned set");
    Buffer &buffer = buffer_at(frame, "the returned set");
    if (buffer.stream != &stream || stream.held != &buffer || buffer.state != BufferState::held)
      violation("the set returns for stream " + std::to_string(stream.list_index) +
                " a frame that stream does not hold");
    if (buffer.timestamp != highest_)
      violation("the set returns " + std::to_string(buffer.timestamp) + " for stream " +
                std::to_string(stream.list_index) + " where the highest fetched is " + std::to_string(highest_));
  }
  if (!frames.empty())
    note([&] { return "set " + std::to_string(highest_); });
  // The caller's give-back, which the cycle has no part in.
  for (Stream &stream : streams_) {
    stream.held->state = BufferState::returned;
    stream.held = nullptr;
  }
}

void ScriptedPlatform::end_cycle_failed_wait(int code, const char *text) {
  in_cycle_ = false;
  check_nothing_held("after a failed wait");
  if (cause_ != Cause::wait_failed)
    violation(std::string("the cycle reported a failed wait that did not fail: ") + text);
  if (wait_errno_ == EAGAIN)
    violation("the cycle gave up on EAGAIN");
  if (code != wait_errno_)
    violation("the cycle reported errno " + std::to_string(code) + " for a wait that failed with " +
              std::to_string(wait_errno_));
  // Compared in place: every behaviour of the checker ends here.
  const char *description = std::strerror(wait_errno_);
  if (std::strncmp(text, ": ", 2) != 0 || std::strcmp(text + 2, description) != 0)
    violation(std::string("the failed wait reads \"") + text + "\", not \": " + description + "\"");
}

void ScriptedPlatform::end_cycle_library_failure(const char *text) {
  in_cycle_ = false;
  check_nothing_held("after a library failure");
  switch (cause_) {
  case Cause::fd_failed:
  case Cause::fetch_failed:
    if (!message_.empty() && message_ != text)
      violation(std::string("the cycle reported \"") + text + "\" for the failure \"" + message_ + "\"");
    if (*text == '\0')
      violation("the cycle reported a library failure with no text");
    return;
  default:
    // A dead descriptor fails the first stream that needs a frame from it.
    if (doomed_ != nullptr) {
      const std::string expected = "stream " + std::to_string(doomed_->list_index) + ": descriptor " + doomed_->dead;
      if (expected != text)
        violation(std::string("the cycle reported \"") + text + "\" for \"" + expected + "\"");
      return;
    }
    violation(std::string("the cycle reported \"") + text + "\" where nothing failed");
  }
}

void ScriptedPlatform::check_worth_waiting() const {
  bool needs_frame = false;
  for (const Stream &stream : streams_) {
    if (stream.readable)
      violation("waited without fetching from stream " + std::to_string(stream.list_index) +
                ", whose descriptor reported POLLIN at the last wait");
    needs_frame = needs_frame || stream.held == nullptr;
  }
  // A cycle that waits with a frame on every stream either sits on a complete
  // set or has not given back the older frames: it waits for nothing.
  if (!streams_.empty() && !needs_frame)
    violation("waited although every stream holds a frame");
}

void ScriptedPlatform::count_call(const char *operation) {
  if (!in_cycle_)
    return;
  // Between two waits the cycle needs, per stream, at most: its descriptor
  // (before the first wait), a fetch with its frame and timestamp, the
  // timestamp again in the prune pass, a give-back there and one on the way
  // out of a failure.
  if (++calls_since_wait_ > 6 * streams_.size())
    violation(std::string(operation) + " is library call " + std::to_string(calls_since_wait_) + " without a wait on " +
              std::to_string(streams_.size()) + " streams: the cycle spins");
}

void ScriptedPlatform::check_error_slot(GError **error, const char *operation) {
  if (error == nullptr)
    violation(std::string(operation) + " given no error slot");
  error_slot_ = error;
  if (*error != nullptr)
    violation(std::string(operation) + " given an error slot still holding \"" + (*error)->message + "\"");
}

void ScriptedPlatform::check_in_cycle(const char *operation) const {
  if (!in_cycle_)
    violation(std::string(operation) + " called outside a cycle");
}

bool ScriptedPlatform::failing() const {
  return cause_ == Cause::fd_failed || cause_ == Cause::fetch_failed ||
         (cause_ == Cause::wait_failed && wait_errno_ != EAGAIN);
}

void ScriptedPlatform::check_not_failing(const char *operation) const {
  if (failing())
    violation(std::string(operation) + " after a failure that the cycle must report");
}

void ScriptedPlatform::check_nothing_held(const char *when) const {
  for (const Stream &stream : streams_) {
    if (stream.held != nullptr)
      violation("stream " + std::to_string(stream.list_index) + " still holds a buffer " + when);
  }
}

void ScriptedPlatform::doom(const Stream &stream) {
  if (doomed_ == nullptr && !failing())
    doomed_ = &stream;
}
