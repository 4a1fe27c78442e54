// What the library keeps of one stream: its pool of buffers, the descriptor
// that tells the caller a buffer can be taken, and the source of its frames.
#pragma once

#include <memory>
#include <string>

#include <glib-object.h>

#include "operations.h"
#include "zylstream.h"

// A buffer or frame handle is only an address inside its slot; nothing reads it.
struct _ZylBuffer {
  guint8 unused;
};
struct _ZylFrame {
  guint8 unused;
};

namespace vcam {

constexpr gint64 never = G_MAXINT64;

// Counts of one stream, kept by creation index; they outlive the stream for the report.
struct StreamStats {
  guint32 index = 0;
  guint32 format = 0;
  guint32 width = 0;
  guint32 height = 0;
  std::string settings;  // the settings map's values in the order they were set
  bool started = false;
  bool released = false;
  guint64 captured = 0;
  guint64 fetched = 0;
  guint64 given_back = 0;
  guint64 dropped = 0;
  guint64 held = 0;
  guint64 max_held = 0;
};

struct StreamCore;
class FrameSource;

enum class SlotState { free, ready, held };

// One buffer of a stream's pool. The buffer and frame handles the caller sees
// are the addresses of the two members below, so either designates the slot;
// a stream whose frame handle is its buffer hands out the first for both.
struct Slot {
  struct _ZylBuffer *buffer_handle() {
    return &buffer;
  }
  inline struct _ZylFrame *frame_handle();
  _ZylBuffer buffer;
  _ZylFrame frame;
  StreamCore *owner = nullptr;
  SlotState state = SlotState::free;
  guint64 timestamp = 0;
  gint64 ready_ns = 0;  // live: when the frame became ready, for the latency record
  bool past_stop = false;  // scripted: what came after a recording stopped; never handed out
  bool give_back_recorded = false;  // scripted: the recording holds the frame's give-back
};

// The slots whose frames are ready, oldest first. A slot is in it at most
// once, so room for the whole pool, made with the stream, is always enough:
// making a frame ready never allocates, and the sensor thread never finds
// its memory gone.
class ReadyQueue {
public:
  void make_room(guint32 size) {
    entries_.reset(new Slot *[size]);
    room_ = size;
  }
  bool empty() const { return count_ == 0; }
  std::size_t size() const { return count_; }
  Slot *front() const { return entries_[first_]; }
  void pop_front() {
    first_ = (first_ + 1) % room_;
    --count_;
  }
  void push_back(Slot *slot) {
    entries_[(first_ + count_) % room_] = slot;
    ++count_;
  }

private:
  std::unique_ptr<Slot *[]> entries_;
  guint32 room_ = 0;
  guint32 first_ = 0;
  guint32 count_ = 0;
};

struct Pool {
  std::unique_ptr<Slot[]> slots;
  guint32 size = 0;
  guint32 held = 0;
  ReadyQueue ready;  // in the order they are handed out
};

// The descriptor the caller polls. It owns both ends, and closes them with the stream.
struct Readiness {
  Readiness() = default;
  Readiness(const Readiness &) = delete;
  Readiness &operator=(const Readiness &) = delete;
  ~Readiness();

  bool counter = false;  // read_fd is a counter (eventfd) instead of a pipe's read end
  int read_fd = -1;
  int write_fd = -1;
  bool token = false;  // a byte sits in the pipe, so read_fd polls readable
  guint64 posted = 0;  // the counter's value: buffers that can be taken
  bool hung_up = false;
  bool in_error = false;  // ended reporting an error (POLLERR) rather than hanging up
};

// A fetch that a per-stream rule fails may make the stream poll readable for
// it, a frame ready or not (`fail get_buffer stream S fetch N@cM`).
struct FailureReadiness {
  bool ready = false;    // the stream polls readable for its next fetch
  guint64 due_call = 0;  // > 0: it will, from this call of the process on
};

struct StreamCore {
  ZylStream *object = nullptr;
  ZylMap *settings = nullptr;  // null when the map was left to the caller
  std::shared_ptr<StreamStats> stats;
  guint64 generation = 0;  // of the reset it was made after
  guint32 index = 0;
  bool blocking = false;
  bool frame_is_buffer = false;
  bool slot_kept = false;
  bool started = false;
  bool detached = false;              // outlived a reset: delivers nothing more
  guint64 calls_here[op_count] = {};  // calls of each operation on this stream, for per-stream rules

  Pool pool;
  Readiness readiness;
  gint64 due_ns = never;  // next moment the sensor thread acts for this stream

  std::unique_ptr<FrameSource> source;  // how its frames become ready, by the mode it was made in
  FailureReadiness failure;
};

_ZylFrame *Slot::frame_handle() {
  return owner != nullptr && owner->frame_is_buffer ? reinterpret_cast<_ZylFrame *>(&buffer) : &frame;
}

}  // namespace vcam
