// Where a stream's frames come from, one source for each mode of the camera:
// configured when the stream is made, from the scenario in force then, it
// makes the stream's frames ready from the stream's start on.
#pragma once

#include <memory>

#include "scenario.h"
#include "state.h"
#include "stream_core.h"

namespace vcam {

// What a source is configured from besides the scenario.
struct StreamShape {
  guint32 index = 0;  // the stream's creation index, which names its script
  guint32 width = 0;
  guint32 height = 0;
};

class FrameSource {
public:
  virtual ~FrameSource() = default;
  virtual Mode mode() const = 0;
  // Whether frames ever come from the sensor thread: asked before the start,
  // so that a stream whose thread cannot be made is not started.
  virtual bool needs_sensor() const = 0;
  // The stream starts: its first frames are made ready, or planned.
  virtual void start(State &s, StreamCore &core) = 0;
  // On the sensor thread: the moment the source set in core.due_ns has come.
  virtual void on_due(State &s, StreamCore &core) = 0;
  // At each call of the process, while the source awaits one (await_call):
  // does what waited for it. Returns whether it still awaits a call.
  virtual bool on_call(State &, StreamCore &) { return false; }
  // A fetch: the buffer it hands out (see hand_out), or null when none can be taken.
  virtual Slot *take(State &s, StreamCore &core) = 0;
  // Whether a fetch would find a frame.
  virtual bool has_frame(const StreamCore &core) const = 0;
  // The buffers that the descriptor tells the caller can be taken.
  virtual guint64 takeable(const StreamCore &core) const = 0;
  // The caller gave one of the stream's buffers back.
  virtual void given_back(State &, StreamCore &, const Slot &) {}
};

// Each mode's own; make_frame_source (frames.h) chooses by the scenario's mode.
std::unique_ptr<FrameSource> make_live_capture(const Scenario &scenario, const StreamShape &shape);
std::unique_ptr<FrameSource> make_scripted_frames(const Scenario &scenario, const StreamShape &shape);
std::unique_ptr<FrameSource> make_flood_frames(const Scenario &scenario, const StreamShape &shape);

}  // namespace vcam
