// The rules the scripted platform holds the synchronisation cycle to.
#include "cycle_rules.h"

#include <cstring>
#include <string>

#include "violation.h"

namespace {

// The time-out is compared for equality in before_wait, so a wait of 999 or 1001 ms breaks the
// rule just as an endless one does.
constexpr int wait_timeout_ms = 1000;
// Between two waits the cycle needs, per stream, at most: its descriptor
// (before the first wait), a fetch with its frame and timestamp, the
// timestamp again in the prune pass, and a give-back there or on the way out
// of a failure.
constexpr unsigned calls_per_stream_between_waits = 6;

}  // namespace

using Cause = TapeLibrary::Cause;
using BufferState = TapeLibrary::BufferState;

// The counters are sized once from the library's streams and later indexed by list_index, so the
// library must hold its streams before the rules are built on it.
CycleRules::CycleRules(TapeLibrary &library)
    : library_(library), calls_since_wait_(library.streams().size(), 0) {}

// Only the per-cycle state is reset. Which buffers are held, and which streams are dead or
// readable, is read from the library.
void CycleRules::begin_cycle() {
  in_cycle_ = true;
  doomed_ = nullptr;
  set_was_complete_ = false;
  calls_since_wait_.assign(calls_since_wait_.size(), 0);
}

// A broken rule ends the input, so the dereference is reached only with a stream that was found.
CycleRules::Stream &CycleRules::stream(ZylStream *handle, const char *operation) {
  Stream *found = library_.stream_of(handle);
  if (found == nullptr)
    violation(std::string(operation) + " given a handle that is no open stream");
  return *found;
}

// Takes an untyped pointer because buffer and frame handles both resolve through buffer_at to the
// same Buffer record. A handle stays known after its buffer has gone, which lets a second use be
// told apart from a handle that never existed.
CycleRules::Buffer &CycleRules::held_buffer(const void *handle, const char *operation) {
  Buffer *found = library_.buffer_at(handle);
  if (found == nullptr)
    violation(std::string(operation) + " given a handle that is no buffer or frame");
  if (found->state != BufferState::held)
    violation(std::string(operation) + " given a buffer of stream " + std::to_string(found->stream->list_index) +
              " that was already " + (found->state == BufferState::given_back ? "given back" : "returned"));
  return *found;
}

void CycleRules::before_get_fd(Stream &stream, GError **error) {
  check_in_cycle("zyl_stream_get_fd");
  check_error_slot(error, "zyl_stream_get_fd");
  check_not_failing("zyl_stream_get_fd");
  // Descriptors are to be asked for before the first wait, since before_wait compares each poll
  // entry with the descriptor known by then.
  if (library_.waits() != 0)
    violation("zyl_stream_get_fd called after the cycle began waiting");
  count_call(stream, "zyl_stream_get_fd");
}

void CycleRules::before_get_buffer(Stream &stream, GError **error) {
  check_in_cycle("zyl_stream_get_buffer");
  check_error_slot(error, "zyl_stream_get_buffer");
  check_not_failing("zyl_stream_get_buffer");
  count_call(stream, "zyl_stream_get_buffer");
  // One report of POLLIN pays for one fetch; a second fetch needs another wait that reports the
  // stream again.
  if (!stream.readable)
    violation("fetched from stream " + std::to_string(stream.list_index) +
              " whose descriptor did not report POLLIN since its last fetch");
  if (stream.held != nullptr)
    violation("stream " + std::to_string(stream.list_index) + " would hold two buffers");
}

void CycleRules::after_get_buffer() {
  // Starting from false when there are no streams keeps the empty list from counting as a complete
  // set, which the loop alone would conclude.
  bool complete = !library_.streams().empty();
  for (const Stream &stream : library_.streams())
    complete = complete && stream.held != nullptr;
  // The flag latches because the prune pass may empty a stream right after the set was complete.
  // With frames at 100 and 200, giving back 100 makes the set incomplete again, yet
  // check_worth_waiting must still know that pruning was due.
  set_was_complete_ = set_was_complete_ || complete;
}

// held_buffer accepts frame handles too, so the address is compared here: a buffer's handle is the
// address of its Buffer record, and anything else that resolved to it is its frame.
void CycleRules::before_get_frame(const Buffer &buffer, const ZylBuffer *handle) {
  count_call(*buffer.stream, "zyl_buffer_get_frame");
  if (static_cast<const void *>(handle) != &buffer)
    violation("zyl_buffer_get_frame given a frame handle");
}

void CycleRules::before_get_timestamp(const Buffer &buffer) { count_call(*buffer.stream, "zyl_frame_get_timestamp"); }

// With 200 as the highest timestamp fetched, a frame at 100 may go back but one at 200 may not.
// That limit is lifted outside a cycle, after a failure and once a stream is doomed, because then
// everything held has to go.
void CycleRules::before_give_back(const Stream &stream, const Buffer &buffer, GError **error) {
  // A give-back may pass no error slot at all; only a slot that is passed has to be empty.
  if (error != nullptr)
    check_error_slot(error, "zyl_stream_buffer_unref");
  count_call(stream, "zyl_stream_buffer_unref");
  if (buffer.stream != &stream)
    violation("a buffer of stream " + std::to_string(buffer.stream->list_index) + " given back to stream " +
              std::to_string(stream.list_index));
  // Only older frames go back while the cycle runs; a failure gives back all.
  if (in_cycle_ && !library_.failing() && doomed_ == nullptr && buffer.timestamp >= library_.highest())
    violation("stream " + std::to_string(stream.list_index) + " gave back its frame at " +
              std::to_string(buffer.timestamp) + ", the highest timestamp fetched");
}

// A stream that dies while holding a frame can still contribute it to a returned set. Its death
// matters only once that frame goes back.
void CycleRules::after_give_back(const Stream &stream) {
  // A dead stream's frame that goes back leaves it needing one it cannot get.
  if (in_cycle_ && stream.dead != nullptr)
    doom(stream);
}

void CycleRules::before_wait(const pollfd *fds, unsigned long count, int timeout_ms) {
  check_in_cycle("poll");
  check_not_failing("poll");
  if (doomed_ != nullptr)
    violation("waited although stream " + std::to_string(doomed_->list_index) +
              " needs a frame and its descriptor is dead");
  // Must run before the resets at the end of this method, because it reads set_was_complete_ as
  // the fetches since the last wait left it.
  check_worth_waiting();
  const StreamList &list = library_.list();
  // The loop below indexes both the poll entries and the stream list by the same position, so
  // their lengths have to agree first.
  if (count != list.size())
    violation("poll on " + std::to_string(count) + " entries for " + std::to_string(list.size()) + " streams");
  if (timeout_ms != wait_timeout_ms)
    violation("poll with a time-out of " + std::to_string(timeout_ms) + " ms");
  for (std::size_t i = 0; i < count; ++i) {
    const Stream &entry = stream(list[i], "poll");
    if (entry.dead != nullptr) {
      // A dead descriptor would wake every wait at once: poll must skip it.
      if (fds[i].fd >= 0)
        violation("poll entry " + std::to_string(i) + " still waits on a descriptor that reported it is dead");
      continue;
    }
    if (!entry.fd_known || fds[i].fd != entry.fd)
      violation("poll entry " + std::to_string(i) + " is not that stream's descriptor");
    // A stream that holds a frame is polled with no events: poll still reports POLLHUP, POLLERR
    // and POLLNVAL then, while waiting data does not wake it.
    const short wanted = entry.held == nullptr ? POLLIN : 0;
    if (fds[i].events != wanted)
      violation("poll entry " + std::to_string(i) + " waits for events " + std::to_string(fds[i].events) +
                " while the stream " + (entry.held == nullptr ? "needs a frame" : "holds one"));
  }
  // Each wait gives every stream a fresh budget of calls and starts the search for a complete set
  // again.
  calls_since_wait_.assign(calls_since_wait_.size(), 0);
  set_was_complete_ = false;
}

void CycleRules::after_wait() {
  if (library_.cause() != Cause::wait)
    return;
  for (ZylStream *handle : library_.list()) {
    const Stream &entry = stream(handle, "poll");
    // A dead stream that is also readable is spared here, since its frame can still be fetched.
    // Streams are visited in list order, so the earliest one in need is the one doomed.
    if (entry.dead != nullptr && !entry.readable && entry.held == nullptr)
      doom(entry);
  }
}

void CycleRules::end_cycle_returned(const FrameSet &frames) {
  check_not_failing("returning a set");
  if (doomed_ != nullptr)
    violation("returned a set although stream " + std::to_string(doomed_->list_index) + " lost its frame");
  in_cycle_ = false;
  const StreamList &list = library_.list();
  if (frames.size() != list.size())
    violation("the cycle returned " + std::to_string(frames.size()) + " frames for " + std::to_string(list.size()) +
              " streams");
  // An empty stream list is the one case in which a set may be returned without a wait.
  if (!list.empty() && library_.waits() == 0)
    violation("the cycle returned frames without waiting");
  for (const auto &[handle, frame] : frames) {
    Stream &owner = stream(handle, "the returned set");
    Buffer &buffer = held_buffer(frame, "the returned set");
    if (buffer.stream != &owner || owner.held != &buffer)
      violation("the set returns for stream " + std::to_string(owner.list_index) +
                " a frame that stream does not hold");
    // If 100, 200 and 200 were fetched, a set still holding the frame at 100 fails here; the first
    // stream has to reach 200 as well.
    if (buffer.timestamp != library_.highest())
      violation("the set returns " + std::to_string(buffer.timestamp) + " for stream " +
                std::to_string(owner.list_index) + " where the highest fetched is " +
                std::to_string(library_.highest()));
  }
  check_no_error_left("after the set was returned");
}

// Leaks are checked before the reported error, so a failure that also left a buffer or an error
// behind is reported as the leak.
void CycleRules::end_cycle_failed_wait(int code, const char *text) {
  in_cycle_ = false;
  check_nothing_held("after a failed wait");
  check_no_error_left("after a failed wait");
  if (library_.cause() != Cause::wait_failed)
    violation(std::string("the cycle reported a failed wait that did not fail: ") + text);
  const int failed_with = library_.wait_errno();
  if (failed_with == EAGAIN)
    violation("the cycle gave up on EAGAIN");
  if (code != failed_with)
    violation("the cycle reported errno " + std::to_string(code) + " for a wait that failed with " +
              std::to_string(failed_with));
  // Compared in place: every behaviour of the checker ends here.
  const char *description = std::strerror(failed_with);
  // The text must be a colon, a space and the system's description, which is what a system error
  // built with an empty message reads as.
  if (std::strncmp(text, ": ", 2) != 0 || std::strcmp(text + 2, description) != 0)
    violation(std::string("the failed wait reads \"") + text + "\", not \": " + description + "\"");
}

void CycleRules::end_cycle_library_failure(const char *text) {
  in_cycle_ = false;
  check_nothing_held("after a library failure");
  check_no_error_left("after a library failure");
  switch (library_.cause()) {
  case Cause::fd_failed:
  case Cause::fetch_failed:
    // A failure that carries no message leaves the wording to the cycle, and then only an empty
    // text is refused.
    if (!library_.message().empty() && library_.message() != text)
      violation(std::string("the cycle reported \"") + text + "\" for the failure \"" + library_.message() + "\"");
    if (*text == '\0')
      violation("the cycle reported a library failure with no text");
    return;
  default:
    // A dead descriptor fails the first stream that needs a frame from it.
    if (doomed_ != nullptr) {
      // For a doomed stream with list index 1, the text must begin "stream 1: descriptor " and end
      // with the condition recorded in dead.
      const std::string expected = "stream " + std::to_string(doomed_->list_index) + ": descriptor " + doomed_->dead;
      if (expected != text)
        violation(std::string("the cycle reported \"") + text + "\" for \"" + expected + "\"");
      return;
    }
    violation(std::string("the cycle reported \"") + text + "\" where nothing failed");
  }
}

// Suppose three streams hold 100, 200 and nothing: the wait is allowed, although 100 is older,
// because the set was never complete. Once the third delivers 200, the frame at 100 must go back
// before the next wait.
void CycleRules::check_worth_waiting() const {
  bool needs_frame = false;
  for (const Stream &entry : library_.streams()) {
    if (entry.readable)
      violation("waited without fetching from stream " + std::to_string(entry.list_index) +
                ", whose descriptor reported POLLIN at the last wait");
    needs_frame = needs_frame || entry.held == nullptr;
  }
  // A cycle that waits with a frame on every stream either sits on a complete
  // set or has not given back the older frames: it waits for nothing.
  if (!library_.streams().empty() && !needs_frame)
    violation("waited although every stream holds a frame");
  // Once the set was complete, the prune pass gives back every older frame
  // before the next wait: one kept would go back only after another wait.
  if (!set_was_complete_)
    return;
  for (const Stream &entry : library_.streams()) {
    if (entry.held != nullptr && entry.held->timestamp < library_.highest())
      violation("waited although stream " + std::to_string(entry.list_index) + " still holds its frame at " +
                std::to_string(entry.held->timestamp) + ", older than the highest, " +
                std::to_string(library_.highest()) + ", after every stream held one");
  }
}

void CycleRules::count_call(const Stream &stream, const char *operation) {
  // Give-backs made after a set was returned fall outside the cycle and use up no budget.
  if (!in_cycle_)
    return;
  // The sixth call since the last wait still passes; the seventh is reported as a spin.
  const unsigned calls = ++calls_since_wait_[stream.list_index];
  if (calls > calls_per_stream_between_waits)
    violation(std::string(operation) + " is library call " + std::to_string(calls) + " on stream " +
              std::to_string(stream.list_index) + " without a wait: the cycle spins");
}

void CycleRules::check_error_slot(GError **error, const char *operation) const {
  if (error == nullptr)
    violation(std::string(operation) + " given no error slot");
  // GLib expects an error slot to be null on entry; a new error written over an old one would lose
  // the only pointer to it.
  if (*error != nullptr)
    violation(std::string(operation) + " given an error slot still holding \"" + (*error)->message + "\"");
}

void CycleRules::check_in_cycle(const char *operation) const {
  if (!in_cycle_)
    violation(std::string(operation) + " called outside a cycle");
}

// Applied to descriptor requests, fetches, waits and returning a set. Give-backs are exempt, as
// the cycle needs them to clean up after a failure.
void CycleRules::check_not_failing(const char *operation) const {
  if (library_.failing())
    violation(std::string(operation) + " after a failure that the cycle must report");
}

void CycleRules::check_nothing_held(const char *when) const {
  for (const Stream &entry : library_.streams()) {
    if (entry.held != nullptr)
      violation("stream " + std::to_string(entry.list_index) + " still holds a buffer " + when);
  }
}

void CycleRules::check_no_error_left(const char *when) const {
  if (!library_.live_errors().empty())
    violation(std::string("the error \"") + library_.live_errors().front()->message + "\" is still allocated " + when +
              ": the cycle leaks it");
}

// The first doomed stream is kept, because end_cycle_library_failure expects a message naming
// exactly that one.
void CycleRules::doom(const Stream &stream) {
  if (doomed_ == nullptr && !library_.failing())
    doomed_ = &stream;
}
