// Flood: a frame made by each fetch while a buffer is free, for benchmarks,
// so that a flood costs nothing while nobody fetches.
#include "frame_source.h"
#include "readiness.h"

namespace vcam {

namespace {

class FloodFrames final : public FrameSource {
public:
  explicit FloodFrames(const Scenario &scenario) : first_(scenario.flood_first), step_(scenario.flood_step) {}

  Mode mode() const override { return Mode::flood; }
  bool needs_sensor() const override { return false; }
  void start(State &, StreamCore &core) override { sync_token(core); }
  void on_due(State &, StreamCore &) override {}

  Slot *take(State &, StreamCore &core) override {
    Slot *slot = nullptr;
    if (core.detached || (slot = free_slot(core)) == nullptr)
      return nullptr;
    slot->timestamp = first_ + next_++ * step_;
    ++core.stats->captured;
    hand_out(core, *slot);
    return slot;
  }

  bool has_frame(const StreamCore &core) const override { return !core.detached && core.pool.held < core.pool.size; }

  guint64 takeable(const StreamCore &core) const override {
    return core.started && !core.detached ? core.pool.size - core.pool.held : 0;
  }

private:
  const guint64 first_;
  const guint64 step_;
  guint64 next_ = 0;  // number of the next fetch, which sets its timestamp
};

}  // namespace

std::unique_ptr<FrameSource> make_flood_frames(const Scenario &scenario, const StreamShape &) {
  return std::make_unique<FloodFrames>(scenario);
}

}  // namespace vcam
