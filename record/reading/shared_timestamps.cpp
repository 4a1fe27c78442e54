#include "shared_timestamps.h"

#include <utility>

SharedTimestamps::SharedTimestamps(const std::vector<Stream> &streams, std::function<void(std::uint64_t)> found)
    : found_(std::move(found)) {
  for (const Stream &stream : streams) {
    Progress progress;
    progress.floor = stream.first;
    progress.left = stream.frames;
    streams_.push_back(progress);
    if (stream.frames > 0)
      floors_.insert(progress.floor);
  }
}

void SharedTimestamps::raise_floor(Progress &stream, std::uint64_t floor) {
  floors_.erase(floors_.find(stream.floor));
  stream.floor = floor;
  if (stream.left > 0)
    floors_.insert(floor);
}

void SharedTimestamps::drop_below_floors() {
  if (floors_.empty()) {
    waiting_.clear();
    return;
  }
  // A waiting timestamp lacks a stream, and every stream can now give only
  // timestamps from its floor up.
  waiting_.erase(waiting_.begin(), waiting_.lower_bound(*floors_.begin()));
}

void SharedTimestamps::add(std::size_t index, std::uint64_t timestamp) {
  Progress &stream = streams_[index];
  if (stream.left == 0)
    return;
  --stream.left;
  const bool in_order = !stream.begun || timestamp > stream.latest;
  if (!in_order) {
    complete_ = false;
  } else {
    stream.begun = true;
    stream.latest = timestamp;
    if (++waiting_[timestamp] == streams_.size()) {
      waiting_.erase(timestamp);
      if (count_++ == 0)
        first_ = timestamp;
      last_ = timestamp;
      if (found_)
        found_(timestamp);
    }
  }
  if (stream.left == 0) {
    // Its last frame: what it lacks above it, nobody can complete.
    floors_.erase(floors_.find(stream.floor));
    waiting_.erase(waiting_.upper_bound(stream.latest), waiting_.end());
    stream.floor = UINT64_MAX;
  } else if (stream.begun && stream.latest != UINT64_MAX) {
    raise_floor(stream, stream.latest + 1);
  }
  drop_below_floors();
  while (waiting_.size() > max_waiting) {
    waiting_.erase(waiting_.begin());
    complete_ = false;
  }
}
