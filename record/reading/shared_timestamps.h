// The timestamps every stream has, found while the streams' frames are read
// interleaved: a timestamp waits only while some stream may still give it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <vector>

class SharedTimestamps {
public:
  // Timestamps waiting for the other streams before the oldest are given up.
  static constexpr std::size_t max_waiting = 1 << 18;

  // Each stream's first timestamp and number of frames, from a first reading.
  struct Stream {
    std::uint64_t first = 0;
    std::uint64_t frames = 0;
  };
  // `found` hears each shared timestamp as it is found.
  SharedTimestamps(const std::vector<Stream> &streams, std::function<void(std::uint64_t)> found);

  // The next frame of stream `index` (its place in the list given).
  void add(std::size_t index, std::uint64_t timestamp);

  std::uint64_t count() const { return count_; }
  std::uint64_t first() const { return first_; }
  std::uint64_t last() const { return last_; }
  // False when a stream ran so far ahead that some were given up, or went
  // backwards, so that the count may be too small.
  bool complete() const { return complete_; }

private:
  struct Progress {
    std::uint64_t floor;  // the lowest timestamp it can still give
    bool begun = false;
    std::uint64_t latest = 0;
    std::uint64_t left = 0;
  };
  void drop_below_floors();
  void raise_floor(Progress &stream, std::uint64_t floor);

  std::vector<Progress> streams_;
  std::multiset<std::uint64_t> floors_;  // of the streams with frames left
  std::map<std::uint64_t, std::size_t> waiting_;  // timestamp, streams that gave it
  std::function<void(std::uint64_t)> found_;
  std::uint64_t count_ = 0;
  std::uint64_t first_ = 0;
  std::uint64_t last_ = 0;
  bool complete_ = true;
};
