// The virtual camera's process-wide state: scenario, registries of live handles and the accounting.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <glib-object.h>

#include "scenario.h"
#include "set_latency.h"
#include "zylstream.h"

#define ZYL_EXPORT extern "C" __attribute__((visibility("default")))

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

enum class SlotState { Free, Ready, Held };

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
  SlotState state = SlotState::Free;
  guint64 timestamp = 0;
  gint64 ready_ns = 0;  // live: when the frame became ready, for the latency record
};

struct StreamCore {
  StreamCore() = default;
  StreamCore(const StreamCore &) = delete;
  StreamCore &operator=(const StreamCore &) = delete;
  ~StreamCore();

  ZylStream *object = nullptr;
  ZylMap *settings = nullptr;
  std::shared_ptr<StreamStats> stats;
  guint64 generation = 0;
  guint32 index = 0;
  Mode mode = Mode::Live;
  bool blocking = false;
  bool started = false;
  bool detached = false;  // outlived a reset: delivers nothing more
  bool hung_up = false;
  bool frame_is_buffer = false;
  bool slot_kept = false;
  bool counter = false;  // read_fd is a counter (eventfd) instead of a pipe's read end
  int read_fd = -1;
  int write_fd = -1;
  bool token = false;  // a byte sits in the pipe, so read_fd polls readable
  guint64 posted = 0;  // the counter's value: buffers that can be taken
  std::unique_ptr<Slot[]> slots;
  guint32 pool = 0;
  guint32 held = 0;
  std::deque<Slot *> ready;
  gint64 due_ns = never;  // next moment the sensor thread acts for this stream
  // Live capture.
  guint64 next_frame = 0;
  gint64 delay_ns = 0;
  // Scripted frames.
  StreamScript script;
  std::size_t next_script = 0;
  bool waiting_for_buffer = false;
  // Flood.
  guint64 flood_next = 0;
};

_ZylFrame *Slot::frame_handle() {
  return owner != nullptr && owner->frame_is_buffer ? reinterpret_cast<_ZylFrame *>(&buffer) : &frame;
}

GQuark error_quark();

struct State {
  State();

  std::mutex mutex;
  std::condition_variable wake;  // tells the sensor thread that its schedule changed
  std::thread *worker = nullptr;
  bool stopping = false;  // the process exits: the sensor thread ends and is not restarted

  bool loaded = false;
  Scenario scenario;
  std::string load_error;  // a bad scenario: every call with an error slot fails with this
  GQuark domain = 0;       // of every error the library reports

  gint64 base_ns = 0;  // capture instant of frame 0, CLOCK_MONOTONIC nanoseconds
  guint64 generation = 0;

  guint64 calls[op_count] = {};
  guint64 maps_created = 0;
  guint64 maps_alive = 0;
  guint64 maps_left_to_caller = 0;  // handed to zyl_stream_new, left to the caller, alive
  guint64 channels_created = 0;
  guint64 channels_alive = 0;
  guint64 streams_created = 0;
  guint64 streams_alive = 0;
  guint64 failures_injected = 0;
  guint64 internal_failures = 0;  // exceptions caught at the boundary
  guint64 signals_raised = 0;
  guint64 misuse_count = 0;
  guint64 handed_out = 0;       // buffers fetched, for empty-after-ready
  bool empty_answered = false;  // the next buffer's empty answer was given
  guint64 empty_answers = 0;
  std::vector<std::string> misuse;
  std::vector<std::shared_ptr<StreamStats>> streams;
  SetLatency set_latency;  // live: last frame of an instant ready to its last give-back

  std::unordered_map<const void *, guint64> live_maps;  // map -> generation
  std::unordered_map<const void *, guint64> live_channels;
  std::unordered_map<const void *, StreamCore *> live_streams;
  std::unordered_map<const void *, Slot *> live_handles;  // buffer and frame handles of live streams
  std::vector<StreamCore *> ticking;                      // streams the sensor thread serves

  GQuark error_domain() const { return domain != 0 ? domain : error_quark(); }
  // Loads the scenario ZYL_VCAM_SCENARIO names, unless one is in force.
  void ensure_loaded();
  // Puts a scenario in force, a bad one when error is set, and zeroes the
  // accounting. Allocates nothing, so an outcome once decided always lands.
  void apply(Scenario next, std::string error);
  void record_misuse(std::string text);
  std::string report();
};

constexpr std::size_t misuse_lines_kept = 100;

State &state();
gint64 monotonic_ns();
GQuark error_quark();

// One library call: holds the lock, counts the call, and knows whether the
// scenario makes it fail or raise SIGINT. The signal is raised when the call
// returns, after the lock is dropped; objects queued with release_later are
// unreferenced then too, since their finalizers take the lock.
class Call {
public:
  Call(Op op, GError **error);
  ~Call();
  Call(const Call &) = delete;
  Call &operator=(const Call &) = delete;

  // The call must fail before doing anything: the scenario did not load, or a
  // failure is injected into this call.
  bool refused();
  // This call does not count as a call of its operation: no failure or signal
  // rule numbered by that count applies to it.
  void uncount();
  void fail(gint code, const std::string &message);
  // A misuse by the caller: counted and listed in the report, and reported as an error.
  void misuse(gint code, const std::string &message);
  void release_later(gpointer object) { release_.push_back(object); }
  void keep(gpointer object) { release_.erase(std::remove(release_.begin(), release_.end(), object), release_.end()); }
  std::unique_lock<std::mutex> &lock() { return lock_; }
  State &state() { return state_; }

private:
  State &state_;
  std::unique_lock<std::mutex> lock_;
  Op op_;
  GError **error_;
  bool raise_ = false;
  bool has_failure_ = false;
  Failure failure_;
  std::vector<gpointer> release_;
};

std::string format(const char *fmt, ...) G_GNUC_PRINTF(1, 2);

// Stream operations that the sensor thread and the control API share.
void sync_token(StreamCore &core);
Slot *free_slot(StreamCore &core);
guint64 live_timestamp(const State &s, guint64 n);
void start_frames(State &s, StreamCore &core);
void next_scripted(State &s, StreamCore &core);
void deliver_scripted(State &s, StreamCore &core);
void detach_stream(State &s, StreamCore &core);
void stop_sensor(State &s);
// Makes the sensor thread unless it runs; throws std::runtime_error naming
// the failure when it cannot be made.
void ensure_sensor(State &s);
// Whether frames of this stream ever come from the sensor thread.
bool needs_sensor(const StreamCore &core);

}  // namespace vcam
