// A stream's pool and descriptor kept in step: which buffer is free, what
// a fetch hands out, and the descriptor polling readable exactly while a
// buffer can be taken, or hanging up.
#pragma once

#include "scenario.h"
#include "stream_core.h"

namespace vcam {

Slot *free_slot(StreamCore &core);
// Marks the slot held by the caller, and counts it.
void hand_out(StreamCore &core, Slot &slot);
// Keeps the descriptor polling readable exactly while a buffer can be taken.
void sync_token(StreamCore &core);
// A stream that ends hangs up, or has its descriptor report an error.
void end_stream(StreamCore &core, StreamEnd end);

}  // namespace vcam
