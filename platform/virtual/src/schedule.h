// When frames become ready: the sensor thread, which acts for each stream at
// the moment its source set, and the streams that wait for a call of the
// process instead.
#pragma once

#include "state.h"
#include "stream_core.h"

namespace vcam {

// Puts the stream on the sensor thread's schedule for core.due_ns, making
// the thread if needed; ends the stream when the thread is gone.
void schedule_due(State &s, StreamCore &core);
// Puts the stream among those that act at the process's next calls.
void await_call(State &s, StreamCore &core);
// Makes the sensor thread unless it runs; throws std::runtime_error naming
// the failure when it cannot be made.
void ensure_sensor(State &s);
void stop_sensor(State &s);

}  // namespace vcam
