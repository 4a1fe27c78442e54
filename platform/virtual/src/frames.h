// A stream's frames as the library's calls see them: the start of its
// source, the steps that wait for a call of the process, the readiness a
// fetch rule asks for, and the end of it all after a reset.
#pragma once

#include <memory>

#include "frame_source.h"
#include "scenario.h"
#include "state.h"
#include "stream_core.h"

namespace vcam {

// The source of the scenario's mode, for a stream being made.
std::unique_ptr<FrameSource> make_frame_source(const Scenario &scenario, const StreamShape &shape);

// The stream starts, under the scenario in force.
void start_frames(State &s, StreamCore &core, const Scenario &scenario);
// At the start of each call: the steps of streams that waited for it.
void run_called_steps(State &s);
// At the start and at each fetch of a stream: whether it polls readable for
// its next fetch whatever is ready, because a rule fails that fetch.
void arm_fetch_readiness(State &s, StreamCore &core, const Scenario &scenario);
// After a reset: the stream delivers no more frames.
void detach_stream(State &s, StreamCore &core);

}  // namespace vcam
