// A video stream library and wait that answer every call from a tape of
// answers (a fuzz input, or a behaviour of the checker), in process. It keeps
// what a library would (streams, buffers, the errors it handed out) and what
// it last answered, and checks nothing of its caller: the rules are
// cycle_rules.h's. Also usable on its own as a fake library that answers as
// the tape says, as fast as it can.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <string>
#include <vector>

#include <glib.h>
#include <poll.h>

#include <zylstream.h>

#include "error_ledger.h"
#include "script_tape.h"
#include "stream_handles.h"

// The tape, call by call (bytes past its end read as noted):
//   header:     bits 0-6 hold a value v; the stream count is v mod 5, and the
//               list holds the handles in the (v / 5 mod count!)-th order of
//               them, lexicographic from ascending (stream_order_byte); bit 7
//               reverses the list, so that list order and the set's key order differ.
//   get_fd:     0xFE fails with a message, 0xFF fails silently, else the
//               descriptor, and bits 0-1 say what this call and the calls
//               after it until the next wait do to errno (errno_effects).
//   wait:       low 3 bits: 0,1 ready by the next byte's mask (bit i = list index i);
//               2 as 0 plus a mask of entries that also report POLLHUP, POLLERR or
//               POLLNVAL (bits 3-4), or with bit 5 each its own, by two bits of
//               one more byte (bits 2i, 2i+1 for list index i); 3 time-out;
//               4 EAGAIN; 5 EINTR; 6 EINVAL, ENOMEM or EFAULT (bits 3-4: 0 or 3,
//               1, 2); 7 every entry ready. Bits 6-7: what every call after the
//               wait until the next one does to errno (errno_effects); a wait
//               that does not fail sets errno to that value, 0 for none. A
//               cycle begins with errno 0. Past the end: script_ended_errno.
//   get_buffer: top 3 bits: 0 timestamp = low 5 bits; 1 a boundary value; 2/3 the
//               cycle's highest plus/minus the low 5 bits, wrapping; 4 the next
//               8 bytes; 5 code 13 (bit 0: in another domain); 6 another code
//               (low 3 bits: which, bit 3: in another domain); 7 no buffer and
//               no error. Past the end: code 13.
//   give-back:  0xFF fails (the buffer is still gone from the tool); else succeeds.
namespace tape {

// When the script runs out, the next wait fails with this errno: the cycle
// reports it like any failed wait, and the input ends there.
constexpr int script_ended_errno = ECANCELED;

constexpr gint no_buffer_ready = ZYL_ERROR_NO_BUFFER;
constexpr std::uint8_t fd_fails = 0xFE;
constexpr std::uint8_t fd_fails_silently = 0xFF;
constexpr std::uint8_t give_back_fails = 0xFF;

// Codes the cycle must not tolerate: 13 in other bit widths and signs included.
constexpr gint other_codes[] = {1, 5, 12, 14, -13, 269, 0, std::numeric_limits<gint>::max()};

constexpr guint64 top = std::numeric_limits<guint64>::max();
constexpr guint64 boundary_stamps[] = {0, 1, top / 2, top / 2 + 1, top - 1, top, 100, 200};

// The values a comparison of the cycle, or of a careless cycle, can single out
// without a timestamp to compare with: its start 0, the top bit's edge that a
// signed comparison turns on, and the largest value.
constexpr guint64 rank_boundaries[] = {0, top / 2, top / 2 + 1, top};
// A fetch's answer that carries its timestamp in the next eight bytes.
constexpr std::uint8_t stamp_follows = 0x80;

constexpr short dead_conditions[] = {POLLHUP, POLLERR, POLLNVAL, POLLHUP | POLLERR};

// What a call does to errno, by two bits of its answer: 0 leaves it as it
// was, the others set it (a library may, even when it succeeds).
constexpr int errno_effects[] = {0, EAGAIN, EINTR, ENOMEM};
// A wait decision's bits that carry its errno effect.
constexpr unsigned errno_effect_shift = 6;

// What poll answers for one wait decision, as the cycle sees it: the count of
// entries reported, or -1 and an errno, and each entry's revents. It depends on
// the decision and the wait list only, so a search can tell which decisions
// the cycle cannot tell apart.
struct WaitAnswer {
  int result;
  int error;
};

WaitAnswer answer_wait(std::uint8_t decision, unsigned ready_mask, unsigned dead_mask, unsigned conditions,
                       const pollfd *fds, unsigned long count, short *revents);

}  // namespace tape

// The header byte for count streams listed in the order-th order of their
// handles (0 ascending, count! - 1 descending).
std::uint8_t stream_order_byte(unsigned count, unsigned order);

class TapeLibrary {
public:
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
    bool fd_known = false;  // the caller asked for the descriptor
    bool readable = false;  // the last wait reported POLLIN and nothing was fetched since
    Buffer *held = nullptr;
    // What the stream's descriptor reported when a wait found it dead (no
    // POLLIN), in the cycle's words; null while alive.
    const char *dead = nullptr;
  };
  // The last answer that can end a cycle.
  enum class Cause { none, wait, wait_failed, fd_failed, fetch_failed, fetch_none };

  TapeLibrary(const std::uint8_t *data, std::size_t size);
  TapeLibrary(const TapeLibrary &) = delete;
  TapeLibrary &operator=(const TapeLibrary &) = delete;
  ~TapeLibrary();

  const StreamList &list() const { return list_; }
  // In ascending handle order.
  const std::vector<Stream> &streams() const { return streams_; }
  // Null for a handle that is no stream, buffer or frame of this library.
  Stream *stream_of(ZylStream *handle);
  Buffer *buffer_at(const void *handle);
  bool tape_empty() const { return tape_.empty(); }

  // A new call of the cycle: nothing of the last one's answers counts.
  void begin_cycle();

  // The answers, each from the tape. The caller passes handles it looked up.
  int get_fd(Stream &stream, GError **error);
  // A stream's buffer; readable is cleared first.
  ZylBuffer *get_buffer(Stream &stream, GError **error);
  ZylFrame *frame_of(Buffer &buffer);
  guint64 timestamp_of(Buffer &buffer);
  // The buffer is gone from the caller whatever the answer; the slot is cleared.
  void take_given_back(Buffer &buffer, ZylBuffer **slot);
  gboolean give_back_answer(Buffer &buffer, GError **error);
  // Before a wait's answer: every entry's readiness is cleared.
  void start_wait(pollfd *fds, unsigned long count);
  int wait_answer(pollfd *fds, unsigned long count);
  // The run loop's give-back of a returned set's buffer.
  void take_returned(Buffer &buffer);

  // What the answers so far left, for the rules and the searches' keys.
  unsigned cycles() const { return cycles_; }
  unsigned waits() const { return waits_; }
  guint64 highest() const { return highest_; }
  // Every timestamp fetched in this cycle, ascending, each once.
  const std::vector<guint64> &fetched() const { return fetched_; }
  Cause cause() const { return cause_; }
  int wait_errno() const { return wait_errno_; }
  // Of the last failure; empty when silent.
  const std::string &message() const { return message_; }
  // The cycle's error slot, as its last library call gave it; valid only
  // while that cycle runs.
  GError *const *error_slot() const { return error_slot_; }
  // After a failure the caller must report, only give-backs may follow.
  bool failing() const;

  // The errors handed out and not yet freed, oldest first.
  const std::vector<GError *> &live_errors() const { return error_ledger::live(); }

  // The trace: the hook is given one line per call and answer (waits,
  // readiness, fetches, give-backs and the set returned).
  using TraceHook = void (*)(const std::string &line);
  void trace_to(TraceHook hook) { trace_ = hook; }
  // The trace's one way in: line() is built only when a hook is set, since
  // the fuzzer and the checker make millions of calls.
  template <typename Line>
  void note(Line line) const {
    if (trace_ != nullptr)
      trace_(line());
  }

private:
  void fail_call(GError **error, int code, bool other_domain, Cause cause);
  void set_error(GError **error, GQuark domain, int code, const char *message);
  // Every call ends with what its answer does to errno.
  void apply_errno_effect() const;

  ScriptTape tape_;
  std::vector<Stream> streams_;
  StreamList list_;
  std::deque<Buffer> buffers_;
  unsigned cycles_ = 0;
  unsigned waits_ = 0;
  guint64 highest_ = 0;
  Cause cause_ = Cause::none;
  int wait_errno_ = 0;
  int errno_effect_ = 0;
  std::string message_;
  unsigned failures_ = 0;
  std::vector<guint64> fetched_;
  GError **error_slot_ = nullptr;
  TraceHook trace_ = nullptr;
};
