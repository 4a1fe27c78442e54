// Live: a sensor that captures at the scenario's rate, whether or not anyone
// takes the frames, and delivers each frame after a delay that grows with
// the stream's size.
#include "queued_frames.h"
#include "readiness.h"
#include "schedule.h"

namespace vcam {

namespace {

// Frames of larger streams reach the caller later: 0.5 ms plus 1 ns per pixel.
constexpr gint64 base_delay_ns = 500'000;

class LiveCapture final : public QueuedFrames {
public:
  LiveCapture(const Scenario &scenario, const StreamShape &shape)
      : period_ns_(1'000'000'000u / scenario.rate),
        timestamps_given_(scenario.library.timestamps_given),
        unit_period_(scenario.library.unit_per_second / scenario.rate),
        unit_base_(scenario.library.base),
        delay_ns_(base_delay_ns + static_cast<gint64>(shape.width) * shape.height) {}

  Mode mode() const override { return Mode::live; }
  bool needs_sensor() const override { return true; }

  // The first capture instant not before now.
  void start(State &s, StreamCore &core) override {
    gint64 now = monotonic_ns();
    next_frame_ = now <= s.base_ns ? 0 : (static_cast<guint64>(now - s.base_ns) + period_ns_ - 1) / period_ns_;
    core.due_ns = due_ns(s);
    schedule_due(s, core);
  }

  // The capture instant of frame n reaches the stream after its delivery
  // delay. A thread that woke late makes every instant it slept through, as a
  // sensor keeps capturing whether or not anyone is there to take the frames.
  void on_due(State &s, StreamCore &core) override {
    while (core.due_ns <= monotonic_ns()) {
      guint64 n = next_frame_++;
      ++core.stats->captured;
      Slot *slot = free_slot(core);
      if (slot == nullptr) {
        ++core.stats->dropped;
      } else {
        slot->state = SlotState::ready;
        slot->timestamp = timestamp(s, n);
        slot->ready_ns = monotonic_ns();
        core.pool.ready.push_back(slot);
      }
      core.due_ns = due_ns(s);
    }
    sync_token(core);
  }

  // The instant of a buffer given back is complete once every live stream
  // that is started gave its frame of it back. Never refused: a sample that
  // finds no memory is dropped and counted.
  void given_back(State &s, StreamCore &, const Slot &slot) override {
    std::size_t streams = 0;
    for (const auto &entry : s.live_streams) {
      const StreamCore *other = entry.second;
      if (other->source->mode() == Mode::live && other->started && !other->detached)
        ++streams;
    }
    if (!s.set_latency.given_back(slot.timestamp, slot.ready_ns, monotonic_ns(), streams))
      ++s.internal_failures;
  }

private:
  gint64 due_ns(const State &s) const {
    return static_cast<gint64>(static_cast<guint64>(s.base_ns) + next_frame_ * period_ns_) + delay_ns_;
  }

  // Frame n's timestamp: the nanosecond of its capture instant, or the unit
  // and base a `library timestamps` statement chose, counted from frame 0.
  guint64 timestamp(const State &s, guint64 n) const {
    if (!timestamps_given_)
      return static_cast<guint64>(s.base_ns) + n * period_ns_;
    return unit_base_ + n * unit_period_;
  }

  const guint64 period_ns_;
  const bool timestamps_given_;
  const guint64 unit_period_;
  const guint64 unit_base_;
  const gint64 delay_ns_;  // from a capture instant to the frame's delivery
  guint64 next_frame_ = 0;  // number of the next capture instant
};

}  // namespace

std::unique_ptr<FrameSource> make_live_capture(const Scenario &scenario, const StreamShape &shape) {
  return std::make_unique<LiveCapture>(scenario, shape);
}

}  // namespace vcam
