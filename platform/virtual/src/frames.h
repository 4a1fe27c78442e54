// How frames become ready on a stream: live capture by the sensor thread,
// scripted frames and flood, and the descriptor kept in step with them.
#pragma once

#include "state.h"

namespace vcam {

// Keeps the descriptor polling readable exactly while a buffer can be taken.
void sync_token(StreamCore &core);
Slot *free_slot(StreamCore &core);
guint64 live_timestamp(const State &s, guint64 n);
void start_frames(State &s, StreamCore &core);
void next_scripted(State &s, StreamCore &core);
void deliver_scripted(State &s, StreamCore &core);
// At the start of each call: the steps of scripted streams that waited for it.
void run_called_steps(State &s);
// At the start and at each fetch of a stream: whether it polls readable for
// its next fetch whatever is ready, because a rule fails that fetch.
void arm_fetch_readiness(State &s, StreamCore &core);
// After a reset: the stream delivers no more frames.
void detach_stream(State &s, StreamCore &core);
void stop_sensor(State &s);
// Makes the sensor thread unless it runs; throws std::runtime_error naming
// the failure when it cannot be made.
void ensure_sensor(State &s);
// Whether frames of this stream ever come from the sensor thread.
bool needs_sensor(const StreamCore &core);

}  // namespace vcam
