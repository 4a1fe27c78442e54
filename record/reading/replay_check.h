// Whether replaying a recording to quorlin would hang, and where: the
// replay follows quorlin's calls, so a hand-edited recording (a frame taken
// out, a call number changed) can leave quorlin waiting for a frame that
// waits for a call quorlin never makes. The check follows quorlin's calls
// on the recording as the virtual camera would answer them, without
// running either, the end of a killed recording's replay included. It
// models quorlin's cycle alone: of a recording that
// shows another program (its name, a way of waiting, a stream, a fork or
// an exec quorlin has not) it says so, and what it cannot judge.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "recording_events.h"
#include "statements.h"

struct ReplayVerdict {
  bool judged = true;  // false: not a recording of quorlin's cycle; `what` says why
  bool hangs = false;
  std::uint64_t lines = 0;  // the lines quorlin prints before it ends or hangs
  // How the replay ends ("exits with status 0 ...", "fails: ..."), or where
  // it hangs and what each stream it waits on waits for.
  std::string what;
};

class ReplayCheck : public RecordingListener {
public:
  // `origin` names the recording in the camera's messages.
  explicit ReplayCheck(std::string origin) : origin_(std::move(origin)) {}
  void on_mode(const std::string &mode) override { mode_ = mode; }
  void on_empty_after_ready(std::uint64_t every) override { empty_after_ready_ = every; }
  void on_pool(std::uint32_t pool) override { pool_ = pool; }
  void on_resolutions(const std::string &sizes) override;
  void on_frame(const FrameEvent &frame) override;
  void on_end(const EndEvent &end) override;
  void on_failure(const FailureEvent &failure) override;
  void on_sigint(const SigintEvent &sigint) override { sigints_.push_back(sigint); }
  void on_recording_end(std::size_t) override { ended_ = true; }
  void on_recording() override { recording_ = true; }
  void on_wrote(std::uint32_t fd, std::uint64_t after_call) override;
  void on_returned(const ReturnedEvent &returned) override;
  void on_context(const ContextEvent &context) override;
  void on_wait(const WaitEvent &wait) override;

  // What quorlin's replay of the statements heard would do.
  ReplayVerdict verdict() const;
  // A `reset`: the camera refuses the whole recording.
  bool reset() const { return reset_; }
  // The `process` and `program` lines' text, as written ("" without).
  const std::string &process() const { return process_; }
  const std::string &program() const { return program_; }

private:
  friend class QuorlinOnTheCallClock;
  struct Frame {
    std::uint64_t timestamp;
    std::uint64_t ready_call;
    bool delayed;
    std::size_t line;
    bool give_back_recorded;  // its give-back has a time in the recording
  };
  struct Stream {
    std::vector<Frame> frames;
    EndEvent end;
    std::map<std::uint64_t, FailureEvent> fetch_failures;   // by fetch number
    std::map<std::uint64_t, FailureEvent> unref_failures;   // by give-back number
  };
  std::string mode_;
  std::uint64_t empty_after_ready_ = 0;  // N > 0: a fetch finds nothing once before every Nth buffer
  std::uint32_t pool_ = vcam::default_pool;  // buffers per stream
  std::size_t resolutions_ = 2;
  bool resolutions_given_ = false;
  std::map<std::uint32_t, Stream> streams_;
  std::vector<FailureEvent> failures_;
  std::vector<SigintEvent> sigints_;
  bool ended_ = false;
  bool recording_ = false;
  // `killed N NAME`: the replay ends by signal N once it has gone through
  // all the recording holds.
  int killed_by_ = 0;
  std::string killed_text_;
  std::size_t killed_line_ = 0;
  bool wrote_ = false;  // `wrote`: the latest call a write came after
  std::uint64_t wrote_after_ = 0;
  std::uint64_t last_wait_after_ = 0;
  std::string origin_;
  bool stopped_ = false;  // the recorder wrote nothing after call stopped_after_
  std::uint64_t stopped_after_ = 0;
  std::string stopped_reason_;
  // What shows another program than quorlin, the first of each.
  std::string process_;           // the `process` line's, as written
  std::string program_;           // the `program` line's, as written
  bool forked_ = false;           // this part began in a forked child
  std::uint64_t forked_part_ = 0;
  std::uint64_t forked_after_ = 0;
  bool exec_ = false;
  bool reset_ = false;
  std::string other_wait_;        // a way of waiting other than poll
  bool other_stream_ = false;     // a stream past quorlin's three
  std::uint32_t other_stream_index_ = 0;
  void note_stream(std::uint32_t index);
  std::vector<std::string> not_quorlins_cycle() const;
};
