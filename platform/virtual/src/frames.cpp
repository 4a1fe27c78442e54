// A stream's frames as the library's calls see them.
#include "frames.h"

#include <algorithm>

#include "frame_source.h"
#include "readiness.h"
#include "schedule.h"

namespace vcam {

// The one choice by the camera's mode.
std::unique_ptr<FrameSource> make_frame_source(const Scenario &scenario, const StreamShape &shape) {
  switch (scenario.mode) {
  case Mode::scripted:
    return make_scripted_frames(scenario, shape);
  case Mode::flood:
    return make_flood_frames(scenario, shape);
  case Mode::live:
    break;
  }
  return make_live_capture(scenario, shape);
}

void start_frames(State &s, StreamCore &core, const Scenario &scenario) {
  core.source->start(s, core);
  arm_fetch_readiness(s, core, scenario);
}

void run_called_steps(State &s) {
  for (std::size_t i = 0; i < s.awaiting_call.size();) {
    StreamCore &core = *s.awaiting_call[i];
    if (core.failure.due_call != 0 && core.failure.due_call <= s.all_calls) {
      core.failure.due_call = 0;
      core.failure.ready = true;
      sync_token(core);
    }
    const bool source_waits = core.source->on_call(s, core);
    if (!source_waits && core.failure.due_call == 0)
      s.awaiting_call.erase(s.awaiting_call.begin() + static_cast<std::ptrdiff_t>(i));
    else
      ++i;
  }
}

void arm_fetch_readiness(State &s, StreamCore &core, const Scenario &scenario) {
  core.failure = FailureReadiness();
  if (core.started && !core.detached && !core.readiness.hung_up && core.generation == s.generation) {
    const auto rule = scenario.stream_failures.find(
        StreamCall(core.index, Op::get_buffer, core.calls_here[static_cast<std::size_t>(Op::get_buffer)] + 1));
    const guint64 ready_call = rule == scenario.stream_failures.end() ? 0 : rule->second.ready_call;
    if (ready_call != 0 && ready_call <= s.all_calls) {
      core.failure.ready = true;
    } else if (ready_call != 0) {
      core.failure.due_call = ready_call;
      await_call(s, core);
    }
  }
  sync_token(core);
}

void detach_stream(State &s, StreamCore &core) {
  core.detached = true;
  core.due_ns = never;
  core.failure = FailureReadiness();
  s.ticking.erase(std::remove(s.ticking.begin(), s.ticking.end(), &core), s.ticking.end());
  s.awaiting_call.erase(std::remove(s.awaiting_call.begin(), s.awaiting_call.end(), &core), s.awaiting_call.end());
  sync_token(core);
}

}  // namespace vcam
