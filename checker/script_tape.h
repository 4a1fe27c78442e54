// The fuzz input read as a tape of platform decisions, one call at a time.
#pragma once

#include <cstddef>
#include <cstdint>

// Each platform call that has a choice to make takes its next byte(s) from
// the tape, so the input decides what happens in the order the tool asks.
class ScriptTape {
public:
  ScriptTape(const std::uint8_t *data, std::size_t size) : data_(data), size_(size) {}

  bool empty() const { return position_ >= size_; }

  // The next byte; past the end, 0.
  std::uint8_t byte() { return empty() ? 0 : data_[position_++]; }

  // The next eight bytes, little-endian; missing bytes read as 0.
  std::uint64_t u64() {
    std::uint64_t value = 0;
    for (int shift = 0; shift < 64; shift += 8)
      value |= static_cast<std::uint64_t>(byte()) << shift;
    return value;
  }

private:
  const std::uint8_t *data_;
  std::size_t size_;
  std::size_t position_ = 0;
};
