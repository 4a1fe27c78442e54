// quorlin: prints the timestamps of every set of frames that the three
// streams deliver with one timestamp, until SIGINT.
#include <charconv>
#include <csignal>
#include <exception>
#include <iostream>
#include <stdexcept>

#include <glib.h>

#include "library_error.h"
#include "scope_guard.h"
#include "stream_handles.h"
#include "stream_setup.h"
#include "synchronization_cycle.h"

// Set only by on_stop_signal; read before each cycle.
volatile std::sig_atomic_t stop_requested = 0;

extern "C" void on_stop_signal(int) { stop_requested = 1; }

namespace {

// Writes one line, each frame's timestamp followed by a space, giving every
// frame back as soon as its timestamp is out. Frames still in the set when a
// give-back fails are given back by the caller's guard.
void print_and_give_back(FrameSet &frames, GError **error) {
  for (auto &[stream, frame] : frames) {
    // to_chars skips the locale's num_put, the costliest part of a line, and
    // writes plain decimal whatever the locale.
    char digits[24];
    char *end = std::to_chars(digits, digits + sizeof digits - 1, zyl_frame_get_timestamp(frame)).ptr;
    *end++ = ' ';
    std::cout.write(digits, end - digits);
    if (!give_back_frame(stream, &frame, error)) {
      // The library refused this buffer; offering it again would fail too.
      frame = nullptr;
      throw library_failure(*error, "zyl_stream_buffer_unref");
    }
  }
  std::cout << '\n' << std::flush;
}

}  // namespace

int main() {
  if (std::signal(SIGINT, on_stop_signal) == SIG_ERR) {
    g_print("Failed to install signal handler: %m");
    return -1;
  }

  // From here on only std::cout writes standard output, so it keeps a buffer
  // of its own instead of passing every insertion through C stdio; the flush
  // per line is still one write.
  std::ios_base::sync_with_stdio(false);

  GError *error = nullptr;
  StreamList streams;
  FrameSet frames;
  auto release = on_scope_exit([&] {
    give_back_all(frames);
    release_streams(streams);
    if (error != nullptr)
      g_error_free(error);
  });

  try {
    streams = open_streams(error);
    while (stop_requested == 0) {
      frames = collect_synchronized_frames(streams, error);
      print_and_give_back(frames, &error);
      frames.clear();
    }
  } catch (const std::exception &failure) {
    // std::cerr is tied to std::cout, so a partial line is flushed first.
    std::cerr << "quorlin: " << failure.what() << '\n' << std::flush;
    return 1;
  }
  return 0;
}
