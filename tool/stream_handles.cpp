// Give-back of frames and release of streams.
#include "stream_handles.h"

#include <glib-object.h>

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
