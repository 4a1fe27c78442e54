// Demo of the video stream library: the three streams quorlin opens, each polled, fetched from and given back
// until it delivered the requested number of frames or hung up. Built against zylstream.h and quorlin's set-up.
#include <poll.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <string>
#include <vector>

#include <glib-object.h>

#include "scope_guard.h"
#include "stream_setup.h"
#include "zylstream.h"

namespace {

// Takes the error out of the slot, so the slot is empty again for the next call.
[[noreturn]] void fail(const char *what, GError *&error) {
  std::string text = std::string(what) + ": " + (error != nullptr ? error->message : "(no error set)");
  g_clear_error(&error);
  throw std::runtime_error(text);
}

// The monotonic clock has an arbitrary base, so only differences between two readings mean
// anything, and setting the wall clock cannot shift the deadline.
double seconds_now() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// One entry per stream, at the same index as in streams and waits. A stream is finished once ended
// is set or frames reaches the wanted count.
struct Progress {
  unsigned long frames = 0;
  guint64 last = 0;
  bool ended = false;
};

int run(unsigned long wanted) {
  GError *error = nullptr;
  StreamList streams = open_streams(nullptr);
  // Every failure below throws, so this guard is what releases the streams on those paths as well
  // as on the normal return.
  auto release = on_scope_exit([&streams] { release_streams(streams); });

  std::vector<pollfd> waits;
  for (ZylStream *stream : streams) {
    int fd = zyl_stream_get_fd(stream, &error);
    if (fd < 0)
      fail("stream descriptor", error);
    waits.push_back({fd, POLLIN, 0});
  }
  std::vector<Progress> progress(streams.size());
  // The limit covers the whole run, not each wait. The one-second poll timeout lets the loop come
  // back to check it even when no stream reports anything.
  const double deadline = seconds_now() + 30.0;
  auto done = [&] {
    for (const Progress &p : progress) {
      if (!p.ended && p.frames < wanted)
        return false;
    }
    return true;
  };
  while (!done()) {
    if (seconds_now() > deadline)
      throw std::runtime_error("no progress within 30 s");
    int ready = poll(waits.data(), waits.size(), 1000);
    if (ready < 0 && errno != EINTR && errno != EAGAIN)
      throw std::runtime_error(std::strerror(errno));
    for (std::size_t i = 0; i < streams.size(); ++i) {
      Progress &p = progress[i];
      // A hang-up with POLLIN still set leaves frames to fetch, so the stream ends only once
      // POLLIN is gone. Clearing events alone would not silence POLLHUP; poll skips a negative
      // descriptor and zeroes its revents.
      if ((waits[i].revents & POLLHUP) != 0 && (waits[i].revents & POLLIN) == 0) {
        p.ended = true;
        waits[i].events = 0;
        waits[i].fd = -1;
      }
      if ((waits[i].revents & POLLIN) == 0 || p.frames >= wanted)
        continue;
      ZylBuffer *buffer = zyl_stream_get_buffer(streams[i], &error);
      if (buffer == nullptr) {
        if (error != nullptr && error->code == ZYL_ERROR_NO_BUFFER) {
          g_clear_error(&error);
          continue;
        }
        fail("fetch", error);
      }
      // The timestamp must be read before the give-back, because the frame handle designates the
      // buffer.
      guint64 timestamp = zyl_frame_get_timestamp(zyl_buffer_get_frame(buffer));
      // Timestamps must strictly increase within a stream: 200 after 200 throws as well. The first
      // frame has no predecessor and is exempt.
      if (p.frames > 0 && timestamp <= p.last)
        throw std::runtime_error("timestamps went backwards");
      p.last = timestamp;
      ++p.frames;
      if (!zyl_stream_buffer_unref(streams[i], &buffer, &error))
        fail("give-back", error);
      // Stops POLLIN from a finished stream waking poll while the others still need frames.
      if (p.frames >= wanted)
        waits[i].events = 0;
    }
  }
  for (std::size_t i = 0; i < progress.size(); ++i) {
    std::printf("stream %zu: %lu frames, last timestamp %" G_GUINT64_FORMAT "%s\n", i, progress[i].frames,
                progress[i].last, progress[i].ended ? ", hung up" : "");
  }
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  unsigned long wanted = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 30;
  try {
    return run(wanted);
  } catch (const std::exception &failure) {
    std::fprintf(stderr, "zylstream_demo: %s\n", failure.what());
    return 1;
  }
}
