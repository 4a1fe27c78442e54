// The line that main prints for each synchronised set.
#include "frame_line.h"

#include <charconv>

#include "library_error.h"

void append_frame_line(FrameSet &frames, std::string &line, GError **error) {
  for (auto &[stream, frame] : frames) {
    // to_chars writes plain decimal whatever the locale, and skips the
    // locale's number formatting, the costliest part of a line.
    char digits[24];
    char *end = std::to_chars(digits, digits + sizeof digits - 1, zyl_frame_get_timestamp(frame)).ptr;
    *end++ = ' ';
    line.append(digits, end);
    if (!give_back_frame(stream, &frame, error)) {
      // The library refused this buffer; offering it again would fail too.
      frame = nullptr;
      throw library_failure(*error, "zyl_stream_buffer_unref");
    }
  }
  line += '\n';
}
