// Streams: creation from settings, start, the readiness descriptor, fetching and giving back buffers.
#include <cerrno>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "call.h"
#include "exception_barrier.h"
#include "frame_source.h"
#include "frames.h"
#include "killed_replay.h"
#include "objects.h"
#include "readiness.h"
#include "schedule.h"

// Implements the public stream calls over a GObject whose content is a StreamCore. zyl_stream_new
// checks the settings, builds pool, descriptor and frame source, and registers the stream and its
// handles by address in State. Later calls look their pointers up there first, so an unknown one
// is reported as misuse instead of being dereferenced. A fetch takes a slot through the source and
// zyl_stream_buffer_unref frees it again; sync_token then brings the descriptor in line with the
// pool. The calls work under the lock held by Call, which a blocking fetch drops while it polls;
// the finalizer locks State itself.
typedef struct {
  GObjectClass parent_class;
} ZylStreamClass;

// Generates zyl_stream_get_type and the zyl_stream_parent_class pointer, through which the
// finalizer chains up.
G_DEFINE_TYPE(ZylStream, zyl_stream, G_TYPE_OBJECT)

static void zyl_stream_finalize(GObject *object) {
  ZylStream *stream = reinterpret_cast<ZylStream *>(object);
  vcam::StreamCore *core = stream->core;
  ZylMap *settings = nullptr;
  if (core != nullptr) {
    vcam::State &s = vcam::state();
    std::lock_guard<std::mutex> guard(s.mutex);
    // A release is an entry into the library too.
    s.end_interrupted_wait();
    // The registries and schedules hold plain pointers, so every entry must go, under the lock,
    // before the core is deleted. A stale one would also match a new object that happens to get
    // the same address.
    s.live_streams.erase(stream);
    s.ticking.erase(std::remove(s.ticking.begin(), s.ticking.end(), core), s.ticking.end());
    s.awaiting_call.erase(std::remove(s.awaiting_call.begin(), s.awaiting_call.end(), core), s.awaiting_call.end());
    for (guint32 i = 0; i < core->pool.size; ++i) {
      // When the frame handle is the buffer handle, both erases name the same key and the second
      // does nothing.
      s.live_handles.erase(core->pool.slots[i].buffer_handle());
      s.live_handles.erase(core->pool.slots[i].frame_handle());
    }
    core->stats->released = true;
    // Only streams of the current generation are in the count: one made in generation 2 and
    // released in generation 3 leaves it alone.
    if (core->generation == s.generation)
      --s.streams_alive;
    settings = core->settings;
  }
  // Closes the descriptors and frees the pool; with no core attached, deleting null does nothing.
  delete core;
  // The settings map's finalizer takes the lock, so it is released only now.
  if (settings != nullptr)
    g_object_unref(settings);
  G_OBJECT_CLASS(zyl_stream_parent_class)->finalize(object);
}

static void zyl_stream_class_init(ZylStreamClass *klass) { G_OBJECT_CLASS(klass)->finalize = zyl_stream_finalize; }

// Stays null until zyl_stream_new has registered the core, which is how the finalizer tells a
// half-made stream from a real one.
static void zyl_stream_init(ZylStream *stream) { stream->core = nullptr; }

namespace vcam {

namespace {

// Compares only the address, so a released stream may be passed in. The core returned is good only
// as long as the lock is held; null means the misuse is already recorded.
StreamCore *live_stream(Call &call, ZylStream *stream) {
  auto it = call.state().live_streams.find(stream);
  if (it != call.state().live_streams.end())
    return it->second;
  call.misuse(ZYL_ERROR_BAD_STATE,
              format("stream %p is not a live stream (released or never created)", static_cast<void *>(stream)));
  return nullptr;
}

// The defaults never reach a stream, because read_settings insists on all four keys.
struct StreamSettings {
  guint32 format = 0;
  guint32 width = 0;
  guint32 height = 0;
  bool blocking = false;
};

// Goes through the map once for unknown keys and wrong types, then checks for missing keys, and
// only then the values. On false the error is set and out may be partly filled.
bool read_settings(Call &call, ZylMap *map, StreamSettings &out) {
  const Scenario &scenario = call.scenario();
  bool seen[4] = {};
  for (const auto &[key, value] : *map->values) {
    int which = key == "format" ? 0 : key == "width" ? 1 : key == "height" ? 2 : key == "socket.blocking" ? 3 : -1;
    if (which < 0) {
      call.fail(ZYL_ERROR_INVALID_ARGUMENT, format("stream settings: unknown key \"%s\"", key.c_str()));
      return false;
    }
    bool wants_bool = which == 3;
    // The index is the alternative the variant holds: 0 the 32-bit number, 2 the boolean. A
    // "width" set as a boolean has index 2 and is refused here, so the std::get calls below cannot
    // throw.
    if ((wants_bool && value.index() != 2) || (!wants_bool && value.index() != 0)) {
      call.fail(ZYL_ERROR_INVALID_ARGUMENT,
                format("stream settings: \"%s\" is %s, expected %s", key.c_str(), value_type_name(value),
                       wants_bool ? "a boolean" : "an unsigned 32-bit number"));
      return false;
    }
    seen[which] = true;
    if (which == 0)
      out.format = std::get<guint32>(value);
    if (which == 1)
      out.width = std::get<guint32>(value);
    if (which == 2)
      out.height = std::get<guint32>(value);
    if (which == 3)
      out.blocking = std::get<bool>(value);
  }
  // Same order as the numbers given to the keys above, since seen is indexed by both. If only
  // "width" was set, "format" is the one reported missing.
  const char *names[4] = {"format", "width", "height", "socket.blocking"};
  for (int i = 0; i < 4; ++i) {
    if (!seen[i]) {
      call.fail(ZYL_ERROR_INVALID_ARGUMENT, format("stream settings: missing \"%s\"", names[i]));
      return false;
    }
  }
  if (out.format != 0 && out.format != 3) {
    call.fail(ZYL_ERROR_NOT_SUPPORTED, format("stream settings: format %u is not supported (0 or 3)", out.format));
    return false;
  }
  // Both limits are inclusive: with a 640x480 sensor, 640x480 passes while 641x480 and 0x480 fail.
  if (out.width == 0 || out.width > scenario.sensor_width || out.height == 0 || out.height > scenario.sensor_height) {
    call.fail(ZYL_ERROR_INVALID_ARGUMENT, format("stream settings: size %ux%u is outside the sensor's 1..%ux1..%u",
                                                 out.width, out.height, scenario.sensor_width, scenario.sensor_height));
    return false;
  }
  return true;
}

// A fetch: the buffer the stream's source hands out.
Slot *take(State &s, StreamCore &core) {
  // Taking a slot changes what can be fetched, so the descriptor is adjusted before the lock is
  // let go; when nothing was taken there is nothing to adjust.
  Slot *slot = core.source->take(s, core);
  if (slot != nullptr)
    sync_token(core);
  return slot;
}

// `library empty-after-ready N`: the fetch that would hand out every Nth
// buffer first finds nothing, once, though the descriptor polls readable.
// Such an answer is an extra one: it is not numbered among the operation's
// calls, so `fail` and `sigint` rules hit the same calls as without it.
bool answers_empty(const State &s, const Scenario &scenario, const StreamCore &core) {
  const guint64 every = scenario.library.empty_after_ready;
  // The count runs over all streams. With N = 3 and two buffers handed out, (2 + 1) % 3 is 0, so
  // this fetch comes back empty; empty_answered then lets the retry have the third buffer.
  if (every == 0 || s.empty_answered || (s.handed_out + 1) % every != 0)
    return false;
  // In these cases the fetch has another answer of its own, or would wait, so no extra empty one
  // is put before it.
  if (!s.load_error.empty() || !core.started || core.blocking || core.readiness.hung_up)
    return false;
  // Without a frame the ordinary path answers that no buffer is ready, and that answer must stay
  // counted.
  return core.source->has_frame(core);
}

// The slot of a buffer or frame handle. One that is not held is misuse, yet
// is answered: the reading calls still answer from it, as documented.
Slot *held_slot(Call &call, const void *handle) {
  auto it = call.state().live_handles.find(handle);
  if (it == call.state().live_handles.end()) {
    call.misuse(ZYL_ERROR_INVALID_ARGUMENT, format("%p is not a buffer or frame of any live stream", handle));
    return nullptr;
  }
  Slot *slot = it->second;
  // Misuse is recorded but the slot is still returned, so callers need to test only for null,
  // which means an unknown handle.
  if (slot->state != SlotState::held) {
    call.misuse(ZYL_ERROR_BAD_STATE, format("buffer %p of stream %u is not held (never fetched, or given back)", handle,
                                            slot->owner->index));
  }
  return slot;
}

// Makes a new stream's handles and the stream itself known to the state.
void register_stream(State &s, StreamCore &core) {
  // Needs owner and object set beforehand: frame_handle picks its address by the owner's
  // frame_is_buffer. The map insertions and the push can run out of memory, which
  // unregister_stream then cleans up after.
  for (guint32 i = 0; i < core.pool.size; ++i) {
    s.live_handles[core.pool.slots[i].buffer_handle()] = &core.pool.slots[i];
    s.live_handles[core.pool.slots[i].frame_handle()] = &core.pool.slots[i];
  }
  s.live_streams[core.object] = &core;
  s.streams.push_back(core.stats);
}

// Undoes what register_stream did, as far as it got.
void unregister_stream(State &s, StreamCore &core) {
  for (guint32 i = 0; i < core.pool.size; ++i) {
    s.live_handles.erase(core.pool.slots[i].buffer_handle());
    s.live_handles.erase(core.pool.slots[i].frame_handle());
  }
  s.live_streams.erase(core.object);
  // The push is the last step of registering and may not have happened, so the last entry is
  // removed only if it is this stream's.
  if (!s.streams.empty() && s.streams.back() == core.stats)
    s.streams.pop_back();
}

}  // namespace

}  // namespace vcam

using vcam::Call;
using vcam::Op;

ZYL_EXPORT ZylStream *zyl_stream_new(ZylMap *settings, gpointer reserved, GError **error) {
  return vcam::guarded("zyl_stream_new", error, static_cast<ZylStream *>(nullptr), [&]() -> ZylStream * {
    Call call(Op::stream_new, error);
    vcam::State &s = call.state();
    if (vcam::live_map(s, settings) == nullptr) {
      call.misuse(ZYL_ERROR_INVALID_ARGUMENT,
                  vcam::format("settings %p is not a live settings map", static_cast<void *>(settings)));
      return nullptr;
    }
    // Set only when the stream takes the map over; a map left to the caller may be used for
    // several streams.
    if (settings->owned) {
      call.misuse(ZYL_ERROR_INVALID_ARGUMENT, "this settings map was already handed to zyl_stream_new");
      return nullptr;
    }
    const vcam::LibraryChoices &choices = call.scenario().library;
    if (choices.settings_to_caller) {
      // The stream copies what it needs; the map stays the caller's, also when the call fails.
      if (!settings->left_to_caller && settings->generation == s.generation)
        ++s.maps_left_to_caller;
      // Set after the count, so a map used for two streams is counted once.
      settings->left_to_caller = TRUE;
    } else {
      // From here the map is ours: released when the call fails, or with the stream.
      settings->owned = TRUE;
      call.release_later(settings);
    }
    // Comes after the ownership is settled, so a refused call uses up the map just as a successful
    // one does.
    if (call.refused())
      return nullptr;
    if (reserved != nullptr) {
      call.fail(ZYL_ERROR_NOT_SUPPORTED, "the second argument of zyl_stream_new is reserved and must be null");
      return nullptr;
    }
    vcam::StreamSettings wanted;
    if (!vcam::read_settings(call, settings, wanted))
      return nullptr;
    // The core closes its descriptors when it goes; until the stream object
    // takes it, it goes with this call should any step below run out of memory.
    auto core = std::make_unique<vcam::StreamCore>();
    int fds[2] = {-1, -1};
    // An eventfd serves both ends, so write_fd stays -1; a pipe fills both. Non-blocking mode
    // keeps reads and writes on them from stalling a thread that holds the lock.
    const bool made = choices.counter_readiness ? (fds[0] = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) >= 0
                                                : pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0;
    core->readiness.read_fd = fds[0];
    core->readiness.write_fd = fds[1];
    if (!made) {
      call.fail(ZYL_ERROR_FAILED, vcam::format("cannot make the stream's descriptor: %s", g_strerror(errno)));
      return nullptr;
    }

    core->settings = choices.settings_to_caller ? nullptr : settings;
    core->frame_is_buffer = choices.frame_is_buffer;
    core->slot_kept = choices.slot_kept;
    core->readiness.counter = choices.counter_readiness;
    core->generation = s.generation;
    // Numbered from 0 by streams created so far. The counter rises only at the end, so a failed
    // creation leaves its index to the next stream.
    core->index = static_cast<guint32>(s.streams_created);
    core->blocking = wanted.blocking;
    core->pool.size = call.scenario().pool;
    core->pool.slots.reset(new vcam::Slot[core->pool.size]);
    core->pool.ready.make_room(core->pool.size);
    core->source = vcam::make_frame_source(call.scenario(), vcam::StreamShape{core->index, wanted.width, wanted.height});
    core->stats = std::make_shared<vcam::StreamStats>();
    core->stats->index = core->index;
    core->stats->format = wanted.format;
    core->stats->width = wanted.width;
    core->stats->height = wanted.height;
    // Copied, because the report may be written after the map is gone.
    core->stats->settings = *settings->history;

    ZylStream *stream = static_cast<ZylStream *>(g_object_new(zyl_stream_get_type(), nullptr));
    core->object = stream;
    // Must precede register_stream, which asks each slot for its frame handle and so reads its
    // owner.
    for (guint32 i = 0; i < core->pool.size; ++i)
      core->pool.slots[i].owner = core.get();
    try {
      vcam::register_stream(s, *core);
    } catch (...) {
      // No core is attached yet, so the finalizer leaves the state alone.
      vcam::unregister_stream(s, *core);
      g_object_unref(stream);
      throw;
    }
    // The registries already hold this address; release hands over ownership without moving the
    // core. The counters rise only now that no step can fail.
    stream->core = core.release();
    ++s.streams_created;
    ++s.streams_alive;
    // The stream now releases the map in its finalizer, so the call must no longer do so at its
    // end.
    call.keep(settings);
    return stream;
  });
}

ZYL_EXPORT gboolean zyl_stream_start(ZylStream *stream, GError **error) {
  return vcam::guarded("zyl_stream_start", error, gboolean{FALSE}, [&]() -> gboolean {
    Call call(Op::stream_start, error);
    vcam::StreamCore *core = vcam::live_stream(call, stream);
    if (core == nullptr || call.refused())
      return FALSE;
    if (core->started) {
      call.misuse(ZYL_ERROR_BAD_STATE, vcam::format("stream %u is already started", core->index));
      return FALSE;
    }
    // Whatever can fail comes first, so a failed start leaves the stream unstarted.
    vcam::State &s = call.state();
    // A detached stream delivers nothing, so it needs no sensor thread. Its start still succeeds,
    // but no frames are scheduled below.
    if (!core->detached && core->source->needs_sensor())
      vcam::ensure_sensor(s);
    // Room in the schedules for every stream there is: a fetch that schedules
    // the next scripted frame then never allocates, and so never fails after
    // it took its buffer.
    s.ticking.reserve(s.live_streams.size());
    s.awaiting_call.reserve(s.live_streams.size());
    core->started = true;
    core->stats->started = true;
    if (!core->detached)
      vcam::start_frames(s, *core, call.scenario());
    return TRUE;
  });
}

ZYL_EXPORT gint zyl_stream_get_fd(ZylStream *stream, GError **error) {
  return vcam::guarded("zyl_stream_get_fd", error, gint{-1}, [&]() -> gint {
    Call call(Op::get_fd, error);
    vcam::StreamCore *core = vcam::live_stream(call, stream);
    if (core == nullptr || call.refused())
      return -1;
    // The stream keeps ownership and closes the descriptor when it is finalized, so the caller may
    // poll it but not close it.
    return core->readiness.read_fd;
  });
}

ZYL_EXPORT ZylBuffer *zyl_stream_get_buffer(ZylStream *stream, GError **error) {
  return vcam::guarded("zyl_stream_get_buffer", error, static_cast<ZylBuffer *>(nullptr), [&]() -> ZylBuffer * {
    Call call(Op::get_buffer, error);
    vcam::State &s = call.state();
    vcam::StreamCore *core = vcam::live_stream(call, stream);
    // A fetch that a per-stream rule fails is never an empty answer.
    const bool ruled = core != nullptr && call.count_on_stream(*core);
    if (core != nullptr && !ruled && vcam::answers_empty(s, call.scenario(), *core)) {
      call.uncount();
      ++s.empty_answers;
      // Remembered until a buffer is handed out, so the same buffer is not held back twice.
      s.empty_answered = true;
      call.fail(ZYL_ERROR_NO_BUFFER, vcam::format("no buffer ready on stream %u", core->index));
      return nullptr;
    }
    if (core == nullptr || call.refused())
      return nullptr;
    if (!core->started) {
      call.misuse(ZYL_ERROR_BAD_STATE, vcam::format("stream %u is not started", core->index));
      return nullptr;
    }
    // The slot is not taken off the queue here: it marks where the recording stopped and blocks
    // whatever lies behind it.
    if (!core->pool.ready.empty() && core->pool.ready.front()->past_stop) {
      call.refuse_past_stop();
      return nullptr;
    }
    // Taking comes before the checks for an ended stream, so frames the source can still hand out
    // are delivered before the end is reported.
    for (;;) {
      vcam::Slot *slot = vcam::take(s, *core);
      if (slot != nullptr) {
        ++s.handed_out;
        s.empty_answered = false;
        return slot->buffer_handle();
      }
      // Tested before hung_up, so a stream with both flags set reports the failure and not a plain
      // end.
      if (core->readiness.in_error) {
        call.fail(ZYL_ERROR_FAILED, vcam::format("stream %u has ended with an error: no more frames", core->index));
        return nullptr;
      }
      if (core->readiness.hung_up) {
        call.fail(ZYL_ERROR_NO_BUFFER, vcam::format("stream %u has ended: no more frames", core->index));
        return nullptr;
      }
      // A detached stream never waits, even a blocking one, since no frame would come to wake it.
      if (!core->blocking || core->detached) {
        call.fail(ZYL_ERROR_NO_BUFFER, vcam::format("no buffer ready on stream %u", core->index));
        return nullptr;
      }
      // The wait drops the lock, so that the sensor thread and other callers
      // go on; the stream may be released meanwhile, so it is looked up again.
      pollfd wait{core->readiness.read_fd, POLLIN, 0};
      call.lock().unlock();
      int ready = poll(&wait, 1, -1);
      // Saved at once, because taking the lock again may change errno.
      int saved = errno;
      call.lock().lock();
      if (ready < 0 && saved != EAGAIN) {
        call.fail(ZYL_ERROR_FAILED, vcam::format("waiting for a buffer failed: %s", g_strerror(saved)));
        return nullptr;
      }
      // Being woken promises no buffer: another caller may have taken it while the lock was free.
      // The loop therefore tries again from the start with the core just looked up.
      if ((core = vcam::live_stream(call, stream)) == nullptr)
        return nullptr;
    }
  });
}

ZYL_EXPORT ZylFrame *zyl_buffer_get_frame(ZylBuffer *buffer) {
  return vcam::guarded("zyl_buffer_get_frame", nullptr, static_cast<ZylFrame *>(nullptr), [&]() -> ZylFrame * {
    Call call(Op::buffer_get_frame, nullptr);
    vcam::Slot *slot = vcam::held_slot(call, buffer);
    // Null only for an unknown handle; a buffer already given back is recorded as misuse and still
    // yields its frame.
    return slot == nullptr ? nullptr : slot->frame_handle();
  });
}

ZYL_EXPORT guint64 zyl_frame_get_timestamp(ZylFrame *frame) {
  return vcam::guarded("zyl_frame_get_timestamp", nullptr, guint64{0}, [&]() -> guint64 {
    Call call(Op::frame_get_timestamp, nullptr);
    vcam::Slot *slot = vcam::held_slot(call, frame);
    // There is no error slot, so an unknown handle gives 0. For a frame given back, this is
    // whatever timestamp the slot holds now.
    return slot == nullptr ? 0 : slot->timestamp;
  });
}

ZYL_EXPORT gboolean zyl_stream_buffer_unref(ZylStream *stream, ZylBuffer **buffer, GError **error) {
  return vcam::guarded("zyl_stream_buffer_unref", error, gboolean{FALSE}, [&]() -> gboolean {
    Call call(Op::buffer_unref, error);
    vcam::State &s = call.state();
    vcam::StreamCore *core = vcam::live_stream(call, stream);
    if (core != nullptr)
      call.count_on_stream(*core);
    if (core == nullptr || call.refused())
      return FALSE;
    if (buffer == nullptr || *buffer == nullptr) {
      call.misuse(ZYL_ERROR_INVALID_ARGUMENT, buffer == nullptr ? "no buffer slot given" : "the buffer slot is empty");
      return FALSE;
    }
    const void *handle = *buffer;
    auto it = s.live_handles.find(handle);
    if (it == s.live_handles.end()) {
      call.misuse(ZYL_ERROR_INVALID_ARGUMENT,
                  vcam::format("%p is not a buffer of any live stream (given back to stream %u)", handle, core->index));
      return FALSE;
    }
    vcam::Slot *slot = it->second;
    // The counts below belong to one stream, so a buffer fetched from stream 0 and returned to
    // stream 1 is refused before either is touched.
    if (slot->owner != core) {
      call.misuse(ZYL_ERROR_INVALID_ARGUMENT, vcam::format("buffer %p of stream %u given back to stream %u", handle,
                                                           slot->owner->index, core->index));
      return FALSE;
    }
    // Stops a second give-back before it lowers the held counts, which are unsigned and would wrap
    // below zero.
    if (slot->state != vcam::SlotState::held) {
      call.misuse(ZYL_ERROR_BAD_STATE, vcam::format("buffer %p was already given back to stream %u (or never fetched)",
                                                    handle, core->index));
      return FALSE;
    }
    // The state and the counts change before the source is told, so it sees the pool with this
    // slot already free.
    slot->state = vcam::SlotState::free;
    if (slot->give_back_recorded)
      vcam::replayed_recorded_event(s);
    --core->pool.held;
    ++core->stats->given_back;
    --core->stats->held;
    core->source->given_back(s, *core, *slot);
    // Comes after the source, whose handling of the freed slot may change what is ready.
    vcam::sync_token(*core);
    // With the pointer cleared, a repeated give-back ends at the empty-slot check; with it kept,
    // the repeat reaches the held check instead.
    if (!core->slot_kept)
      *buffer = nullptr;
    return TRUE;
  });
}
