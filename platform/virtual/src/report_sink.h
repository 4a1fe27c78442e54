// Where the accounting report goes: a string for zyl_virtual_report, or, as
// the process exits, straight into the report file without needing memory,
// which may be gone by then.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstring>
#include <string>
#include <type_traits>

namespace vcam {

class ReportSink {
public:
  // Writes each part in turn: text, or a number in decimal.
  template <typename... Parts>
  void put(const Parts &...parts) {
    (put_one(parts), ...);
  }

protected:
  ~ReportSink() = default;
  virtual void write(const char *text, std::size_t size) = 0;

private:
  void put_one(const char *text) { write(text, std::strlen(text)); }
  void put_one(const std::string &text) { write(text.data(), text.size()); }
  template <typename Number, typename = std::enable_if_t<std::is_integral_v<Number>>>
  void put_one(Number number) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
    write(digits, static_cast<std::size_t>(end - digits));
  }
};

class StringSink final : public ReportSink {
public:
  std::string text;

private:
  void write(const char *part, std::size_t size) override { text.append(part, size); }
};

// Writes through a buffer of its own to a descriptor it does not own.
class FileSink final : public ReportSink {
public:
  explicit FileSink(int fd) : fd_(fd) {}
  // Writes what is buffered; 0 when everything was written, else the errno
  // of the first write that failed.
  int finish();

private:
  void write(const char *part, std::size_t size) override;
  void flush();

  int fd_;
  int error_ = 0;
  std::size_t used_ = 0;
  char buffer_[4096];
};

}  // namespace vcam
