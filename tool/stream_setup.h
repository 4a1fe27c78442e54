// Opens and starts the three streams whose frames quorlin brings into step.
#pragma once

#include <glib.h>

#include "stream_handles.h"

// Returns the started streams: index 0 at the fixed 1920x1080, then the two
// sizes channel 1 reports for format 3. Throws std::runtime_error.
StreamList open_streams(GError *error);

// A settings map for one stream of this format and size, non-blocking: the
// cycle waits on the descriptors, and a fetch must never block it. Whether the
// stream keeps the map is the library's business, so nobody releases it.
// Throws std::runtime_error when the library cannot make a map.
ZylMap *make_stream_settings(guint32 format, guint32 width, guint32 height);
