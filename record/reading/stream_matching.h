// The second reading of a recording: with each stream's figures known, the
// gaps in its steps, the timestamps all streams share, and how each stream's
// timestamps relate to those of the first stream: the same, a constant
// shift, or steps in another unit.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "increasing_match.h"
#include "recording_figures.h"
#include "shared_timestamps.h"
#include "signed_distance.h"

struct StreamRelation {
  std::uint64_t gaps = 0;     // steps of more than one and a half most common steps
  std::uint64_t missing = 0;  // the frames those gaps leave out, rounded
  // Against the first stream (the one of lowest index that has frames):
  std::uint64_t shared_with_first = 0;  // timestamps the two have in common
  SignedDistance shift;                 // its first timestamp less the first stream's
  std::uint64_t shifted_matches = 0;    // of its timestamps, the first stream's moved by `shift`
  // > 1: its most common step is this power of ten times the first stream's
  // (`unit_larger`), or the first stream's this times its own.
  std::uint64_t unit_ratio = 1;
  bool unit_larger = false;
  bool complete = true;  // false: a stream ran too far ahead, counts may be short
};

class StreamMatching : public RecordingListener {
public:
  // `shared` hears each timestamp all streams share, as it is found.
  explicit StreamMatching(const RecordingFigures &figures, std::function<void(std::uint64_t)> shared = {});
  void on_frame(const FrameEvent &frame) override;

  // Fills in the counts the matches hold once every frame was read.
  void finish();

  const SharedTimestamps &all_share() const { return *shared_; }
  std::uint32_t first_stream() const { return first_; }
  bool has_first() const { return has_first_; }
  const std::map<std::uint32_t, StreamRelation> &relations() const { return relations_; }

private:
  struct Follow {
    std::size_t place = 0;  // among the streams with frames
    std::uint64_t common_step = 0;
    bool begun = false;
    std::uint64_t previous = 0;
    std::unique_ptr<IncreasingMatch> same;     // against the first stream as it is
    std::unique_ptr<IncreasingMatch> shifted;  // against it moved by the shift
  };

  std::unique_ptr<SharedTimestamps> shared_;
  std::map<std::uint32_t, Follow> follow_;
  std::map<std::uint32_t, StreamRelation> relations_;
  std::uint32_t first_ = 0;
  bool has_first_ = false;
};

// > 1 when `larger` is within a hundredth of a power of ten (10 or more)
// times `smaller`: that power.
std::uint64_t power_of_ten_ratio(std::uint64_t smaller, std::uint64_t larger);
