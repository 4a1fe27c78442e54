// quorlin: prints the timestamps of every set of frames that the three
// streams deliver with one timestamp, until SIGINT.
#include <csignal>
#include <exception>
#include <new>
#include <string>

#include <glib.h>

#include "frame_line.h"
#include "scope_guard.h"
#include "standard_streams.h"
#include "stream_handles.h"
#include "stream_setup.h"
#include "synchronization_cycle.h"

// Set only by on_stop_signal; read before each cycle.
volatile std::sig_atomic_t stop_requested = 0;

extern "C" void on_stop_signal(int) { stop_requested = 1; }

namespace {

// What the report says of a failure. Running out of memory is told as such:
// the library's own words for it would mean nothing to a person.
const char *report_text(const std::exception &failure) {
  if (dynamic_cast<const std::bad_alloc *>(&failure) != nullptr)
    return "out of memory";
  return failure.what();
}

}  // namespace

int main() {
  if (std::signal(SIGINT, on_stop_signal) == SIG_ERR) {
    g_print("Failed to install signal handler: %m");
    return -1;
  }

  GError *error = nullptr;
  StreamList streams;
  FrameSet frames;
  auto release = on_scope_exit([&] {
    give_back_all(frames);
    release_streams(streams);
    if (error != nullptr)
      g_error_free(error);
  });

  // A line leaves in one write once it is complete; until then it waits here.
  std::string line;
  try {
    ensure_standard_descriptors();
    streams = open_streams(error);
    while (stop_requested == 0) {
      frames = collect_synchronized_frames(streams, error);
      append_line_and_give_back(frames, line, &error);
      frames.clear();
      // A line that cannot be delivered fails the run at that line.
      write_standard_output(line);
    }
  } catch (const std::exception &failure) {
    // A line cut short by a refused give-back still comes out before the
    // report; should that write fail as well, the first failure is the one
    // reported.
    if (!line.empty()) {
      try {
        write_standard_output(line);
      } catch (const std::exception &) {
      }
    }
    write_failure_report(report_text(failure));
    return 1;
  }
  return 0;
}
