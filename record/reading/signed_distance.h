// The exact distance between two unsigned 64-bit values, as a sign and a
// magnitude: b - a may be anything from -(2^64 - 1) to 2^64 - 1, which no
// 64-bit integer holds.
#pragma once

#include <cstdint>
#include <string>

struct SignedDistance {
  std::uint64_t magnitude = 0;
  bool negative = false;

  // b - a.
  static SignedDistance between(std::uint64_t a, std::uint64_t b) {
    return b >= a ? SignedDistance{b - a, false} : SignedDistance{a - b, true};
  }
  // a moved by this distance; the caller knows it stays in range.
  std::uint64_t applied_to(std::uint64_t a) const { return negative ? a - magnitude : a + magnitude; }
  // a moved back by this distance, or false when that leaves the range.
  bool undone_from(std::uint64_t b, std::uint64_t &a) const {
    if (negative ? b > UINT64_MAX - magnitude : b < magnitude)
      return false;
    a = negative ? b + magnitude : b - magnitude;
    return true;
  }
  bool operator==(const SignedDistance &other) const {
    return magnitude == other.magnitude && (negative == other.negative || magnitude == 0);
  }
  bool operator!=(const SignedDistance &other) const { return !(*this == other); }
  // "+N", "-N", or "0".
  std::string text() const {
    if (magnitude == 0)
      return "0";
    return (negative ? "-" : "+") + std::to_string(magnitude);
  }
};
