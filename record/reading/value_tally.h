// The most common of a stream of values in a fixed amount of memory: the
// first `capacity` distinct values are counted each, any later distinct
// value only among the others.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

class ValueTally {
public:
  static constexpr std::size_t capacity = 32;

  void add(std::uint64_t value) {
    ++total_;
    for (auto &[known, count] : counts_) {
      if (known == value) {
        ++count;
        return;
      }
    }
    if (counts_.size() < capacity)
      counts_.emplace_back(value, 1);
    else
      ++others_;
  }

  // The value counted most often (the smallest of equals) and its count;
  // {0, 0} when nothing was added.
  std::pair<std::uint64_t, std::uint64_t> most_common() const {
    std::pair<std::uint64_t, std::uint64_t> best{0, 0};
    for (const auto &[value, count] : counts_) {
      if (count > best.second || (count == best.second && value < best.first))
        best = {value, count};
    }
    return best;
  }

  std::uint64_t total() const { return total_; }
  // Values past the first `capacity` distinct ones, not counted apart.
  std::uint64_t others() const { return others_; }

private:
  std::vector<std::pair<std::uint64_t, std::uint64_t>> counts_;
  std::uint64_t total_ = 0;
  std::uint64_t others_ = 0;
};
