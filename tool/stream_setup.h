// Opens and starts the three streams whose frames quorlin brings into step.
#pragma once

#include <glib.h>

#include "stream_handles.h"

// Returns the started streams: index 0 at the fixed 1920x1080, then the two
// sizes channel 1 reports for format 3. Throws std::runtime_error.
StreamList open_streams(GError *error);
