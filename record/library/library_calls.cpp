// The library's operations: each goes on unchanged to the next definition,
// and what it answered is noted once it has returned. errno is the library's
// again when the program gets the answer.
#include <cerrno>
#include <cstdint>

#include "next_definition.h"
#include "record_line.h"
#include "recorder_state.h"
#include "recording_file.h"
#include "zylstream.h"

// C linkage keeps the names unmangled, as the program's calls look them up, and default visibility
// exports them even from a build that hides its symbols.
#define RECORDER_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Keeps errno as the library left it across the recorder's own work.
class KeptErrno {
public:
  // Declared after the library has returned and before StateLock. Destructors run in reverse
  // order, so errno is put back after the lock is released, when the recorder has nothing left to
  // do.
  KeptErrno() : saved_(errno) {}
  ~KeptErrno() { errno = saved_; }
  // A copy would write errno a second time, at the end of its own scope.
  KeptErrno(const KeptErrno &) = delete;
  KeptErrno &operator=(const KeptErrno &) = delete;

private:
  int saved_;
};

// Takes the slot's content before the call. record_failure reads an error from the slot only if it
// was empty then; otherwise an older error would pass for this call's.
const GError *error_in(GError **slot) { return slot != nullptr ? *slot : nullptr; }

// Call with the StateLock held, as record_failure changes shared state. A third channel_get that
// fails with code 5 and message "gone" is written as "fail channel_get 3 code 5 message gone";
// without a usable error the line ends in "silent".
void record_call_failure(const char *op, CallNumber call, GError **slot, const GError *before) {
  RecordLine head;
  head.text("fail ").text(op).text(" ").number(call.of_op);
  record_failure(head, slot, before);
}

// Takes the lock itself, so a caller must not hold it already: the mutex is not recursive.
void note_setting_text(ZylMap *map, const char *key, const char *value) {
  StateLock state;
  if (state.ready())
    note_setting(map, key, value);
}

}  // namespace

RECORDER_EXPORT ZylMap *zyl_map_new(void) {
  RECORDER_NEXT(zyl_map_new);
  // Counted before the call goes on, so that a SIGINT arriving inside the library finds the
  // recording open and this call as the last one.
  count_call(Op::map_new);
  ZylMap *map;
  {
    // The block ends the mark as soon as the library returns, so the recorder's own work below
    // does not count as inside it. The state lock is not held during the call either.
    InsideLibrary inside;
    map = real();
  }
  KeptErrno kept;
  StateLock state;
  // A null would use up one of the few map records, which are reused in turn.
  if (state.ready() && map != nullptr)
    note_map(map);
  return map;
}

RECORDER_EXPORT gboolean zyl_map_set_uint32(ZylMap *map, const gchar *key, guint32 value) {
  RECORDER_NEXT(zyl_map_set_uint32);
  count_call(Op::map_set);
  gboolean stored;
  {
    InsideLibrary inside;
    stored = real(map, key, value);
  }
  KeptErrno kept;
  // `number` owns the text that c_str() points to and outlives the call below, which copies it
  // into the map's record.
  RecordLine number;
  note_setting_text(map, key, number.number(value).c_str());
  return stored;
}

RECORDER_EXPORT gboolean zyl_map_set_string(ZylMap *map, const gchar *key, const gchar *value) {
  RECORDER_NEXT(zyl_map_set_string);
  count_call(Op::map_set);
  gboolean stored;
  {
    InsideLibrary inside;
    stored = real(map, key, value);
  }
  KeptErrno kept;
  note_setting_text(map, key, value != nullptr ? value : "(null)");
  return stored;
}

RECORDER_EXPORT gboolean zyl_map_set_boolean(ZylMap *map, const gchar *key, gboolean value) {
  RECORDER_NEXT(zyl_map_set_boolean);
  count_call(Op::map_set);
  gboolean stored;
  {
    InsideLibrary inside;
    stored = real(map, key, value);
  }
  KeptErrno kept;
  // Any nonzero gboolean is noted as "true".
  note_setting_text(map, key, value ? "true" : "false");
  return stored;
}

RECORDER_EXPORT ZylChannel *zyl_channel_get(gint32 number, GError **error) {
  RECORDER_NEXT(zyl_channel_get);
  const CallNumber call = count_call(Op::channel_get);
  // Has to be read before the call, which may fill the slot.
  const GError *before = error_in(error);
  ZylChannel *channel;
  {
    InsideLibrary inside;
    channel = real(number, error);
  }
  KeptErrno kept;
  StateLock state;
  // Only a failure is written; a success leaves nothing but its count.
  if (state.ready() && channel == nullptr)
    record_call_failure("channel_get", call, error, before);
  return channel;
}

RECORDER_EXPORT ZylResolutionSet *zyl_channel_get_resolutions(ZylChannel *channel, ZylMap *filter, GError **error) {
  RECORDER_NEXT(zyl_channel_get_resolutions);
  const CallNumber call = count_call(Op::get_resolutions);
  const GError *before = error_in(error);
  ZylResolutionSet *answer;
  {
    InsideLibrary inside;
    answer = real(channel, filter, error);
  }
  KeptErrno kept;
  StateLock state;
  if (!state.ready())
    return answer;
  // Comes before the loop below, which reads through `answer`.
  if (answer == nullptr) {
    record_call_failure("get_resolutions", call, error, before);
    return answer;
  }
  // The scenario holds one answer: the first.
  RecordLine line;
  // Entries of 1920 by 1080 and 640 by 480 give "resolutions 1920x1080 640x480". A list too long
  // for the line's buffer is cut off at its end.
  line.text(call.of_op == 1 ? "resolutions" : "# another answer to the resolution query:");
  for (guint64 i = 0; i < answer->count; ++i)
    line.text(" ").number(answer->entries[i].width).text("x").number(answer->entries[i].height);
  record(line);
  return answer;
}

RECORDER_EXPORT ZylStream *zyl_stream_new(ZylMap *settings, gpointer reserved, GError **error) {
  RECORDER_NEXT(zyl_stream_new);
  const CallNumber call = count_call(Op::stream_new);
  const GError *before = error_in(error);
  ZylStream *stream;
  {
    InsideLibrary inside;
    stream = real(settings, reserved, error);
  }
  KeptErrno kept;
  StateLock state;
  if (!state.ready())
    return stream;
  // A failure is named by its call number and takes no stream index. A success gets the next
  // index, from 0, and its settings are written from what the setters noted for this map; the
  // later calls find the stream by its pointer.
  if (stream == nullptr)
    record_call_failure("stream_new", call, error, before);
  else
    note_stream(stream, settings);
  return stream;
}

RECORDER_EXPORT gboolean zyl_stream_start(ZylStream *stream, GError **error) {
  RECORDER_NEXT(zyl_stream_start);
  const CallNumber call = count_call(Op::stream_start);
  const GError *before = error_in(error);
  gboolean started;
  {
    InsideLibrary inside;
    started = real(stream, error);
  }
  KeptErrno kept;
  StateLock state;
  if (!state.ready())
    return started;
  if (!started)
    record_call_failure("stream_start", call, error, before);
  return started;
}

RECORDER_EXPORT gint zyl_stream_get_fd(ZylStream *stream, GError **error) {
  RECORDER_NEXT(zyl_stream_get_fd);
  const CallNumber call = count_call(Op::get_fd);
  const GError *before = error_in(error);
  gint fd;
  {
    InsideLibrary inside;
    fd = real(stream, error);
  }
  KeptErrno kept;
  StateLock state;
  if (!state.ready())
    return fd;
  // 0 is a valid descriptor, so only negative values are failures. The noted descriptor is how a
  // wait's result is later matched to its stream.
  if (fd < 0)
    record_call_failure("get_fd", call, error, before);
  else
    note_descriptor(stream, fd);
  return fd;
}

RECORDER_EXPORT ZylBuffer *zyl_stream_get_buffer(ZylStream *stream, GError **error) {
  RECORDER_NEXT(zyl_stream_get_buffer);
  const CallNumber call = count_call(Op::get_buffer);
  const GError *before = error_in(error);
  ZylBuffer *buffer;
  {
    InsideLibrary inside;
    buffer = real(stream, error);
  }
  KeptErrno kept;
  StateLock state;
  // Null goes there too: a failed fetch is numbered within its stream. The count over all
  // operations is passed because readiness is placed on that scale: if no wait saw the stream
  // readable, a fetch that is call 12 overall is written with "@c12".
  if (state.ready())
    note_fetch(stream, buffer, call.of_all, error, before);
  return buffer;
}

RECORDER_EXPORT ZylFrame *zyl_buffer_get_frame(ZylBuffer *buffer) {
  RECORDER_NEXT(zyl_buffer_get_frame);
  count_call(Op::buffer_get_frame);
  ZylFrame *frame;
  {
    InsideLibrary inside;
    frame = real(buffer);
  }
  KeptErrno kept;
  StateLock state;
  // Ties the frame to its fetched buffer, so that a timestamp read through the frame alone finds
  // its stream.
  if (state.ready())
    note_frame(buffer, frame);
  return frame;
}

RECORDER_EXPORT guint64 zyl_frame_get_timestamp(ZylFrame *frame) {
  RECORDER_NEXT(zyl_frame_get_timestamp);
  count_call(Op::frame_get_timestamp);
  guint64 timestamp;
  {
    InsideLibrary inside;
    timestamp = real(frame);
  }
  KeptErrno kept;
  StateLock state;
  // This can write the waiting frame, but in fetch order: if the second frame's timestamp is read
  // first, nothing is written until the first one's is read or that buffer is given back.
  if (state.ready())
    note_timestamp(frame, timestamp);
  return timestamp;
}

RECORDER_EXPORT gboolean zyl_stream_buffer_unref(ZylStream *stream, ZylBuffer **buffer, GError **error) {
  RECORDER_NEXT(zyl_stream_buffer_unref);
  count_call(Op::buffer_unref);
  const GError *before = error_in(error);
  // Copied before the call, since the library may clear the caller's slot and the handle is needed
  // afterwards to find the waiting frame. Comparing the slot afterwards shows whether it was
  // cleared or kept.
  ZylBuffer *handle = buffer != nullptr ? *buffer : nullptr;
  gboolean given_back;
  {
    InsideLibrary inside;
    given_back = real(stream, buffer, error);
  }
  KeptErrno kept;
  StateLock state;
  // A frame given back before its timestamp was read stops waiting here and is written with
  // timestamp 0, after a comment that says so.
  if (state.ready())
    note_give_back(stream, handle, given_back, buffer != nullptr && *buffer == nullptr, handle != nullptr, error,
                   before);
  return given_back;
}

// The end of a process that exits: what is still waiting is written, then
// `end`. The preloaded library's destructor runs after the program's own
// exit handlers and the libraries it loaded.
__attribute__((destructor)) static void end_recording() {
  KeptErrno kept;
  // Asks only whether a recording is open, so a process that never called the library does not
  // start one as it exits.
  StateLock state(StateLock::only_if_open);
  if (state.ready())
    finish_recording();
}
