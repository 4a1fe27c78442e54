// Counts the values two increasing sequences have in common while they are
// read interleaved, in memory bounded by how far one runs ahead of the other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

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
  // A queue that takes no memory while it has never held anything: a
  // recording may have thousands of streams, each with its matches.
  class Waiting {
  public:
    bool empty() const { return head_ == values_.size(); }
    std::size_t size() const { return values_.size() - head_; }
    std::uint64_t front() const { return values_[head_]; }
    void pop_front() {
      if (++head_ == values_.size()) {
        values_.clear();
        head_ = 0;
      }
    }
    void push_back(std::uint64_t value) {
      if (head_ > 0 && head_ * 2 >= values_.size()) {
        values_.erase(values_.begin(), values_.begin() + static_cast<std::ptrdiff_t>(head_));
        head_ = 0;
      }
      values_.push_back(value);
    }

  private:
    std::vector<std::uint64_t> values_;
    std::size_t head_ = 0;
  };

  void add(std::uint64_t value, Waiting &own, Waiting &other) {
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

  Waiting first_;
  Waiting second_;
  std::uint64_t matches_ = 0;
  bool gave_up_ = false;
};
