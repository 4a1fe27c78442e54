// An in-process video stream library and wait, scripted by a tape of answers
// (a fuzz input, or a behaviour of the checker), that checks at every call
// that the synchronisation cycle keeps the library's rules. Its parts:
// scripted_platform.cpp answers each call from the tape, cycle_rules.cpp
// holds the rules, search_keys.cpp the searches' answers and keys.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <glib.h>

#include "script_tape.h"
#include "stream_handles.h"

struct pollfd;

// When the script runs out, the next wait fails with this errno: the cycle
// reports it like any failed wait, and the input ends there.
constexpr int script_ended_errno = ECANCELED;

// The kinds of answer the platform takes from the tape.
enum class Decision { get_fd, wait, fetch, give_back };

// The first call that found the tape at its end, for a search that extends the
// tape there: one tape string per answer the cycle can tell from the others.
struct Frontier {
  bool reached = false;
  Decision kind = Decision::get_fd;
  // The answers: first those that every wait of the same pattern shares
  // (none elsewhere), then its own.
  const std::vector<std::vector<std::uint8_t>> *shared = nullptr;
  std::vector<std::vector<std::uint8_t>> own;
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

// How a search tells wait states apart, and which answers it offers.
enum class Keying {
  // By value: a state holds the cycle's number in the run, the timestamps held,
  // the highest and every timestamp fetched in the cycle; a fetch offers the
  // highest, one above and below it, 0, 2^63 and 2^64-1.
  values,
  // By rank: a state holds no cycle number and no timestamp, only the places
  // of the timestamps held and the highest in the order of the points (the
  // timestamps held, the highest and the boundaries 0, 2^63-1, 2^63 and
  // 2^64-1): at a point or between two neighbours; a call's start is a state
  // of its own. A fetch offers one timestamp per place (each point, and the
  // middle of each gap between two neighbours) and every error class; a wait
  // offers each entry's conditions on their own, and each answer that leaves
  // the cycle where it was repeated many times over as one answer.
  ranks,
};

// One answer of the search, repeated this many times, is one answer of the
// complete search: a time-out, EAGAIN, code 13 after input, and the three in
// turn. A cycle that counted them would change course within it.
constexpr unsigned repeated_answers = 100;

// Called with the rule broken just before a violation aborts the process, so a
// search can say which answers led there.
void on_violation(void (*report)(const std::string &what));

// The tape, call by call (bytes past its end read as noted):
//   get_fd:     0xFE fails with a message, 0xFF fails silently, else the descriptor.
//   wait:       low 3 bits: 0,1 ready by the next byte's mask (bit i = list index i);
//               2 as 0 plus a mask of entries that also report POLLHUP, POLLERR or
//               POLLNVAL (bits 3-4), or with bit 5 each its own, by two bits of
//               one more byte (bits 2i, 2i+1 for list index i); 3 time-out;
//               4 EAGAIN; 5 EINTR; 6 ENOMEM or EINVAL (bit 3); 7 every entry
//               ready. Past the end: script_ended_errno.
//   get_buffer: top 3 bits: 0 timestamp = low 5 bits; 1 a boundary value; 2/3 the
//               cycle's highest plus/minus the low 5 bits, wrapping; 4 the next
//               8 bytes; 5 code 13; 6 another code; 7 no buffer and no error.
//               Past the end: code 13.
//   give-back:  0xFF fails (the buffer is still gone from the tool); else succeeds.

// The header byte for count streams listed in the order-th order of their
// handles (0 ascending, count! - 1 descending).
std::uint8_t stream_order_byte(unsigned count, unsigned order);

class ScriptedPlatform {
public:
  // The first input byte: bits 0-6 hold a value v; the stream count is v mod 5,
  // and the list holds the handles in the (v / 5 mod count!)-th order of
  // them, counted in lexicographic order from ascending (stream_order_byte);
  // bit 7 reverses the list, so that list order and the set's key order differ.
  ScriptedPlatform(const std::uint8_t *data, std::size_t size);
  ~ScriptedPlatform();
  ScriptedPlatform(const ScriptedPlatform &) = delete;
  ScriptedPlatform &operator=(const ScriptedPlatform &) = delete;

  const StreamList &streams() const { return list_; }

  // From now on, the first call that reads past the tape's end records the
  // answers it could have taken (frontier()). Off for the fuzzer.
  void record_frontier(Keying keying = Keying::values) {
    recording_ = true;
    keying_ = keying;
  }
  const Frontier &frontier() const { return frontier_; }
  Frontier take_frontier() { return std::move(frontier_); }
  // The trace: the hook is given one line per call and answer (waits,
  // readiness, fetches, give-backs and the set returned).
  using TraceHook = void (*)(const std::string &line);
  void trace_to(TraceHook hook) { trace_ = hook; }

  // Brackets one call of the cycle. Each end_ checks what the cycle left and
  // aborts the input with a report when a rule was broken.
  void begin_cycle();
  // The set must hold, for every stream, the buffer it holds, stamped with the
  // highest timestamp fetched in the cycle; the set's frames are then taken back.
  void end_cycle_returned(const FrameSet &frames);
  // A failed wait: only a failure other than EAGAIN may end the cycle, and it
  // must be the failure of the last wait, the script's end included.
  void end_cycle_failed_wait(int code, const char *text);
  // A library failure: the last decision must have been a failure the cycle
  // reports, with its message, or a wait that reported a dead descriptor.
  void end_cycle_library_failure(const char *text);

  // The platform's side of each library call and of the wait.
  int get_fd(ZylStream *handle, GError **error);
  ZylBuffer *get_buffer(ZylStream *handle, GError **error);
  ZylFrame *buffer_get_frame(ZylBuffer *handle);
  guint64 frame_get_timestamp(ZylFrame *handle);
  gboolean buffer_unref(ZylStream *handle, ZylBuffer **slot, GError **error);
  int wait(struct pollfd *fds, unsigned long count, int timeout_ms);

private:
  enum class BufferState { held, given_back, returned };
  struct Stream;
  struct Buffer {
    Stream *stream;
    char frame;  // its address is the frame handle, distinct from the buffer's
    guint64 timestamp;
    BufferState state;
  };
  struct Stream {
    std::size_t list_index = 0;
    int fd = -1;
    bool fd_known = false;  // the cycle asked for the descriptor
    bool readable = false;  // the last wait reported POLLIN and nothing was fetched since
    Buffer *held = nullptr;
    // What the stream's descriptor reported when a wait found it dead (no
    // POLLIN): from then on the cycle must not wait on it; null while alive.
    const char *dead = nullptr;
  };
  // The last decision that can end a cycle.
  enum class Cause { none, wait, wait_failed, fd_failed, fetch_failed, fetch_none };

  Stream &stream_of(ZylStream *handle, const char *operation);
  Buffer &buffer_at(const void *handle, const char *operation);
  void check_error_slot(GError **error, const char *operation);
  void check_in_cycle(const char *operation) const;
  // After a failure the cycle must report, only give-backs may follow.
  bool failing() const;
  void check_not_failing(const char *operation) const;
  void check_nothing_held(const char *when) const;
  // Records that stream, dead, needs a frame, unless a failure came first.
  void doom(const Stream &stream);
  void fail_call(GError **error, int code, bool other_domain, Cause cause);
  // Counts a library call of the cycle; too many without a wait is a spin.
  void count_call(const char *operation);
  // The wait's own rules beyond the arguments: the cycle waits only while a
  // stream needs a frame, and only after taking every frame reported ready.
  void check_worth_waiting() const;
  bool at_frontier() const { return recording_ && !frontier_.reached && tape_.empty(); }
  void reach_frontier(Decision kind, std::vector<std::vector<std::uint8_t>> answers);
  const std::vector<std::vector<std::uint8_t>> &wait_answers(const pollfd *fds, unsigned long count) const;
  // Answers that leave the cycle where it was, each repeated_answers times.
  std::vector<std::vector<std::uint8_t>> repeated_wait_answers(const pollfd *fds, unsigned long count) const;
  std::vector<std::vector<std::uint8_t>> fetch_answers() const;
  std::vector<std::vector<std::uint8_t>> fetch_answers_by_rank() const;
  // The highest, the boundaries and the timestamps held, ascending, each once.
  std::vector<guint64> order_points() const;
  std::string state_at_wait(const pollfd *fds, unsigned long count) const;
  std::string state_at_wait_by_rank(const pollfd *fds, unsigned long count) const;
  // The trace's one way in: line() is built only when a hook is set, since
  // the fuzzer and the checker make millions of calls.
  template <typename Line>
  void note(Line line) const {
    if (trace_ != nullptr)
      trace_(line());
  }

  ScriptTape tape_;
  std::vector<Stream> streams_;
  StreamList list_;
  std::deque<Buffer> buffers_;
  bool in_cycle_ = false;
  unsigned cycles_ = 0;
  unsigned waits_ = 0;
  guint64 highest_ = 0;
  Cause cause_ = Cause::none;
  // The first stream found dead while it needs a frame: the cycle must report
  // it before it waits again; null while there is none.
  const Stream *doomed_ = nullptr;
  int wait_errno_ = 0;
  std::string message_;  // of the last scripted failure; empty when silent
  unsigned failures_ = 0;
  unsigned calls_since_wait_ = 0;
  // Every timestamp fetched in this cycle, ascending, each once.
  std::vector<guint64> fetched_;
  short revents_[4] = {};
  // The cycle's error slot, as its last library call gave it; valid only
  // while that cycle runs.
  GError **error_slot_ = nullptr;  // a wait's answer, before it goes to the cycle
  bool recording_ = false;
  Keying keying_ = Keying::values;
  Frontier frontier_;
  TraceHook trace_ = nullptr;
};
