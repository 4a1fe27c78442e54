// The line that main prints for each synchronised set.
#include "frame_line.h"

#include <charconv>

#include "library_error.h"

void append_line_and_give_back(FrameSet &frames, std::string &line, GError **error) {
  // The frames of a set carry one timestamp: its digits are worked out once.
  char digits[24];
  std::size_t length = 0;
  guint64 formatted = 0;
  for (auto &[stream, frame] : frames) {
    const guint64 timestamp = zyl_frame_get_timestamp(frame);
    if (length == 0 || timestamp != formatted) {
      // to_chars writes plain decimal whatever the locale, and skips the
      // locale's number formatting, the costliest part of a line.
      char *end = std::to_chars(digits, digits + sizeof digits - 1, timestamp).ptr;
      *end++ = ' ';
      length = static_cast<std::size_t>(end - digits);
      formatted = timestamp;
    }
    line.append(digits, length);
    if (!give_back_frame(stream, &frame, error)) {
      // The library refused this buffer; offering it again would fail too.
      frame = nullptr;
      throw library_failure(*error, "zyl_stream_buffer_unref");
    }
  }
  line += '\n';
}
