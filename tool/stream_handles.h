// The stream list and frame set that set-up, the cycle and main hand on, and
// the give-back of what they hold.
#pragma once

#include <map>
#include <vector>

#include <zylstream.h>

#include "recycling_allocator.h"

// Stream handles in creation order. Each cycle takes a copy; its storage is
// recycled, so the copy costs no heap allocation after the first.
using StreamList = std::vector<ZylStream *, RecyclingAllocator<ZylStream *>>;

// One fetched frame per stream, in ascending order of the stream handles. A
// set is made and dropped once per line; its nodes are recycled too.
using FrameSet = std::map<ZylStream *, ZylFrame *, std::less<ZylStream *>,
                          RecyclingAllocator<std::pair<ZylStream *const, ZylFrame *>>>;

// Gives the buffer that *frame designates back to stream and clears *frame.
inline gboolean give_back_frame(ZylStream *stream, ZylFrame **frame, GError **error) {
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

// Gives back every frame still in the set, ignoring failures: used on the way
// out of a failure, when the first report is the one that counts.
void give_back_all(FrameSet &frames);

// Releases every stream in the list and empties it.
void release_streams(StreamList &streams);
