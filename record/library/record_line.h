// One statement of a recording, built without the C library's allocator, so
// that it can be built anywhere, a signal handler included. Short statements
// stay in the line itself; a longer one (a long message, a long answer) moves
// to pages of its own, so that no length cuts what is recorded.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <sys/mman.h>

// A statement's words and numbers written one after the other where room
// was made sure of beforehand, with no check a piece.
class Pieces {
public:
  explicit Pieces(char *at) : at_(at) {}
  // The recorder's own words.
  template <std::size_t N>
  Pieces &text(const char (&words)[N]) {
    std::memcpy(at_, words, N - 1);
    at_ += N - 1;
    return *this;
  }
  Pieces &text(const char *words, std::size_t length) {
    std::memcpy(at_, words, length);
    at_ += length;
    return *this;
  }
  // At most 20 bytes.
  Pieces &number(std::uint64_t value) {
    // Most numbers of a statement are a stream's index or whole seconds.
    if (value < 10) {
      *at_++ = static_cast<char>('0' + value);
      return *this;
    }
    // From the end: eight digits a 64-bit division, then two a 32-bit one.
    char digits[24];
    int at = 24;
    while (value >= 100000000) {
      at -= 8;
      eight_digits(digits + at, static_cast<std::uint32_t>(value % 100000000));
      value /= 100000000;
    }
    std::uint32_t rest = static_cast<std::uint32_t>(value);
    while (rest >= 100) {
      at -= 2;
      std::memcpy(digits + at, pairs + rest % 100 * 2, 2);
      rest /= 100;
    }
    if (rest >= 10) {
      at -= 2;
      std::memcpy(digits + at, pairs + rest * 2, 2);
    } else {
      digits[--at] = static_cast<char>('0' + rest);
    }
    return text(digits + at, static_cast<std::size_t>(24 - at));
  }
  // Nanoseconds as seconds with nine decimals: at most 30 bytes.
  Pieces &seconds(std::uint64_t ns) {
    number(ns / 1000000000);
    const std::uint32_t part = static_cast<std::uint32_t>(ns % 1000000000);
    at_[0] = '.';
    at_[1] = static_cast<char>('0' + part / 100000000);
    eight_digits(at_ + 2, part % 100000000);
    at_ += 10;
    return *this;
  }
  char *end() const { return at_; }

private:
  // The decimal digits of 0 to 99, two a number.
  static constexpr const char *pairs =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";

  // Writes the eight digits of `value`, below 10^8, leading zeros included.
  static void eight_digits(char *to, std::uint32_t value) {
    const std::uint32_t high = value / 10000;
    const std::uint32_t low = value % 10000;
    std::memcpy(to, pairs + high / 100 * 2, 2);
    std::memcpy(to + 2, pairs + high % 100 * 2, 2);
    std::memcpy(to + 4, pairs + low / 100 * 2, 2);
    std::memcpy(to + 6, pairs + low % 100 * 2, 2);
  }

  char *at_;
};

class RecordLine {
public:
  RecordLine() = default;
  ~RecordLine() { release(); }
  RecordLine(const RecordLine &) = delete;
  RecordLine &operator=(const RecordLine &) = delete;

  // The recorder's own words, which hold no newline: text from elsewhere
  // goes through quoted().
  RecordLine &text(const char *text) {
    if (text == nullptr)
      return *this;
    const std::size_t length = std::strlen(text);
    if (room_for(length)) {
      std::memcpy(data_ + size_, text, length);
      size_ += length;
    }
    return *this;
  }
  // Text that came from the library or the program, of any content: as it
  // is when it reads back the same, otherwise quoted with escapes.
  RecordLine &quoted(const char *text) { return quoted(text, text != nullptr ? std::strlen(text) : 0); }
  RecordLine &quoted(const char *text, std::size_t length) { return quoted(text, length, false); }
  // The same for a value that is one word of its statement: quoted when it
  // holds a blank too.
  RecordLine &quoted_word(const char *text) { return quoted(text, text != nullptr ? std::strlen(text) : 0, true); }
  RecordLine &quoted_word(const char *text, std::size_t length) { return quoted(text, length, true); }
  RecordLine &quoted(const char *text, std::size_t length, bool one_word) {
    if (reads_back_as_is(text, length) && (!one_word || std::memchr(text, ' ', length) == nullptr)) {
      for (std::size_t i = 0; i < length; ++i)
        put(text[i]);
      return *this;
    }
    static const char hex[] = "0123456789abcdef";
    put('"');
    for (std::size_t i = 0; i < length; ++i) {
      const unsigned char c = static_cast<unsigned char>(text[i]);
      if (c == '"' || c == '\\') {
        put('\\');
        put(static_cast<char>(c));
      } else if (c == '\n') {
        put('\\');
        put('n');
      } else if (c == '\t') {
        put('\\');
        put('t');
      } else if (c == '\r') {
        put('\\');
        put('r');
      } else if (c < 32 || c == 127) {
        put('\\');
        put('x');
        put(hex[c >> 4]);
        put(hex[c & 15]);
      } else {
        put(static_cast<char>(c));
      }
    }
    put('"');
    return *this;
  }
  // One byte as it is, for text gathered before it is quoted.
  RecordLine &raw(char c) {
    put(c);
    return *this;
  }
  RecordLine &number(std::uint64_t value) {
    if (room_for(20))
      size_ = static_cast<std::size_t>(Pieces(data_ + size_).number(value).end() - data_);
    return *this;
  }
  RecordLine &signed_number(std::int64_t value) {
    if (value < 0) {
      put('-');
      return number(0 - static_cast<std::uint64_t>(value));
    }
    return number(static_cast<std::uint64_t>(value));
  }
  // Nanoseconds as seconds with nine decimals.
  RecordLine &seconds(std::uint64_t ns) {
    if (room_for(30))
      size_ = static_cast<std::size_t>(Pieces(data_ + size_).seconds(ns).end() - data_);
    return *this;
  }
  // Empties the line for a short statement, at most `short_statement`
  // bytes, written piece by piece with no check (a line always has room for
  // one); written_to() then takes its end.
  static constexpr std::size_t short_statement = 256;
  Pieces short_pieces() {
    size_ = 0;
    return Pieces(data_);
  }
  void written_to(const Pieces &pieces) { size_ = static_cast<std::size_t>(pieces.end() - data_); }
  RecordLine &finish() {
    if (size_ + 1 >= capacity_ && !grow())
      data_[size_ - 1] = '\n';
    else
      data_[size_++] = '\n';
    return *this;
  }
  // Empties the line for another statement.
  void clear() { size_ = 0; }

  // The text so far, ended by a NUL, for an unfinished line.
  const char *c_str() {
    put('\0');
    --size_;
    return data_;
  }
  const char *data() const { return data_; }
  std::size_t size() const { return size_; }
  // False once pages for a long line could not be had: the line is then
  // cut, and the recorder says so.
  bool whole() const { return whole_; }

private:
  // Unquoted text reads back as written, with its blanks inside: not empty,
  // no blank at either end, no quote first, nothing below 32.
  static bool reads_back_as_is(const char *text, std::size_t length) {
    if (length == 0 || text[0] == ' ' || text[length - 1] == ' ' || text[0] == '"')
      return false;
    for (std::size_t i = 0; i < length; ++i) {
      const unsigned char c = static_cast<unsigned char>(text[i]);
      if (c < 32 || c == 127)
        return false;
    }
    return true;
  }

  // Whether `count` more bytes fit, after growing if need be.
  bool room_for(std::size_t count) {
    while (size_ + count >= capacity_) {
      if (!grow())
        return false;
    }
    return true;
  }

  void put(char c) {
    if (size_ + 1 >= capacity_ && !grow())
      return;
    data_[size_++] = c;
  }

  // errno stays as it was: a line is built between the program's calls.
  bool grow() {
    const std::size_t capacity = capacity_ * 2 < 65536 ? 65536 : capacity_ * 2;
    const int saved = errno;
    void *pages = mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    errno = saved;
    if (pages == MAP_FAILED) {
      whole_ = false;
      return false;
    }
    std::memcpy(pages, data_, size_);
    release();
    data_ = static_cast<char *>(pages);
    capacity_ = capacity;
    return true;
  }

  void release() {
    if (data_ != inline_)
      munmap(data_, capacity_);
    data_ = inline_;
    capacity_ = sizeof inline_;
  }

  char inline_[512];
  char *data_ = inline_;
  std::size_t capacity_ = sizeof inline_;
  std::size_t size_ = 0;
  bool whole_ = true;
};
