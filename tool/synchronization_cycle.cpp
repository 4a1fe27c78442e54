// One synchronisation cycle: one frame per stream, all with the same timestamp.
#include "synchronization_cycle.h"

#include <cassert>
#include <cerrno>
#include <stdexcept>
#include <string>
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
const char *dead_descriptor_problem(short revents) {
  if ((revents & POLLIN) != 0)
    return nullptr;
  if ((revents & POLLNVAL) != 0)
    return "is not open";
  if ((revents & POLLERR) != 0)
    return "reported an error";
  if ((revents & POLLHUP) != 0)
    return "hung up";
  return nullptr;
}

std::runtime_error dead_stream_failure(std::size_t index, const char *problem) {
  return std::runtime_error("stream " + std::to_string(index) + ": descriptor " + problem);
}

// A stream whose descriptor went dead while it held its frame leaves the wait
// for the rest of the cycle: poll skips an entry with a negative descriptor,
// so the dead descriptor cannot wake every wait at once. Such an entry keeps
// what the descriptor reported in its events, which poll ignores, for the
// report should the stream need a frame again.
void stop_waiting_on_dead(pollfd &wait) {
  wait.fd = -1;
  wait.events = wait.revents;
}

bool is_dead(const pollfd &wait) { return wait.fd < 0; }

}  // namespace

FrameSet collect_synchronized_frames(StreamList streams, GError *error) {
  // The caller's slot is empty, so the copy is this function's own: clearing
  // it on the way out frees only what the cycle's own calls left in it.
  assert(error == nullptr && "the cycle is handed an empty error slot");
  auto free_error = on_scope_exit([&error] { g_clear_error(&error); });
  const std::size_t count = streams.size();

  std::vector<pollfd> waits;
  waits.reserve(count);
  for (ZylStream *stream : streams) {
    const gint fd = zyl_stream_get_fd(stream, &error);
    if (fd < 0)
      throw library_failure(error, "zyl_stream_get_fd");
    waits.push_back(pollfd{fd, POLLIN, 0});
  }

  FrameSet frames;
  if (count == 0)
    return frames;
  // Whatever is held when a failure leaves the cycle goes back to its stream.
  auto give_back_on_failure = on_scope_exit([&frames] { give_back_all(frames); });

  guint64 highest = 0;
  while (true) {
    const int ready = poll(waits.data(), waits.size(), wait_timeout_ms);
    if (ready == 0)
      continue;
    if (ready < 0) {
      if (errno == EAGAIN)
        continue;
      throw ErrnoException("");
    }

    for (std::size_t i = 0; i < count; ++i) {
      ZylStream *stream = streams[i];
      const bool held = frames.count(stream) != 0;
      // A dead descriptor fails only a stream that still needs a frame; one
      // that holds its frame may still complete the set with the others.
      if (const char *problem = dead_descriptor_problem(waits[i].revents)) {
        if (!held)
          throw dead_stream_failure(i, problem);
        stop_waiting_on_dead(waits[i]);
        continue;
      }
      if (held || (waits[i].revents & POLLIN) == 0)
        continue;
      ZylBuffer *buffer = zyl_stream_get_buffer(stream, &error);
      if (buffer == nullptr) {
        if (error != nullptr && error->code == no_buffer_ready) {
          g_clear_error(&error);
          continue;
        }
        throw library_failure(error, "zyl_stream_get_buffer");
      }
      ZylFrame *frame = zyl_buffer_get_frame(buffer);
      const guint64 timestamp = zyl_frame_get_timestamp(frame);
      waits[i].events = 0;
      if (timestamp > highest)
        highest = timestamp;
      // A frame the set has no memory left to take goes back at once.
      auto give_back_unstored = on_scope_exit([&] {
        if (frame != nullptr)
          give_back_frame(stream, &frame, nullptr);
      });
      frames[stream] = frame;
      give_back_unstored.dismiss();
    }
    if (frames.size() < count)
      continue;

    for (std::size_t j = 0; j < count; ++j) {
      const auto entry = frames.find(streams[j]);
      if (highest > zyl_frame_get_timestamp(entry->second)) {
        ZylFrame *frame = entry->second;
        give_back_frame(streams[j], &frame, nullptr);
        frames.erase(entry);
        // A dead stream that needs a frame again would never get one.
        if (is_dead(waits[j]))
          throw dead_stream_failure(j, dead_descriptor_problem(waits[j].events));
        waits[j].events = POLLIN;
      }
    }
    if (frames.size() == count) {
      give_back_on_failure.dismiss();
      return frames;
    }
  }
}
