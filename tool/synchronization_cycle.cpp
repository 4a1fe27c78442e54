// One synchronisation cycle: one frame per stream, all with the same timestamp.
#include "synchronization_cycle.h"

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

// A descriptor that reports only an error or a hang-up would wake every wait
// at once without ever delivering a frame, so the cycle could never finish.
void check_descriptor(const pollfd &wait, std::size_t index) {
  if ((wait.revents & POLLIN) != 0)
    return;
  const char *problem = nullptr;
  if ((wait.revents & POLLNVAL) != 0)
    problem = "is not open";
  else if ((wait.revents & POLLERR) != 0)
    problem = "reported an error";
  else if ((wait.revents & POLLHUP) != 0)
    problem = "hung up";
  if (problem != nullptr)
    throw std::runtime_error("stream " + std::to_string(index) + ": descriptor " + problem);
}

}  // namespace

FrameSet collect_synchronized_frames(StreamList streams, GError *error) {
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
      check_descriptor(waits[i], i);
      ZylStream *stream = streams[i];
      if (frames.count(stream) != 0 || (waits[i].revents & POLLIN) == 0)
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
      frames[stream] = frame;
    }
    if (frames.size() < count)
      continue;

    for (std::size_t j = 0; j < count; ++j) {
      const auto entry = frames.find(streams[j]);
      if (highest > zyl_frame_get_timestamp(entry->second)) {
        ZylFrame *frame = entry->second;
        give_back_frame(streams[j], &frame, nullptr);
        frames.erase(entry);
        waits[j].events = POLLIN;
      }
    }
    if (frames.size() == count) {
      give_back_on_failure.dismiss();
      return frames;
    }
  }
}
