// The rules the synchronisation cycle is held to (docs/guarantees.md, "The
// rules"), checked against what the tape library answered: before and after
// each call, and at the end of every cycle. A broken rule ends the input
// (violation.h).
#pragma once

#include <cstddef>
#include <vector>

#include "stream_handles.h"
#include "tape_library.h"

class CycleRules {
public:
  using Stream = TapeLibrary::Stream;
  using Buffer = TapeLibrary::Buffer;

  explicit CycleRules(TapeLibrary &library);

  bool in_cycle() const { return in_cycle_; }
  void begin_cycle();

  // The handles a call is given: an open stream; a buffer or frame still held.
  Stream &stream(ZylStream *handle, const char *operation);
  Buffer &held_buffer(const void *handle, const char *operation);

  void before_get_fd(Stream &stream, GError **error);
  void before_get_buffer(Stream &stream, GError **error);
  void after_get_buffer();
  void before_get_frame(const Buffer &buffer, const ZylBuffer *handle);
  void before_get_timestamp(const Buffer &buffer);
  void before_give_back(const Stream &stream, const Buffer &buffer, GError **error);
  void after_give_back(const Stream &stream);
  void before_wait(const pollfd *fds, unsigned long count, int timeout_ms);
  void after_wait();

  // The set must hold, for every stream, the buffer it holds, stamped with the
  // highest timestamp fetched in the cycle.
  void end_cycle_returned(const FrameSet &frames);
  // A failed wait: only a failure other than EAGAIN may end the cycle, and it
  // must be the failure of the last wait, the script's end included.
  void end_cycle_failed_wait(int code, const char *text);
  // A library failure: the last answer must have been a failure the cycle
  // reports, with its message, or a wait that reported a dead descriptor.
  void end_cycle_library_failure(const char *text);
  void check_nothing_held(const char *when) const;

private:
  void check_error_slot(GError **error, const char *operation) const;
  void check_in_cycle(const char *operation) const;
  void check_not_failing(const char *operation) const;
  // Every error the library handed out has been freed.
  void check_no_error_left(const char *when) const;
  // Records that stream, dead, needs a frame, unless a failure came first.
  void doom(const Stream &stream);
  // Counts a library call on a stream; too many without a wait is a spin.
  void count_call(const Stream &stream, const char *operation);
  // The wait's own rules beyond the arguments: the cycle waits only while a
  // stream needs a frame, only after taking every frame reported ready, and
  // never while older frames are still to go back.
  void check_worth_waiting() const;

  TapeLibrary &library_;
  bool in_cycle_ = false;
  // The first stream found dead while it needs a frame: the cycle must report
  // it before it waits again; null while there is none.
  const Stream *doomed_ = nullptr;
  // Library calls on each stream (by list index) since the last wait.
  std::vector<unsigned> calls_since_wait_;
  // Every stream held a frame at once since the last wait: then the prune
  // pass must give back every older one before the cycle waits.
  bool set_was_complete_ = false;
};
