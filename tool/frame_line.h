// The line that main prints for each synchronised set.
#pragma once

#include <string>

#include <glib.h>

#include "stream_handles.h"

// Appends each frame's timestamp in decimal and a space to line, in the set's
// order, giving every frame back as soon as its timestamp is in, then the
// newline. Throws std::runtime_error when a give-back is refused: line then
// ends after that frame's timestamp, and the frames after it are still in
// the set, for the caller to give back.
void append_line_and_give_back(FrameSet &frames, std::string &line, GError **error);
