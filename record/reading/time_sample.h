// Lengths of time, in nanoseconds, for their median and largest in a fixed
// amount of memory: every value is counted and the largest kept; the median
// is exact over the first `kept` values, and beyond them comes from a sample
// of that many, each value as likely as any other to be in it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

class TimeSample {
public:
  static constexpr std::size_t kept = 4096;

  void add(std::uint64_t ns) {
    ++count_;
    largest_ = std::max(largest_, ns);
    if (values_.size() < kept) {
      values_.push_back(ns);
      return;
    }
    // Reservoir sampling, with a fixed generator so that a summary is the
    // same every time it is made.
    state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
    const std::uint64_t slot = (state_ >> 11) % count_;
    if (slot < kept)
      values_[slot] = ns;
  }

  std::uint64_t count() const { return count_; }
  std::uint64_t largest() const { return largest_; }
  bool exact() const { return count_ <= kept; }
  // The lower median; 0 of none.
  std::uint64_t median() const {
    if (values_.empty())
      return 0;
    std::vector<std::uint64_t> sorted = values_;
    const auto middle = sorted.begin() + static_cast<std::ptrdiff_t>((sorted.size() - 1) / 2);
    std::nth_element(sorted.begin(), middle, sorted.end());
    return *middle;
  }
  std::uint64_t smallest() const {
    return values_.empty() ? 0 : *std::min_element(values_.begin(), values_.end());
  }

private:
  std::vector<std::uint64_t> values_;
  std::uint64_t count_ = 0;
  std::uint64_t largest_ = 0;
  std::uint64_t state_ = 0x9e3779b97f4a7c15ull;
};
