// The scripted platform: each call is checked by the rules, answered by the
// tape library, and, where the tape ends, recorded for a search.
#include "scripted_platform.h"

#include <algorithm>
#include <cerrno>

#include <poll.h>
#include <time.h>

namespace {

// The platform the C entry points below forward to. Null means no input is running: poll then
// waits for real, while a zyl_ call is a violation.
ScriptedPlatform *active = nullptr;

ScriptedPlatform &platform(const char *operation) {
  if (active == nullptr)
    violation(std::string(operation) + " called with no stream open");
  return *active;
}

}  // namespace

// rules_ is given a reference to library_, so library_ must stay declared before it in the class.
ScriptedPlatform::ScriptedPlatform(const std::uint8_t *data, std::size_t size)
    : library_(data, size), rules_(library_) {
  active = this;
}

// Unhooks the C entry points first. The members are still alive in this body, so the rules can
// look at the library one last time. The check is skipped when destruction comes inside a cycle,
// where buffers may still be held.
ScriptedPlatform::~ScriptedPlatform() {
  active = nullptr;
  if (!rules_.in_cycle())
    rules_.check_nothing_held("at the end of the input");
}

// Setting reached makes at_frontier() false, so one platform records at most one frontier. state
// and shared are not touched here; the callers fill them in where they apply.
void ScriptedPlatform::reach_frontier(Decision kind, Answers answers) {
  frontier_.reached = true;
  frontier_.kind = kind;
  frontier_.own = std::move(answers);
}

// The rules go first, so whatever they read from the library is still what the previous cycle
// left, before its cause, highest and dead marks are cleared.
void ScriptedPlatform::begin_cycle() {
  rules_.begin_cycle();
  library_.begin_cycle();
}

void ScriptedPlatform::end_cycle_returned(const FrameSet &frames) {
  // The rules run while the streams still point at their buffers. The loop below then clears held,
  // which it needs to be non-null for every stream.
  rules_.end_cycle_returned(frames);
  if (!frames.empty())
    library_.note([&] { return "set " + std::to_string(library_.highest()); });
  // The caller's give-back, which the cycle has no part in.
  for (const TapeLibrary::Stream &stream : library_.streams())
    library_.take_returned(*stream.held);
}

void ScriptedPlatform::end_cycle_failed_wait(int code, const char *text) { rules_.end_cycle_failed_wait(code, text); }

void ScriptedPlatform::end_cycle_library_failure(const char *text) { rules_.end_cycle_library_failure(text); }

int ScriptedPlatform::get_fd(ZylStream *handle, GError **error) {
  TapeLibrary::Stream &stream = rules_.stream(handle, "zyl_stream_get_fd");
  rules_.before_get_fd(stream, error);
  // The answers on offer are recorded before the library answers, because a successful get_fd sets
  // fd_known and the test for a first call would then fail.
  if (at_frontier()) {
    // Nothing carries from one call to the next but what the platform holds,
    // and each end of a call leaves every stream holding nothing: by rank,
    // every call begins in one state.
    const bool first_call = std::none_of(library_.streams().begin(), library_.streams().end(),
                                         [](const TapeLibrary::Stream &s) { return s.fd_known; });
    if (mode_.keying != Keying::values && first_call)
      frontier_.state = "start of a call";
    reach_frontier(Decision::get_fd, get_fd_answers(mode_));
  }
  return library_.get_fd(stream, error);
}

ZylBuffer *ScriptedPlatform::get_buffer(ZylStream *handle, GError **error) {
  TapeLibrary::Stream &stream = rules_.stream(handle, "zyl_stream_get_buffer");
  rules_.before_get_buffer(stream, error);
  // The timestamps on offer are computed from the highest and, by rank, the held ones, so this
  // comes before the fetch. The tape being empty, the library then answers code 13.
  if (at_frontier())
    reach_frontier(Decision::fetch, fetch_answers(library_, mode_));
  ZylBuffer *buffer = library_.get_buffer(stream, error);
  rules_.after_get_buffer();
  return buffer;
}

ZylFrame *ScriptedPlatform::buffer_get_frame(ZylBuffer *handle) {
  TapeLibrary::Buffer &buffer = rules_.held_buffer(handle, "zyl_buffer_get_frame");
  rules_.before_get_frame(buffer, handle);
  return library_.frame_of(buffer);
}

guint64 ScriptedPlatform::frame_get_timestamp(ZylFrame *handle) {
  TapeLibrary::Buffer &buffer = rules_.held_buffer(handle, "zyl_frame_get_timestamp");
  rules_.before_get_timestamp(buffer);
  return library_.timestamp_of(buffer);
}

gboolean ScriptedPlatform::buffer_unref(ZylStream *handle, ZylBuffer **slot, GError **error) {
  TapeLibrary::Stream &stream = rules_.stream(handle, "zyl_stream_buffer_unref");
  if (slot == nullptr || *slot == nullptr)
    violation("zyl_stream_buffer_unref given no buffer");
  TapeLibrary::Buffer &buffer = rules_.held_buffer(*slot, "zyl_stream_buffer_unref");
  rules_.before_give_back(stream, buffer, error);
  // The buffer leaves its stream and the caller's slot is cleared before the answer is drawn, so a
  // give-back that answers FALSE has still given the buffer up.
  library_.take_given_back(buffer, slot);
  rules_.after_give_back(stream);
  if (at_frontier())
    reach_frontier(Decision::give_back, give_back_answers());
  return library_.give_back_answer(buffer, error);
}

int ScriptedPlatform::wait(pollfd *fds, unsigned long count, int timeout_ms) {
  rules_.before_wait(fds, count, timeout_ms);
  library_.start_wait(fds, count);
  if (at_frontier()) {
    frontier_.state = state_at_wait(library_, fds, count, mode_);
    reach_frontier(Decision::wait, mode_.keying == Keying::ranks ? repeated_wait_answers(fds, count) : Answers{});
    // The pointer stays good after this call: wait_answers returns an entry of a static std::map,
    // whose nodes do not move when others are added.
    frontier_.shared = &wait_answers(fds, count, mode_);
  }
  const int result = library_.wait_answer(fds, count);
  rules_.after_wait();
  return result;
}

// The library's operations, as the cycle calls them.
extern "C" {

gint zyl_stream_get_fd(ZylStream *stream, GError **error) {
  return platform("zyl_stream_get_fd").get_fd(stream, error);
}

ZylBuffer *zyl_stream_get_buffer(ZylStream *stream, GError **error) {
  return platform("zyl_stream_get_buffer").get_buffer(stream, error);
}

ZylFrame *zyl_buffer_get_frame(ZylBuffer *buffer) { return platform("zyl_buffer_get_frame").buffer_get_frame(buffer); }

guint64 zyl_frame_get_timestamp(ZylFrame *frame) {
  return platform("zyl_frame_get_timestamp").frame_get_timestamp(frame);
}

gboolean zyl_stream_buffer_unref(ZylStream *stream, ZylBuffer **buffer, GError **error) {
  return platform("zyl_stream_buffer_unref").buffer_unref(stream, buffer, error);
}

// Replaces the system's poll in the whole binary: while an input runs, its
// script answers at once; otherwise the real wait happens.
int poll(struct pollfd *fds, nfds_t count, int timeout_ms) {
  if (active != nullptr)
    return active->wait(fds, count, timeout_ms);
  // 1500 ms becomes 1 s and 500000000 ns. A negative timeout passes null instead, which waits
  // without limit. ppoll is a separate function, so this does not call back into the replacement.
  timespec timeout{timeout_ms / 1000, (timeout_ms % 1000) * 1000000L};
  return ppoll(fds, count, timeout_ms < 0 ? nullptr : &timeout, nullptr);
}

}  // extern "C"
