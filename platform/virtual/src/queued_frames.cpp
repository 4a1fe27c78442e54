// The sources whose frames wait in the ready queue.
#include "queued_frames.h"

#include "readiness.h"

namespace vcam {

Slot *QueuedFrames::take(State &, StreamCore &core) {
  if (core.pool.ready.empty())
    return nullptr;
  Slot *slot = core.pool.ready.front();
  core.pool.ready.pop_front();
  hand_out(core, *slot);
  return slot;
}

}  // namespace vcam
