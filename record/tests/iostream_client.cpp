// A client of the library that prints with C++ iostreams in sync with
// stdio (through fwrite, putc and fflush underneath): one stream, waiting
// with poll, each frame's line ("I TIMESTAMP") printed and flushed once the
// frame is given back; exits 0 once the stream hangs up.
#include <iostream>

#include <poll.h>

#include <glib-object.h>

#include "zylstream.h"

namespace {

// Gives the stream back to the library on every way out.
struct StreamGuard {
  ZylStream *stream;
  ~StreamGuard() {
    if (stream != nullptr)
      g_object_unref(stream);
  }
};

}  // namespace

int main() {
  ZylMap *settings = zyl_map_new();
  zyl_map_set_uint32(settings, "format", 3);
  zyl_map_set_uint32(settings, "width", 640);
  zyl_map_set_uint32(settings, "height", 360);
  zyl_map_set_boolean(settings, "socket.blocking", FALSE);
  const StreamGuard guard{zyl_stream_new(settings, nullptr, nullptr)};
  if (guard.stream == nullptr || !zyl_stream_start(guard.stream, nullptr))
    return 1;
  pollfd one{zyl_stream_get_fd(guard.stream, nullptr), POLLIN, 0};
  while (poll(&one, 1, -1) > 0 && (one.revents & POLLIN) != 0) {
    ZylBuffer *buffer = zyl_stream_get_buffer(guard.stream, nullptr);
    if (buffer == nullptr)
      continue;
    const guint64 timestamp = zyl_frame_get_timestamp(zyl_buffer_get_frame(buffer));
    zyl_stream_buffer_unref(guard.stream, &buffer, nullptr);
    std::cout << "I " << timestamp << std::endl;
  }
  return 0;
}
