// What a recording says, statement by statement, as the summary, the check
// and the plot look at it: the scenario reader hands each statement over and
// keeps nothing, so a reader that wants a figure keeps only that figure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "operations.h"

enum class StreamEnding { idle, hangup, error };

struct FrameEvent {
  std::uint32_t stream = 0;
  std::uint64_t timestamp = 0;
  std::uint64_t ready_call = 0;  // > 0: ready from the caller's Nth call on (@cN)
  bool delayed = false;          // ready some milliseconds after the previous fetch (@MS)
  std::size_t line = 0;
  // Nanoseconds since the recording's start, 0 where not recorded: when the
  // program first saw it ready, when its fetch returned, when its give-back did.
  std::uint64_t ready_ns = 0;
  std::uint64_t fetched_ns = 0;
  std::uint64_t returned_ns = 0;
  // False for a frame a wait saw ready that the program never fetched, as
  // the recorder writes it (timestamp 0, a time of readiness and none of a
  // fetch): the replay needs it to wake that wait, but its timestamp is
  // none the program saw.
  bool fetched = true;
};

// `returned K N T`: the Nth frame of stream K, counted in the order its
// frames are written, was given back at T, after its statement.
struct ReturnedEvent {
  std::uint32_t stream = 0;
  std::uint64_t frame = 0;
  std::uint64_t returned_ns = 0;
  std::size_t line = 0;
};

// `wait KIND cN START END`: the program waited after its Nth call.
struct WaitEvent {
  std::string kind;
  std::uint64_t after_call = 0;
  std::uint64_t start_ns = 0;
  std::uint64_t end_ns = 0;
  std::size_t line = 0;
};

// What the recording says of the run: `started`, `process`, `program`,
// `arguments`, `platform`, `kernel`, `machine`, `exec`, `exit`, `killed`,
// ... (`word`), with the rest of its line; `stopped cN REASON` as the word
// "stopped"; `forked from PART cN` as "forked" with "from part PART after
// call N", and `reset cN` as "reset" with "after call N", with their
// numbers beside.
struct ContextEvent {
  std::string word;
  std::string text;
  std::size_t line = 0;
  std::uint64_t part = 0;        // of `forked`
  std::uint64_t after_call = 0;  // of `forked` and `reset`
};

struct EndEvent {
  std::uint32_t stream = 0;
  StreamEnding ending = StreamEnding::idle;
  std::uint64_t call = 0;  // > 0: not before the caller's Nth call
  std::size_t line = 0;
};

// `fail OP K ...`, or with `per_stream` `fail OP stream S fetch|unref N[@cM] ...`.
struct FailureEvent {
  vcam::Op op = vcam::Op::channel_get;
  bool per_stream = false;
  std::uint32_t stream = 0;
  std::uint64_t count = 0;       // K, the call of OP; or N, the fetch or give-back of the stream
  std::uint64_t ready_call = 0;  // M of a per-stream fetch failure, 0 without
  int code = 1;
  bool silent = false;
  std::string message;
  std::size_t line = 0;
};

// `sigint OP K`, or with `during_wait` `sigint wait after OP K`.
struct SigintEvent {
  vcam::Op op = vcam::Op::channel_get;
  std::uint64_t count = 0;
  bool during_wait = false;
  std::size_t line = 0;
};

// Receives a recording's statements in the order of its lines. Each handler
// is called once per statement (a stream line gives one call per item).
class RecordingListener {
public:
  virtual ~RecordingListener() = default;
  virtual void on_comment(const std::string & /*text after '#'*/, std::size_t /*line*/) {}
  virtual void on_mode(const std::string & /*mode*/) {}
  virtual void on_resolutions(const std::string & /*sizes as written*/) {}
  virtual void on_library(const std::string & /*choice and values as written*/) {}
  // `library empty-after-ready N`, also heard by on_library.
  virtual void on_empty_after_ready(std::uint64_t /*N*/) {}
  // `pool N`: buffers per stream.
  virtual void on_pool(std::uint32_t /*N*/) {}
  virtual void on_frame(const FrameEvent &) {}
  virtual void on_end(const EndEvent &) {}
  virtual void on_failure(const FailureEvent &) {}
  virtual void on_sigint(const SigintEvent &) {}
  virtual void on_wait(const WaitEvent &) {}
  virtual void on_returned(const ReturnedEvent &) {}
  virtual void on_context(const ContextEvent &) {}
  virtual void on_recording_end(std::size_t /*line*/) {}
  // `recording`: the text is a recording.
  virtual void on_recording() {}
  // `wrote FD cN`: the program wrote to its standard output or error after call N.
  virtual void on_wrote(std::uint32_t /*fd*/, std::uint64_t /*after call*/) {}
  // The last line had no end of line and was left out, as the replay leaves it.
  virtual void on_cut(const std::string & /*"FILE:LINE: cut short ..."*/) {}
};
