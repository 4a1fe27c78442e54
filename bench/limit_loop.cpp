// The least a program can do for quorlin's output on the same library: one
// wait, n fetches, n give-backs and one write per synchronised set. The flood
// benchmark measures quorlin against it.
#include <array>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <glib-object.h>
#include <poll.h>
#include <unistd.h>

#include <zylstream.h>

namespace {

// Opens three streams and prints a line each time the frames held from all of them share one
// timestamp, until SIGINT. Each pass polls for the streams with no frame in hand and fetches at
// most one frame from each. Once three are held, those older than the newest go back and their
// streams are waited on again. held, waits and holding must change together: a held frame has
// events 0, an empty slot has POLLIN, and holding counts the held ones.
constexpr std::size_t stream_count = 3;

// Read only at the head of the loop, so a line being built is still written before the program
// ends.
volatile std::sig_atomic_t stop = 0;

extern "C" void on_stop(int) { stop = 1; }

// unique_ptr skips its deleter for null, so a failed call's result never reaches g_object_unref.
struct Unref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
struct Free {
  void operator()(gpointer memory) const { g_free(memory); }
};

// error may be null, as when the resolution count is wrong although the call itself succeeded.
[[noreturn]] void die(const char *what, const GError *error) {
  std::fprintf(stderr, "limit_loop: %s: %s\n", what, error != nullptr ? error->message : "failed");
  std::exit(1);
}

ZylMap *settings(guint32 format, guint32 width, guint32 height) {
  ZylMap *map = zyl_map_new();
  zyl_map_set_uint32(map, "format", format);
  zyl_map_set_uint32(map, "width", width);
  zyl_map_set_uint32(map, "height", height);
  // Waiting is left to poll(); the loop takes ZYL_ERROR_NO_BUFFER to mean that nothing has come
  // yet.
  zyl_map_set_boolean(map, "socket.blocking", FALSE);
  return map;
}

// The same three streams as quorlin's set-up.
std::array<ZylStream *, stream_count> open_streams() {
  GError *error = nullptr;
  std::unique_ptr<ZylMap, Unref> filter(zyl_map_new());
  zyl_map_set_uint32(filter.get(), "format", 3);
  zyl_map_set_string(filter.get(), "select", "minmax");
  std::unique_ptr<ZylChannel, Unref> channel(zyl_channel_get(1, &error));
  if (!channel)
    die("zyl_channel_get", error);
  std::unique_ptr<ZylResolutionSet, Free> sizes(zyl_channel_get_resolutions(channel.get(), filter.get(), &error));
  if (!sizes || sizes->count != 2)
    die("zyl_channel_get_resolutions", error);
  // This order is also the order of the timestamps in the line. The maps are not released here,
  // since zyl_stream_new takes them over.
  ZylMap *maps[stream_count] = {settings(0, 1920, 1080),
                                settings(3, sizes->entries[0].width, sizes->entries[0].height),
                                settings(3, sizes->entries[1].width, sizes->entries[1].height)};
  std::array<ZylStream *, stream_count> streams{};
  for (std::size_t i = 0; i < stream_count; ++i) {
    streams[i] = zyl_stream_new(maps[i], nullptr, &error);
    if (streams[i] == nullptr || !zyl_stream_start(streams[i], &error))
      die("opening a stream", error);
  }
  return streams;
}

}  // namespace

int main() {
  // Installed before set-up, so an early SIGINT skips the loop and the streams are still released.
  std::signal(SIGINT, on_stop);
  std::array<ZylStream *, stream_count> streams = open_streams();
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
  // A guint64 has at most 20 digits; with its space that is 21, so three stamps and the newline
  // fit in 64 bytes.
  char line[stream_count * 21 + 1];
  while (stop == 0) {
    // The timeout brings the loop back to check stop within a second, even if SIGINT lands just
    // before the wait.
    if (poll(waits.data(), stream_count, 1000) < 0) {
      if (errno == EINTR || errno == EAGAIN)
        continue;
      std::perror("limit_loop: poll");
      return 1;
    }
    for (std::size_t i = 0; i < stream_count; ++i) {
      if (held[i] != nullptr || (waits[i].revents & POLLIN) == 0)
        continue;
      held[i] = zyl_stream_get_buffer(streams[i], &error);
      if (held[i] == nullptr) {
        if (error->code != ZYL_ERROR_NO_BUFFER)
          die("zyl_stream_get_buffer", error);
        // GLib wants the error null again before it is passed to another call.
        g_clear_error(&error);
        continue;
      }
      stamps[i] = zyl_frame_get_timestamp(zyl_buffer_get_frame(held[i]));
      // Otherwise a descriptor that stays readable would make poll() return at once while the
      // other streams are still awaited.
      waits[i].events = 0;
      ++holding;
    }
    if (holding < stream_count)
      continue;

    // With stamps 10, 12, 12 the first frame goes back and holding drops to 2; if its stream then
    // brings 14, the two 12s go back in turn.
    guint64 highest = 0;
    for (guint64 stamp : stamps)
      highest = stamp > highest ? stamp : highest;
    bool complete = true;
    for (std::size_t i = 0; i < stream_count; ++i) {
      if (stamps[i] == highest)
        continue;
      // An older frame goes back, and its stream is waited on again.
      complete = false;
      // The loop relies on this call to set held[i] to null, which lets the stream be fetched from
      // again.
      zyl_stream_buffer_unref(streams[i], &held[i], nullptr);
      waits[i].events = POLLIN;
      --holding;
    }
    if (!complete)
      continue;

    char *end = line;
    for (std::size_t i = 0; i < stream_count; ++i) {
      end = std::to_chars(end, line + sizeof line, stamps[i]).ptr;
      *end++ = ' ';
      zyl_stream_buffer_unref(streams[i], &held[i], nullptr);
      waits[i].events = POLLIN;
    }
    holding = 0;
    *end++ = '\n';
    if (write(STDOUT_FILENO, line, static_cast<std::size_t>(end - line)) < 0)
      return 1;
  }
  for (ZylStream *stream : streams)
    g_object_unref(stream);
  return 0;
}
