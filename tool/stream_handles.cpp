// Give-back of frames and release of streams.
#include "stream_handles.h"

#include <glib-object.h>

gboolean give_back_frame(ZylStream *stream, ZylFrame **frame, GError **error) {
  // A frame handle designates its buffer, so the library takes it in place of
  // the buffer; it gets a slot of the type it writes through.
  ZylBuffer *slot = reinterpret_cast<ZylBuffer *>(*frame);
  const gboolean given_back = zyl_stream_buffer_unref(stream, &slot, error);
  // A frame given back is no longer ours, whether or not the library cleared
  // the slot: offering it again on the way out of a failure would be misuse.
  if (given_back)
    *frame = nullptr;
  return given_back;
}

void give_back_all(FrameSet &frames) {
  for (auto &[stream, frame] : frames) {
    if (frame != nullptr)
      give_back_frame(stream, &frame, nullptr);
  }
  frames.clear();
}

void release_streams(StreamList &streams) {
  for (ZylStream *&stream : streams) {
    if (stream != nullptr)
      g_object_unref(g_steal_pointer(&stream));
  }
  streams.clear();
}
