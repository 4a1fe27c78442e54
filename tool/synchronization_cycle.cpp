// One synchronisation cycle: one frame per stream, all with the same timestamp.
#include "synchronization_cycle.h"

#include <cassert>
#include <cerrno>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <poll.h>

#include "errno_exception.h"
#include "library_error.h"
#include "scope_guard.h"

namespace {

constexpr int wait_timeout_ms = 1000;
constexpr gint no_buffer_ready = ZYL_ERROR_NO_BUFFER;

// What is wrong with a descriptor that reports only an error or a hang-up; it
// will deliver no more frames. Null while it can still deliver.
const char *dead_descriptor_problem(short conditions) {
  if ((conditions & POLLIN) != 0)
    return nullptr;
  if ((conditions & POLLNVAL) != 0)
    return "is not open";
  if ((conditions & POLLERR) != 0)
    return "reported an error";
  if ((conditions & POLLHUP) != 0)
    return "hung up";
  return nullptr;
}

std::runtime_error dead_stream_failure(std::size_t index, const char *problem) {
  return std::runtime_error("stream " + std::to_string(index) + ": descriptor " + problem);
}

// The wait list: one poll entry per stream, in list order. A stream whose
// descriptor went dead while it held its frame leaves the wait for the rest
// of the cycle: poll skips an entry with a negative descriptor, so the dead
// descriptor cannot wake every wait at once. poll ignores the events a
// skipped entry asks for, so that is where the entry keeps the conditions its
// descriptor reported, for the report should the stream need a frame again.
class WaitList {
public:
  void reserve(std::size_t count) { entries_.reserve(count); }
  void add(int fd) { entries_.push_back(pollfd{fd, POLLIN, 0}); }
  pollfd *data() { return entries_.data(); }
  std::size_t size() const { return entries_.size(); }

  short reported(std::size_t i) const { return entries_[i].revents; }
  void wait_for_frame(std::size_t i) { entries_[i].events = POLLIN; }
  void stop_waiting_for_frame(std::size_t i) { entries_[i].events = 0; }

  void leave_dead(std::size_t i) {
    entries_[i].fd = -1;
    entries_[i].events = entries_[i].revents;
  }
  bool is_dead(std::size_t i) const { return entries_[i].fd < 0; }
  // What a dead entry's descriptor reported when it went dead.
  short dead_conditions(std::size_t i) const { return entries_[i].events; }

private:
  std::vector<pollfd> entries_;
};

// All that the cycle carries from one wait to the next; everything else it
// declares lives for one pass of its loop. The checker keys its states by
// this, and a test of the native stage fails if anything else crosses the
// loop (docs/guarantees.md).
struct LoopState {
  LoopState(StreamList list, GError *slot) : streams(std::move(list)), error(slot) {}

  const StreamList streams;
  // The cycle's own copy of the caller's empty slot, for its library calls.
  GError *error;
  WaitList waits;
  FrameSet frames;
  guint64 highest = 0;
};

// One pass of the cycle's loop: one wait, the collect pass over what it
// reported and, once every stream holds a frame, the prune pass. True when
// the set is complete. It sees nothing but the state.
bool gather_after_one_wait(LoopState &state) {
  const std::size_t count = state.streams.size();
  const int ready = poll(state.waits.data(), state.waits.size(), wait_timeout_ms);
  if (ready == 0)
    return false;
  if (ready < 0) {
    if (errno == EAGAIN)
      return false;
    throw ErrnoException("");
  }

  for (std::size_t i = 0; i < count; ++i) {
    ZylStream *stream = state.streams[i];
    const bool held = state.frames.count(stream) != 0;
    // A dead descriptor fails only a stream that still needs a frame; one
    // that holds its frame may still complete the set with the others.
    if (const char *problem = dead_descriptor_problem(state.waits.reported(i))) {
      if (!held)
        throw dead_stream_failure(i, problem);
      state.waits.leave_dead(i);
      continue;
    }
    if (held || (state.waits.reported(i) & POLLIN) == 0)
      continue;
    ZylBuffer *buffer = zyl_stream_get_buffer(stream, &state.error);
    if (buffer == nullptr) {
      if (state.error != nullptr && state.error->code == no_buffer_ready) {
        g_clear_error(&state.error);
        continue;
      }
      throw library_failure(state.error, "zyl_stream_get_buffer");
    }
    ZylFrame *frame = zyl_buffer_get_frame(buffer);
    const guint64 timestamp = zyl_frame_get_timestamp(frame);
    state.waits.stop_waiting_for_frame(i);
    if (timestamp > state.highest)
      state.highest = timestamp;
    // A frame the set has no memory left to take goes back at once.
    auto give_back_unstored = on_scope_exit([&] {
      if (frame != nullptr)
        give_back_frame(stream, &frame, nullptr);
    });
    state.frames[stream] = frame;
    give_back_unstored.dismiss();
  }
  if (state.frames.size() < count)
    return false;

  for (std::size_t j = 0; j < count; ++j) {
    const auto entry = state.frames.find(state.streams[j]);
    if (state.highest > zyl_frame_get_timestamp(entry->second)) {
      ZylFrame *frame = entry->second;
      give_back_frame(state.streams[j], &frame, nullptr);
      state.frames.erase(entry);
      // A dead stream that needs a frame again would never get one.
      if (state.waits.is_dead(j))
        throw dead_stream_failure(j, dead_descriptor_problem(state.waits.dead_conditions(j)));
      state.waits.wait_for_frame(j);
    }
  }
  return state.frames.size() == count;
}

}  // namespace

FrameSet collect_synchronized_frames(StreamList streams, GError *error) {
  // The caller's slot is empty, so the copy is this function's own: clearing
  // it on the way out frees only what the cycle's own calls left in it.
  assert(error == nullptr && "the cycle is handed an empty error slot");
  LoopState state(std::move(streams), error);
  auto free_error = on_scope_exit([&state] { g_clear_error(&state.error); });

  state.waits.reserve(state.streams.size());
  for (ZylStream *stream : state.streams) {
    const gint fd = zyl_stream_get_fd(stream, &state.error);
    if (fd < 0)
      throw library_failure(state.error, "zyl_stream_get_fd");
    state.waits.add(fd);
  }

  if (state.streams.empty())
    return std::move(state.frames);
  // Whatever is held when a failure leaves the cycle goes back to its stream.
  auto give_back_on_failure = on_scope_exit([&state] { give_back_all(state.frames); });
  // Only the state crosses from one pass to the next.
  while (!gather_after_one_wait(state)) {
  }
  give_back_on_failure.dismiss();
  return std::move(state.frames);
}
