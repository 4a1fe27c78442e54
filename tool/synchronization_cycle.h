// One synchronisation cycle: one frame per stream, all with the same timestamp.
#pragma once

#include <glib.h>

#include "stream_handles.h"

// Waits on the streams until each holds a frame stamped with the highest
// timestamp fetched in this call, giving older frames back on the way; the
// caller gives back the frames returned. Throws std::runtime_error for a
// library failure and ErrnoException for a failed wait.
FrameSet collect_synchronized_frames(StreamList streams, GError *error);
