// The one choice of a stream's source by the camera's mode, and what the
// sources that queue their frames share.
#include "frame_source.h"

#include "readiness.h"

namespace vcam {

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

Slot *QueuedFrames::take(State &, StreamCore &core) {
  if (core.pool.ready.empty())
    return nullptr;
  Slot *slot = core.pool.ready.front();
  core.pool.ready.pop_front();
  hand_out(core, *slot);
  return slot;
}

}  // namespace vcam
