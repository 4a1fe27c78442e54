// The line that main prints for each synchronised set.
#include "frame_line.h"

#include <charconv>
#include <cstring>

#include "library_error.h"

void append_frame_line(FrameSet &frames, std::string &line, GError **error) {
  // The frames of a set carry one timestamp: its digits are worked out once
  // and copied for the others. The text gathers here and goes into the line
  // in few appends; all of it is in the line before a failure leaves.
  char digits[24];
  std::size_t digit_count = 0;
  guint64 formatted = 0;
  char text[256];
  std::size_t used = 0;
  for (auto &[stream, frame] : frames) {
    const guint64 timestamp = zyl_frame_get_timestamp(frame);
    if (digit_count == 0 || timestamp != formatted) {
      // to_chars writes plain decimal whatever the locale, and skips the
      // locale's number formatting, the costliest part of a line.
      char *end = std::to_chars(digits, digits + sizeof digits - 1, timestamp).ptr;
      *end++ = ' ';
      digit_count = static_cast<std::size_t>(end - digits);
      formatted = timestamp;
    }
    // The whole of digits is copied, a fixed size the compiler copies in
    // place; only digit_count of it counts.
    if (used + sizeof digits > sizeof text) {
      line.append(text, used);
      used = 0;
    }
    std::memcpy(text + used, digits, sizeof digits);
    used += digit_count;
    if (!give_back_frame(stream, &frame, error)) {
      line.append(text, used);
      // The library refused this buffer; offering it again would fail too.
      frame = nullptr;
      throw library_failure(*error, "zyl_stream_buffer_unref");
    }
  }
  line.append(text, used);
  line.push_back('\n');
}
