#include "stream_matching.h"

#include <utility>

std::uint64_t power_of_ten_ratio(std::uint64_t smaller, std::uint64_t larger) {
  if (smaller == 0)
    return 1;
  for (std::uint64_t power = 10; smaller <= UINT64_MAX / power; power *= 10) {
    const std::uint64_t target = smaller * power;
    const std::uint64_t off = larger > target ? larger - target : target - larger;
    if (off <= target / 100)
      return power;
    if (target / 2 > larger || power > UINT64_MAX / 10)
      break;
  }
  return 1;
}

StreamMatching::StreamMatching(const RecordingFigures &figures, std::function<void(std::uint64_t)> shared) {
  std::vector<SharedTimestamps::Stream> with_frames;
  for (const auto &[index, stream] : figures.streams) {
    if (stream.frames == 0)
      continue;
    if (!has_first_) {
      has_first_ = true;
      first_ = index;
    }
    Follow follow;
    follow.place = with_frames.size();
    follow.common_step = stream.steps.most_common().first;
    with_frames.push_back({stream.first, stream.frames});
    follow_.emplace(index, std::move(follow));
    relations_[index];
  }
  shared_ = std::make_unique<SharedTimestamps>(with_frames, std::move(shared));
  if (!has_first_)
    return;
  const StreamFigures &first = figures.streams.at(first_);
  for (auto &[index, follow] : follow_) {
    if (index == first_)
      continue;
    StreamRelation &relation = relations_[index];
    const StreamFigures &stream = figures.streams.at(index);
    relation.shift = SignedDistance::between(first.first, stream.first);
    const std::uint64_t first_step = follow_.at(first_).common_step;
    if (const std::uint64_t ratio = power_of_ten_ratio(first_step, follow.common_step); ratio > 1) {
      relation.unit_ratio = ratio;
      relation.unit_larger = true;
    } else if (const std::uint64_t inverse = power_of_ten_ratio(follow.common_step, first_step); inverse > 1) {
      relation.unit_ratio = inverse;
    }
    follow.same = std::make_unique<IncreasingMatch>();
    if (relation.shift.magnitude != 0)
      follow.shifted = std::make_unique<IncreasingMatch>();
  }
}

void StreamMatching::on_frame(const FrameEvent &frame) {
  const auto found = follow_.find(frame.stream);
  if (found == follow_.end() || !frame.fetched)
    return;
  Follow &follow = found->second;
  shared_->add(follow.place, frame.timestamp);
  StreamRelation &relation = relations_[frame.stream];
  const bool in_order = !follow.begun || frame.timestamp > follow.previous;
  if (follow.begun && in_order && follow.common_step > 0) {
    const std::uint64_t step = frame.timestamp - follow.previous;
    const std::uint64_t common = follow.common_step;
    if (step > common + common / 2) {
      ++relation.gaps;
      // The frames left out: the step in common steps, rounded, less one.
      relation.missing += step / common - 1 + (step % common >= common - common / 2 ? 1 : 0);
    }
  }
  if (in_order) {
    follow.begun = true;
    follow.previous = frame.timestamp;
  }
  if (!in_order)
    return;
  if (frame.stream == first_) {
    for (auto &[index, other] : follow_) {
      if (index == first_)
        continue;
      other.same->add_first(frame.timestamp);
      if (other.shifted)
        other.shifted->add_first(frame.timestamp);
    }
    return;
  }
  follow.same->add_second(frame.timestamp);
  std::uint64_t moved_back = 0;
  if (follow.shifted && relation.shift.undone_from(frame.timestamp, moved_back))
    follow.shifted->add_second(moved_back);
}

void StreamMatching::finish() {
  for (auto &[index, follow] : follow_) {
    StreamRelation &relation = relations_[index];
    if (!follow.same)
      continue;
    relation.shared_with_first = follow.same->matches();
    relation.shifted_matches = follow.shifted ? follow.shifted->matches() : relation.shared_with_first;
    relation.complete = follow.same->complete() && (!follow.shifted || follow.shifted->complete());
  }
}
