/*
 * Copies or escapes the text in one pass from left to right. ASCII bytes are settled by their own
 * value; a byte from 0x80 up goes to sequence_length first, whose answer decides between copying a
 * whole sequence and writing hex. Each step consumes at least one byte, so the loop ends on any
 * input.
 */
#include "escaped_text.h"

namespace {

void append_hex(std::string &out, unsigned char byte) {
  static constexpr char digits[] = "0123456789abcdef";
  out += "\\x";
  out += digits[byte >> 4];
  out += digits[byte & 0xf];
}

// The length of the well-formed UTF-8 sequence of two or more bytes that
// starts at `at`, or 0 when there is none there. Overlong forms, surrogates
// and code points past U+10FFFF are not well formed.
std::size_t sequence_length(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xbf;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    // Some leads narrow the second byte: 0xe0 0x80 would be overlong, and 0xed 0xa0 would start
    // the surrogates at U+D800.
    if (lead == 0xe0)
      low = 0xa0;
    if (lead == 0xed)
      high = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0)
      low = 0x90;
    if (lead == 0xf4)
      high = 0x8f;
  } else {
    return 0;
  }
  // Must come before the reads below, which would otherwise run past the end of a cut-off
  // sequence.
  if (at + length > text.size())
    return 0;
  if (byte(at + 1) < low || byte(at + 1) > high)
    return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(at + i) < 0x80 || byte(at + i) > 0xbf)
      return 0;
  }
  return length;
}

}  // namespace

std::string escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x20 && byte < 0x7f) {
      // Doubled so that a backslash and an n in the input stay distinct from an escaped newline.
      if (byte == '\\')
        out += '\\';
      out += static_cast<char>(byte);
      ++i;
      continue;
    }
    if (byte == '\n' || byte == '\t' || byte == '\r') {
      out += byte == '\n' ? "\\n" : byte == '\t' ? "\\t" : "\\r";
      ++i;
      continue;
    }
    const std::size_t length = byte >= 0x80 ? sequence_length(text, i) : 0;
    // U+0080..U+009F is 0xc2 followed by 0x80..0x9f.
    const bool c1_control = length == 2 && byte == 0xc2 && static_cast<unsigned char>(text[i + 1]) <= 0x9f;
    // A malformed lead costs one byte only, so 0xe2 0x41 gives \xe2 and then A.
    if (length == 0 || c1_control) {
      const std::size_t count = c1_control ? 2 : 1;
      for (std::size_t j = 0; j < count; ++j)
        append_hex(out, static_cast<unsigned char>(text[i + j]));
      i += count;
      continue;
    }
    out.append(text.substr(i, length));
    i += length;
  }
  return out;
}
