// The scripted platform: the video stream library and wait of the process,
// answered from a tape by the tape library (tape_library.h), every call and
// every cycle's end checked by the cycle's rules (cycle_rules.h), and, for
// a search, the answers and the key of the state where the tape ends
// (search_keys.h). The checker and the fuzzer run the real cycle on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cycle_rules.h"
#include "search_keys.h"
#include "stream_handles.h"
#include "tape_library.h"
#include "violation.h"

// The kinds of answer the platform takes from the tape.
enum class Decision { get_fd, wait, fetch, give_back };

// The first call that found the tape at its end, for a search that extends the
// tape there: one tape string per answer the cycle can tell from the others.
struct Frontier {
  bool reached = false;
  Decision kind = Decision::get_fd;
  // The answers: first those that every wait of the same pattern shares
  // (none elsewhere), then its own.
  const Answers *shared = nullptr;
  Answers own;
  // At a wait, and by rank at a call's first call too: everything the cycle
  // and the platform hold there that the future can depend on (see
  // search_keys.cpp); empty elsewhere.
  std::string state;

  std::size_t answer_count() const { return (shared != nullptr ? shared->size() : 0) + own.size(); }
  const std::vector<std::uint8_t> &answer(std::size_t i) const {
    const std::size_t in_shared = shared != nullptr ? shared->size() : 0;
    return i < in_shared ? (*shared)[i] : own[i - in_shared];
  }
};

class ScriptedPlatform {
public:
  // The tape's format: tape_library.h. One platform at a time is the process's.
  ScriptedPlatform(const std::uint8_t *data, std::size_t size);
  ~ScriptedPlatform();
  ScriptedPlatform(const ScriptedPlatform &) = delete;
  ScriptedPlatform &operator=(const ScriptedPlatform &) = delete;

  const StreamList &streams() const { return library_.list(); }

  // From now on, the first call that reads past the tape's end records the
  // answers it could have taken (frontier()). Off for the fuzzer.
  void record_frontier(SearchMode mode) {
    recording_ = true;
    mode_ = mode;
  }
  Frontier take_frontier() { return std::move(frontier_); }
  void trace_to(TapeLibrary::TraceHook hook) { library_.trace_to(hook); }

  // Brackets one call of the cycle. Each end_ checks what the cycle left and
  // aborts the input with a report when a rule was broken (cycle_rules.h).
  void begin_cycle();
  // The set's frames are then taken back, as the run loop gives them back.
  void end_cycle_returned(const FrameSet &frames);
  void end_cycle_failed_wait(int code, const char *text);
  void end_cycle_library_failure(const char *text);

  // The platform's side of each library call and of the wait.
  int get_fd(ZylStream *handle, GError **error);
  ZylBuffer *get_buffer(ZylStream *handle, GError **error);
  ZylFrame *buffer_get_frame(ZylBuffer *handle);
  guint64 frame_get_timestamp(ZylFrame *handle);
  gboolean buffer_unref(ZylStream *handle, ZylBuffer **slot, GError **error);
  int wait(struct pollfd *fds, unsigned long count, int timeout_ms);

private:
  bool at_frontier() const { return recording_ && !frontier_.reached && library_.tape_empty(); }
  void reach_frontier(Decision kind, Answers answers);

  TapeLibrary library_;
  CycleRules rules_;
  bool recording_ = false;
  SearchMode mode_;
  Frontier frontier_;
};
