// One statement of a recording, built in a buffer of its own without
// allocating, so that it can be built anywhere, a signal handler included.
#pragma once

#include <cstddef>
#include <cstdint>

class RecordLine {
public:
  // A newline or carriage return in the text would start another statement,
  // so it becomes a blank.
  RecordLine &text(const char *text) {
    for (; text != nullptr && *text != '\0'; ++text)
      put(*text == '\n' || *text == '\r' ? ' ' : *text);
    return *this;
  }
  RecordLine &number(std::uint64_t value) {
    char digits[20];
    int count = 0;
    do {
      digits[count++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    while (count > 0)
      put(digits[--count]);
    return *this;
  }
  // Ends the statement; whatever did not fit is cut off before the newline.
  RecordLine &finish() {
    buffer_[size_++] = '\n';
    return *this;
  }

  // The text so far, ended by a NUL, for an unfinished line.
  const char *c_str() {
    buffer_[size_] = '\0';
    return buffer_;
  }
  const char *data() const { return buffer_; }
  std::size_t size() const { return size_; }

private:
  void put(char c) {
    if (size_ + 1 < sizeof buffer_)
      buffer_[size_++] = c;
  }

  char buffer_[1024];
  std::size_t size_ = 0;
};
