// What the recorder remembers of the program's calls between statements: the
// calls counted per operation, the settings maps and streams it has seen, and
// each stream's frames until their statement can be written.
#pragma once

#include <cstdint>

#include <glib.h>

#include "only_thread.h"
#include "operations.h"
#include "record_line.h"
#include "recording_file.h"

// The operations, by the scenario language's one table of their names.
using Op = vcam::Op;

// A call's numbers, from 1: among the calls of its operation, and among all
// the program's calls of the library (the call clock replay follows).
struct CallNumber {
  std::uint64_t of_op;
  std::uint64_t of_all;
};

// What every call of the library reads and counts, inline below for that.
// A signal handler reads the counts: they are only ever raised, and the
// last operation is set after its count, so a handler sees a call that
// happened.
namespace calls_so_far {
extern volatile std::uint64_t of_op[vcam::op_count];
extern volatile std::uint64_t all;
extern volatile int last_op;
}  // namespace calls_so_far
extern __thread int library_depth;
extern __thread bool holding_state;
// Opens the recording before the first call goes on, so that a SIGINT
// inside it finds the recording.
void open_before_first_call();
// The state lock where other threads may take it.
void lock_state();
void unlock_state();

// Counts a call as it begins and makes it the last one a SIGINT can follow.
inline CallNumber count_call(Op op) {
  if (!recording_tried())
    open_before_first_call();
  const int index = static_cast<int>(op);
  CallNumber number;
  if (only_thread()) {
    // Nothing else counts meanwhile: a signal handler only reads the counts
    // (one that called the library itself would not be safe in any case).
    number.of_all = calls_so_far::all + 1;
    calls_so_far::all = number.of_all;
    number.of_op = calls_so_far::of_op[index] + 1;
    calls_so_far::of_op[index] = number.of_op;
  } else {
    number.of_all = __atomic_add_fetch(&calls_so_far::all, 1, __ATOMIC_RELAXED);
    number.of_op = __atomic_add_fetch(&calls_so_far::of_op[index], 1, __ATOMIC_RELAXED);
  }
  calls_so_far::last_op = index;
  return number;
}

// The calls begun so far.
inline std::uint64_t calls_begun() { return calls_so_far::all; }

// Appends "OP K" for the last call counted, or returns false before the first.
bool describe_last_call(RecordLine &line);

// Marks the calling thread as inside the library, for the poll the library
// may make itself; scoped.
class InsideLibrary {
public:
  InsideLibrary() { ++library_depth; }
  ~InsideLibrary() { --library_depth; }
  InsideLibrary(const InsideLibrary &) = delete;
  InsideLibrary &operator=(const InsideLibrary &) = delete;
};
inline bool inside_library() { return library_depth > 0; }

// The state lock, held while the recorder reads or changes what it remembers
// (never across a call of the library, never while waiting for anything);
// scoped. The process's only thread holds it without an atomic operation:
// no other can hold it, and none begins while it is held (nothing the
// recorder calls then starts a thread). Taking it opens the recording at
// the first call; ready() says whether there is one. Where this thread
// already holds it (a signal handler's exit() ends the process inside the
// recorder's own bookkeeping), it is not taken and ready() is false: what
// that thread was noting is left out rather than waited for for ever.
class StateLock {
public:
  enum Opening { open_at_first_call, only_if_open };
  explicit StateLock(Opening opening = open_at_first_call) : taken_(!holding_state), locked_(false), ready_(false) {
    if (!taken_)
      return;
    locked_ = !only_thread();
    if (locked_)
      lock_state();
    holding_state = true;
    // Seen so by a signal handler on this thread before anything changes.
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
    ready_ = opening == open_at_first_call ? recording_ready() : recording_open();
  }
  ~StateLock() {
    if (!taken_)
      return;
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
    holding_state = false;
    if (locked_)
      unlock_state();
  }
  StateLock(const StateLock &) = delete;
  StateLock &operator=(const StateLock &) = delete;
  bool ready() const { return ready_; }

private:
  bool taken_;
  bool locked_;
  bool ready_;
};

// All of the following expect the state lock held.

// Writes, for a call that failed, the failure statement that begins with
// `head` ("fail OP K" or "fail OP stream S ..."): the error's code and
// message, or `silent` when the caller's slot shows none.
void record_failure(RecordLine &head, GError **slot, const GError *before);

void note_map(const void *map);
void note_setting(const void *map, const char *key, const char *value);
// Moves the settings noted for the map to the stream the call made of it.
void note_stream(const void *stream, const void *settings);
void note_descriptor(const void *stream, int fd);
// A frame that no wait saw ready the program first sees as its fetch returns.
void note_fetch(const void *stream, const void *buffer, std::uint64_t call, GError **slot, const GError *before);
void note_frame(const void *buffer, const void *frame);
void note_timestamp(const void *frame, std::uint64_t timestamp);
void note_give_back(const void *stream, const void *handle, bool given_back, bool slot_cleared, bool has_slot,
                    GError **slot, const GError *before);
// What a wait after `calls` calls, which ended at `ended_ns`, saw of a
// stream's descriptor.
void note_readiness(int fd, short revents, std::uint64_t calls, std::uint64_t ended_ns);
// Whether the descriptor is one of the streams' (for the waits that name
// descriptors by sets or registrations).
bool is_stream_descriptor(int fd);
// The streams' descriptors, up to `room` of them; returns how many there are.
std::size_t stream_descriptors(int *fds, std::size_t room);
// The program's exit status, once exit() has it.
void note_exit_status(int status);
// Writes whatever is still waiting for its statement, then `end`.
void finish_recording();
