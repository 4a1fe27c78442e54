// Scripted: the frames of the stream's script, each ready at once, some
// milliseconds after the previous fetch, or at a call of the process (and,
// at a recorded pace, not before its recorded time); then the script's end.
#include <algorithm>

#include "killed_replay.h"
#include "queued_frames.h"
#include "readiness.h"
#include "schedule.h"

namespace vcam {

namespace {

class ScriptedFrames final : public QueuedFrames {
public:
  ScriptedFrames(const Scenario &scenario, const StreamShape &shape) {
    const auto script = scenario.scripts.find(shape.index);
    if (script != scenario.scripts.end())
      script_ = script->second;
    rate_ = scenario.replay_rate;
  }

  Mode mode() const override { return Mode::scripted; }

  bool needs_sensor() const override {
    return std::any_of(script_.frames.begin(), script_.frames.end(), [this](const ScriptedFrame &frame) {
      return frame.delay_ns != 0 || (rate_ > 0 && frame.ready_ns != 0);
    });
  }

  void start(State &s, StreamCore &core) override { next(s, core); }

  void on_due(State &, StreamCore &core) override {
    core.due_ns = never;
    deliver(core);
  }

  bool on_call(State &s, StreamCore &core) override {
    if (due_call_ != 0 && due_call_ <= s.all_calls) {
      if (next_ < script_.frames.size()) {
        if (!wait_for_recorded_time(s, core))
          deliver(core);
      } else
        end_stream(core, script_.end);
      due_call_ = 0;
    }
    return due_call_ != 0;
  }

  // The next frame is counted from this fetch.
  Slot *take(State &s, StreamCore &core) override {
    Slot *slot = QueuedFrames::take(s, core);
    if (slot != nullptr) {
      if (!slot->past_stop)
        replayed_recorded_event(s);
      ++next_;
      next(s, core);
    }
    return slot;
  }

  void given_back(State &, StreamCore &core, const Slot &) override {
    if (waiting_for_buffer_)
      deliver(core);
  }

private:
  // At start and after each fetch: the next frame becomes ready now, after
  // its delay or at its call; after the last, the stream idles or ends.
  void next(State &s, StreamCore &core) {
    if (next_ >= script_.frames.size()) {
      if (script_.end == StreamEnd::idle)
        return;
      if (script_.end_call > s.all_calls) {
        wait_for_call(s, core, script_.end_call);
        return;
      }
      end_stream(core, script_.end);
      return;
    }
    const guint64 ready_call = script_.frames[next_].ready_call;
    if (ready_call > s.all_calls) {
      wait_for_call(s, core, ready_call);
      return;
    }
    if (wait_for_recorded_time(s, core))
      return;
    guint64 delay = script_.frames[next_].delay_ns;
    if (delay == 0) {
      deliver(core);
      return;
    }
    core.due_ns = monotonic_ns() + static_cast<gint64>(delay);
    schedule_due(s, core);
  }

  // A frame that finds no free buffer waits for the next give-back instead
  // of being dropped, so scripted runs stay reproducible.
  void deliver(StreamCore &core) {
    if (core.detached || next_ >= script_.frames.size())
      return;
    Slot *slot = free_slot(core);
    if (slot == nullptr) {
      waiting_for_buffer_ = true;
      return;
    }
    core.pool.ready.push_back(slot);
    waiting_for_buffer_ = false;
    ++core.stats->captured;
    slot->state = SlotState::ready;
    slot->timestamp = script_.frames[next_].timestamp;
    slot->past_stop = script_.frames[next_].past_stop;
    slot->give_back_recorded = script_.frames[next_].returned_ns != 0;
    sync_token(core);
  }

  // At a recorded pace, a frame whose calls have come waits on for the
  // moment the replay has run as long as the recorded program had when it
  // saw the frame ready, divided by the rate.
  bool wait_for_recorded_time(State &s, StreamCore &core) {
    const guint64 ready_ns = script_.frames[next_].ready_ns;
    if (rate_ <= 0 || ready_ns == 0)
      return false;
    const gint64 due = s.first_call_ns + static_cast<gint64>(static_cast<double>(ready_ns) / rate_);
    if (monotonic_ns() >= due)
      return false;
    core.due_ns = due;
    schedule_due(s, core);
    return true;
  }

  void wait_for_call(State &s, StreamCore &core, guint64 call) {
    due_call_ = call;
    await_call(s, core);
  }

  StreamScript script_;
  std::size_t next_ = 0;  // the frame that becomes ready next
  bool waiting_for_buffer_ = false;
  guint64 due_call_ = 0;  // > 0: the next frame, or the end, waits for this call of the process
  double rate_ = 0;       // > 0: the recorded pace's rate (Scenario::replay_rate)
};

}  // namespace

std::unique_ptr<FrameSource> make_scripted_frames(const Scenario &scenario, const StreamShape &shape) {
  return std::make_unique<ScriptedFrames>(scenario, shape);
}

}  // namespace vcam
