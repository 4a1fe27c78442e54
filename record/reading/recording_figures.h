// What a first reading of a recording keeps: per stream a fixed set of
// figures, and the recording's context, each list cut at a few entries and
// the rest counted, so that memory does not grow with the recording.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "recording_events.h"
#include "time_sample.h"
#include "value_tally.h"

// A list that keeps its first few entries and counts all.
struct FewKept {
  static constexpr std::size_t kept = 4;
  std::vector<std::string> first;
  std::uint64_t count = 0;
  void add(const std::string &entry) {
    if (first.size() < kept)
      first.push_back(entry);
    ++count;
  }
};

struct StreamFigures {
  std::string settings;  // as the recorder's comment gives them; empty: none seen
  std::uint64_t frames = 0;
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::size_t first_line = 0;
  ValueTally steps;  // of timestamps after the one before
  std::uint64_t smallest_step = 0;
  std::uint64_t largest_step = 0;
  std::uint64_t backwards = 0;  // timestamps not after the one before
  std::uint64_t no_buffer_answers = 0;
  std::uint64_t unfetched = 0;  // frames a wait saw ready that the program never fetched
  FewKept failures;  // its other failures, as read
  StreamEnding ending = StreamEnding::idle;
  std::uint64_t ending_call = 0;
  // From the recorded times, where there are any:
  TimeSample ready_period;     // from one frame's readiness to the next's
  TimeSample ready_to_fetch;   // from its readiness to the end of its fetch
  TimeSample fetch_to_return;  // from the end of its fetch to the end of its give-back
  std::uint64_t previous_ready_ns = 0;
  // Frames fetched and not yet given back, by number, for a `returned`
  // statement that comes later; the oldest are given up past a few.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> awaiting_return;
};

// Streams past this many are counted, not followed: a recording of a
// program has a few, a hand-made file may have any number.
constexpr std::size_t max_followed_streams = 65536;

class RecordingFigures : public RecordingListener {
public:
  void on_comment(const std::string &text, std::size_t line) override;
  void on_resolutions(const std::string &sizes) override { resolutions = sizes; }
  void on_library(const std::string &choice) override;
  void on_frame(const FrameEvent &frame) override;
  void on_end(const EndEvent &end) override;
  void on_failure(const FailureEvent &failure) override;
  void on_sigint(const SigintEvent &sigint) override;
  void on_wait(const WaitEvent &wait) override;
  void on_returned(const ReturnedEvent &returned) override;
  void on_context(const ContextEvent &context) override;
  void on_recording_end(std::size_t) override { ended = true; }
  void on_cut(const std::string &what) override { cut = what; }

  std::string header;  // what ran and when, from the recorder's first comment
  std::string death;   // the command's note of a killing signal, if any
  bool ended = false;  // the `end` statement: the process exited
  std::string cut;     // the last line, cut short and left out
  std::string resolutions = "(none recorded)";
  std::vector<std::string> library;
  FewKept failures;  // of the process, not of one stream
  FewKept sigints;   // where each SIGINT came
  std::map<std::uint32_t, StreamFigures> streams;
  std::uint64_t streams_not_followed = 0;
  std::uint64_t frames = 0;
  // `started`, `program`, `arguments`, `platform`, `kernel`, `machine`,
  // `exit`, `killed`, `stopped`, ...: the word and its text, in order.
  std::vector<std::pair<std::string, std::string>> context;
  std::uint64_t context_not_kept = 0;
  TimeSample waits;  // the lengths of the program's waits
  std::uint64_t longest_wait_after = 0;  // the call the longest wait came after

private:
  StreamFigures *stream(std::uint32_t index);
  std::map<std::uint32_t, bool> unfollowed_;
};
