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

// Every operation goes the same way: counted as it begins, on to the next
// definition while marked as inside the library, then, with errno kept as
// the library left it and the state lock held, `note` records what it
// answered. Only `note` differs between the operations below.
template <typename Answer, typename Call, typename Note>
Answer forwarded(Op op, Call call, Note note) {
  const CallNumber number = count_call(op);
  Answer answer;
  {
    InsideLibrary inside;
    answer = call();
  }
  KeptErrno kept;
  StateLock state;
  if (state.ready())
    note(number, answer);
  return answer;
}

// A call that fails by its error slot: "fail OP K" and the error, or
// nothing when it answered.
void note_failure_of(const char *op, CallNumber call, bool failed, GError **slot, const GError *before) {
  if (!failed)
    return;
  RecordLine head;
  head.text("fail ").text(op).text(" ").number(call.of_op);
  record_failure(head, slot, before);
}

const char *flag_text(gboolean value) { return value ? "true" : "false"; }

}  // namespace

RECORDER_EXPORT ZylMap *zyl_map_new(void) {
  RECORDER_NEXT(zyl_map_new);
  return forwarded<ZylMap *>(Op::map_new, [] { return real(); }, [](CallNumber, ZylMap *map) {
    if (map != nullptr)
      note_map(map);
  });
}

RECORDER_EXPORT gboolean zyl_map_set_uint32(ZylMap *map, const gchar *key, guint32 value) {
  RECORDER_NEXT(zyl_map_set_uint32);
  return forwarded<gboolean>(Op::map_set, [&] { return real(map, key, value); }, [&](CallNumber, gboolean) {
    RecordLine number;
    note_setting(map, key, number.number(value).c_str());
  });
}

RECORDER_EXPORT gboolean zyl_map_set_string(ZylMap *map, const gchar *key, const gchar *value) {
  RECORDER_NEXT(zyl_map_set_string);
  return forwarded<gboolean>(Op::map_set, [&] { return real(map, key, value); },
                             [&](CallNumber, gboolean) { note_setting(map, key, value != nullptr ? value : "(null)"); });
}

RECORDER_EXPORT gboolean zyl_map_set_boolean(ZylMap *map, const gchar *key, gboolean value) {
  RECORDER_NEXT(zyl_map_set_boolean);
  return forwarded<gboolean>(Op::map_set, [&] { return real(map, key, value); },
                             [&](CallNumber, gboolean) { note_setting(map, key, flag_text(value)); });
}

RECORDER_EXPORT ZylChannel *zyl_channel_get(gint32 number, GError **error) {
  RECORDER_NEXT(zyl_channel_get);
  const GError *before = error_in(error);
  return forwarded<ZylChannel *>(Op::channel_get, [&] { return real(number, error); },
                                 [&](CallNumber call, ZylChannel *channel) {
                                   note_failure_of("channel_get", call, channel == nullptr, error, before);
                                 });
}

RECORDER_EXPORT ZylResolutionSet *zyl_channel_get_resolutions(ZylChannel *channel, ZylMap *filter, GError **error) {
  RECORDER_NEXT(zyl_channel_get_resolutions);
  const GError *before = error_in(error);
  return forwarded<ZylResolutionSet *>(
      Op::get_resolutions, [&] { return real(channel, filter, error); }, [&](CallNumber call, ZylResolutionSet *answer) {
        note_failure_of("get_resolutions", call, answer == nullptr, error, before);
        if (answer == nullptr)
          return;
        // The scenario holds one answer: the first.
        RecordLine line;
        line.text(call.of_op == 1 ? "resolutions" : "# another answer to the resolution query:");
        for (guint64 i = 0; i < answer->count; ++i)
          line.text(" ").number(answer->entries[i].width).text("x").number(answer->entries[i].height);
        record(line);
      });
}

RECORDER_EXPORT ZylStream *zyl_stream_new(ZylMap *settings, gpointer reserved, GError **error) {
  RECORDER_NEXT(zyl_stream_new);
  const GError *before = error_in(error);
  return forwarded<ZylStream *>(Op::stream_new, [&] { return real(settings, reserved, error); },
                                [&](CallNumber call, ZylStream *stream) {
                                  note_failure_of("stream_new", call, stream == nullptr, error, before);
                                  if (stream != nullptr)
                                    note_stream(stream, settings);
                                });
}

RECORDER_EXPORT gboolean zyl_stream_start(ZylStream *stream, GError **error) {
  RECORDER_NEXT(zyl_stream_start);
  const GError *before = error_in(error);
  return forwarded<gboolean>(Op::stream_start, [&] { return real(stream, error); }, [&](CallNumber call, gboolean started) {
    note_failure_of("stream_start", call, !started, error, before);
  });
}

RECORDER_EXPORT gint zyl_stream_get_fd(ZylStream *stream, GError **error) {
  RECORDER_NEXT(zyl_stream_get_fd);
  const GError *before = error_in(error);
  return forwarded<gint>(Op::get_fd, [&] { return real(stream, error); }, [&](CallNumber call, gint fd) {
    note_failure_of("get_fd", call, fd < 0, error, before);
    if (fd >= 0)
      note_descriptor(stream, fd);
  });
}

RECORDER_EXPORT ZylBuffer *zyl_stream_get_buffer(ZylStream *stream, GError **error) {
  RECORDER_NEXT(zyl_stream_get_buffer);
  const GError *before = error_in(error);
  return forwarded<ZylBuffer *>(Op::get_buffer, [&] { return real(stream, error); },
                                [&](CallNumber call, ZylBuffer *buffer) {
                                  note_fetch(stream, buffer, call.of_all, error, before);
                                });
}

RECORDER_EXPORT ZylFrame *zyl_buffer_get_frame(ZylBuffer *buffer) {
  RECORDER_NEXT(zyl_buffer_get_frame);
  return forwarded<ZylFrame *>(Op::buffer_get_frame, [&] { return real(buffer); },
                               [&](CallNumber, ZylFrame *frame) { note_frame(buffer, frame); });
}

RECORDER_EXPORT guint64 zyl_frame_get_timestamp(ZylFrame *frame) {
  RECORDER_NEXT(zyl_frame_get_timestamp);
  return forwarded<guint64>(Op::frame_get_timestamp, [&] { return real(frame); },
                            [&](CallNumber, guint64 timestamp) { note_timestamp(frame, timestamp); });
}

RECORDER_EXPORT gboolean zyl_stream_buffer_unref(ZylStream *stream, ZylBuffer **buffer, GError **error) {
  RECORDER_NEXT(zyl_stream_buffer_unref);
  const GError *before = error_in(error);
  ZylBuffer *handle = buffer != nullptr ? *buffer : nullptr;
  return forwarded<gboolean>(Op::buffer_unref, [&] { return real(stream, buffer, error); },
                             [&](CallNumber, gboolean given_back) {
                               note_give_back(stream, handle, given_back, buffer != nullptr && *buffer == nullptr,
                                              handle != nullptr, error, before);
                             });
}

// The end of a process that exits: what is still waiting is written, then
// `end`. The preloaded library's destructor runs after the program's own
// exit handlers and the libraries it loaded.
__attribute__((destructor)) static void end_recording() {
  KeptErrno kept;
  StateLock state(StateLock::only_if_open);
  if (state.ready())
    finish_recording();
  else
    stop_recording();  // a recording that stopped gives its room back too
}
