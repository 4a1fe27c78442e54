// The reference loop: what a program must spend on quorlin's output on the
// same library, with nothing of its own: quorlin's own set-up, then fixed
// arrays, no heap, no iostreams, one write a set. The benchmarks measure
// quorlin against it in two modes:
//
//   reference_loop required   the library calls quorlin's cycle is built from,
//                             in its order: every stream's descriptor at the
//                             start of each set; per fetch the buffer, its
//                             frame and the timestamp; every timestamp again
//                             in the prune pass and when the line is written;
//                             one give-back per frame, in the order of the
//                             stream handles (21 calls a set for three
//                             streams that agree at once)
//   reference_loop floor      the least any program needs: descriptors asked
//                             once, per set one fetch, frame, timestamp and
//                             give-back per stream (12 calls a set)
#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <string>

#include <glib-object.h>
#include <poll.h>
#include <unistd.h>

#include <zylstream.h>

#include "scope_guard.h"
#include "stream_setup.h"

namespace {

constexpr std::size_t stream_count = 3;

volatile std::sig_atomic_t stop = 0;

extern "C" void on_stop(int) { stop = 1; }

[[noreturn]] void die(const char *what, const GError *error) {
  std::fprintf(stderr, "reference_loop: %s: %s\n", what, error != nullptr ? error->message : "failed");
  std::exit(1);
}

// One line of timestamps, each followed by a space; its digits are worked
// out once when all are equal, as they are.
class Line {
public:
  void add(guint64 stamp) {
    if (end_ == text_ || stamp != last_) {
      digits_end_ = std::to_chars(digits_, digits_ + sizeof digits_, stamp).ptr;
      *digits_end_++ = ' ';
      last_ = stamp;
    }
    const std::size_t size = static_cast<std::size_t>(digits_end_ - digits_);
    std::memcpy(end_, digits_, size);
    end_ += size;
  }
  // Ends the line and writes it in one write(2).
  bool write_out() {
    *end_++ = '\n';
    const std::size_t size = static_cast<std::size_t>(end_ - text_);
    end_ = text_;
    return write(STDOUT_FILENO, text_, size) == static_cast<ssize_t>(size);
  }

private:
  char text_[stream_count * 21 + 1];
  char *end_ = text_;
  char digits_[24];
  char *digits_end_ = digits_;
  guint64 last_ = 0;
};

// False when the wait must be left: a stop, or a failure (reported).
bool wait_for_frames(pollfd *waits, bool *failed) {
  if (poll(waits, stream_count, 1000) >= 0)
    return true;
  if (errno == EAGAIN || (errno == EINTR && stop == 0))
    return true;
  if (errno != EINTR) {
    std::perror("reference_loop: poll");
    *failed = true;
  }
  return false;
}

ZylBuffer *fetch(ZylStream *stream, GError **error) {
  ZylBuffer *buffer = zyl_stream_get_buffer(stream, error);
  if (buffer == nullptr) {
    if ((*error)->code != ZYL_ERROR_NO_BUFFER)
      die("zyl_stream_get_buffer", *error);
    g_clear_error(error);
  }
  return buffer;
}

// The calls of quorlin's cycle and line, in their order, and nothing else.
int run_required(const std::array<ZylStream *, stream_count> &streams) {
  // The line's order, the ascending handle values, is worked out once.
  std::array<std::size_t, stream_count> order{};
  for (std::size_t i = 0; i < stream_count; ++i)
    order[i] = i;
  std::sort(order.begin(), order.end(),
            [&streams](std::size_t a, std::size_t b) { return std::less<ZylStream *>()(streams[a], streams[b]); });

  GError *error = nullptr;
  std::array<pollfd, stream_count> waits{};
  std::array<ZylFrame *, stream_count> held{};
  Line line;
  bool failed = false;
  while (stop == 0) {
    for (std::size_t i = 0; i < stream_count; ++i) {
      waits[i] = pollfd{zyl_stream_get_fd(streams[i], &error), POLLIN, 0};
      if (waits[i].fd < 0)
        die("zyl_stream_get_fd", error);
    }
    std::size_t holding = 0;
    guint64 highest = 0;
    while (holding < stream_count) {
      if (!wait_for_frames(waits.data(), &failed))
        return failed ? 1 : 0;
      for (std::size_t i = 0; i < stream_count; ++i) {
        if (held[i] != nullptr || (waits[i].revents & POLLIN) == 0)
          continue;
        ZylBuffer *buffer = fetch(streams[i], &error);
        if (buffer == nullptr)
          continue;
        held[i] = zyl_buffer_get_frame(buffer);
        const guint64 stamp = zyl_frame_get_timestamp(held[i]);
        highest = stamp > highest ? stamp : highest;
        waits[i].events = 0;
        ++holding;
      }
      if (holding < stream_count)
        continue;
      for (std::size_t i = 0; i < stream_count; ++i) {
        if (highest > zyl_frame_get_timestamp(held[i])) {
          ZylBuffer *slot = reinterpret_cast<ZylBuffer *>(held[i]);
          zyl_stream_buffer_unref(streams[i], &slot, nullptr);
          held[i] = nullptr;
          waits[i].events = POLLIN;
          --holding;
        }
      }
    }
    for (std::size_t i : order) {
      line.add(zyl_frame_get_timestamp(held[i]));
      ZylBuffer *slot = reinterpret_cast<ZylBuffer *>(held[i]);
      zyl_stream_buffer_unref(streams[i], &slot, nullptr);
      held[i] = nullptr;
    }
    if (!line.write_out())
      return 1;
  }
  return 0;
}

// The least any program does: descriptors asked once, one timestamp read per frame.
int run_floor(const std::array<ZylStream *, stream_count> &streams) {
  GError *error = nullptr;
  // A stream's descriptor does not change while it runs, so it is asked once.
  std::array<pollfd, stream_count> waits{};
  for (std::size_t i = 0; i < stream_count; ++i) {
    waits[i] = pollfd{zyl_stream_get_fd(streams[i], &error), POLLIN, 0};
    if (waits[i].fd < 0)
      die("zyl_stream_get_fd", error);
  }

  std::array<ZylBuffer *, stream_count> held{};
  std::array<guint64, stream_count> stamps{};
  std::size_t holding = 0;
  Line line;
  bool failed = false;
  while (stop == 0) {
    if (!wait_for_frames(waits.data(), &failed))
      return failed ? 1 : 0;
    for (std::size_t i = 0; i < stream_count; ++i) {
      if (held[i] != nullptr || (waits[i].revents & POLLIN) == 0)
        continue;
      held[i] = fetch(streams[i], &error);
      if (held[i] == nullptr)
        continue;
      stamps[i] = zyl_frame_get_timestamp(zyl_buffer_get_frame(held[i]));
      waits[i].events = 0;
      ++holding;
    }
    if (holding < stream_count)
      continue;

    guint64 highest = 0;
    for (guint64 stamp : stamps)
      highest = stamp > highest ? stamp : highest;
    bool complete = true;
    for (std::size_t i = 0; i < stream_count; ++i) {
      if (stamps[i] == highest)
        continue;
      // An older frame goes back, and its stream is waited on again.
      complete = false;
      zyl_stream_buffer_unref(streams[i], &held[i], nullptr);
      waits[i].events = POLLIN;
      --holding;
    }
    if (!complete)
      continue;

    for (std::size_t i = 0; i < stream_count; ++i) {
      line.add(stamps[i]);
      zyl_stream_buffer_unref(streams[i], &held[i], nullptr);
      waits[i].events = POLLIN;
    }
    holding = 0;
    if (!line.write_out())
      return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  const std::string mode = argc == 2 ? argv[1] : "";
  if (mode != "required" && mode != "floor") {
    std::fputs("usage: reference_loop required|floor\n", stderr);
    return 2;
  }
  std::signal(SIGINT, on_stop);
  StreamList opened;
  auto release = on_scope_exit([&opened] { release_streams(opened); });
  try {
    opened = open_streams(nullptr);
  } catch (const std::exception &failure) {
    std::fprintf(stderr, "reference_loop: %s\n", failure.what());
    return 1;
  }
  std::array<ZylStream *, stream_count> streams{};
  std::copy_n(opened.begin(), stream_count, streams.begin());
  return mode == "required" ? run_required(streams) : run_floor(streams);
}
