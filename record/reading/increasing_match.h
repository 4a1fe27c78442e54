// Counts the values two increasing sequences have in common while they are
// read interleaved, in memory bounded by how far one runs ahead of the other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>

class IncreasingMatch {
public:
  // Values one sequence may be ahead of the other before the oldest are
  // given up (and the count may then miss some).
  static constexpr std::size_t max_ahead = 1 << 16;

  void add_first(std::uint64_t value) { add(value, first_, second_); }
  void add_second(std::uint64_t value) { add(value, second_, first_); }
  std::uint64_t matches() const { return matches_; }
  bool complete() const { return !gave_up_; }

private:
  // A value of one side meets the other side's values that wait: smaller
  // ones can match nothing any more (the other side's later values are
  // larger), an equal one is a match, and a value left over waits only
  // while the other side has none waiting that is larger.
  void add(std::uint64_t value, std::deque<std::uint64_t> &own, std::deque<std::uint64_t> &other) {
    while (!other.empty() && other.front() < value)
      other.pop_front();
    if (!other.empty() && other.front() == value) {
      other.pop_front();
      ++matches_;
      return;
    }
    if (!other.empty())
      return;
    own.push_back(value);
    if (own.size() > max_ahead) {
      own.pop_front();
      gave_up_ = true;
    }
  }

  std::deque<std::uint64_t> first_;
  std::deque<std::uint64_t> second_;
  std::uint64_t matches_ = 0;
  bool gave_up_ = false;
};
