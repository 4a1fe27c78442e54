// What the sources whose frames wait in the pool's ready queue share.
#pragma once

#include "frame_source.h"

namespace vcam {

// The sources whose frames wait in the pool's ready queue until fetched.
class QueuedFrames : public FrameSource {
public:
  Slot *take(State &s, StreamCore &core) override;
  bool has_frame(const StreamCore &core) const override { return !core.pool.ready.empty(); }
  guint64 takeable(const StreamCore &core) const override {
    return core.pool.ready.size() + (core.failure.ready ? 1 : 0);
  }
};

}  // namespace vcam
