// The stream list and frame set that set-up, the cycle and main hand on, and
// the give-back of what they hold.
#pragma once

#include <map>
#include <vector>

#include <zylstream.h>

// Stream handles in creation order.
using StreamList = std::vector<ZylStream *>;

// One fetched frame per stream, in ascending order of the stream handles.
using FrameSet = std::map<ZylStream *, ZylFrame *>;

// Gives the buffer that *frame designates back to stream and clears *frame.
gboolean give_back_frame(ZylStream *stream, ZylFrame **frame, GError **error);

// Gives back every frame still in the set, ignoring failures: used on the way
// out of a failure, when the first report is the one that counts.
void give_back_all(FrameSet &frames);

// Releases every stream in the list and empties it.
void release_streams(StreamList &streams);
