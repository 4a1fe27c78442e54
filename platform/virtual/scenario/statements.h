// The statements of the scenario language, each the value of one line of
// text, and the parts of a scenario they are made of.
//
// A new statement is a value type here, a place in StatementValue, a row and
// a reader in statement_reader.cpp and what it does to a Scenario in
// scenario.cpp; the compiler names each of these that is missing.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <glib.h>

#include "operations.h"
#include "zylstream.h"

namespace vcam {

enum class Mode { live, scripted, flood };
const char *mode_name(Mode mode);

struct ScriptedFrame {
  guint64 timestamp = 0;
  guint64 delay_ns = 0;  // counted from the fetch of the previous frame, or from start for the first
  // > 0: ready from the process's ready_call-th library call on, so that a
  // replay follows the program's calls rather than the clock.
  guint64 ready_call = 0;
  // A recording's times of the frame, in nanoseconds since its `started` (0:
  // not recorded): when the program first saw it ready, fetched it, gave it
  // back. Replay follows the calls and leaves these to readers.
  guint64 ready_ns = 0;
  guint64 fetched_ns = 0;
  guint64 returned_ns = 0;
  // Stands for whatever came after a recording stopped: it polls readable,
  // so that a waiting program calls again, and its fetch is refused.
  bool past_stop = false;
};

// What a stream does after its last frame.
enum class StreamEnd { idle, hang_up, error };

struct Failure {
  Op op = Op::channel_get;
  guint64 call = 0;  // 1-based index of the call of op that fails
  gint code = ZYL_ERROR_FAILED;
  bool silent = false;  // fail without setting the error
  std::string message;
  // Of a per-stream fetch failure, > 0: the stream polls readable for it from
  // this call of the process on, whether or not a frame is ready.
  guint64 ready_call = 0;
};

struct SignalRule {
  Op op = Op::channel_get;
  guint64 call = 0;
  // Instead of raising SIGINT in the call: interrupt the wait that follows it.
  bool during_wait = false;
};

// The choices the platform interface leaves to the library, switched by
// `library` statements; the defaults are the virtual camera's own.
struct LibraryChoices {
  bool settings_to_caller = false;  // zyl_stream_new leaves the settings map to the caller
  bool frame_is_buffer = false;     // a frame handle is its buffer's own address
  bool slot_kept = false;           // a give-back leaves the caller's slot as it was
  bool counter_readiness = false;   // the descriptor is a counter (eventfd), not a pipe
  guint64 empty_after_ready = 0;    // N > 0: a fetch finds nothing once before every Nth buffer
  std::string domain = "zyl-error-quark";
  bool timestamps_given = false;  // live and flood timestamps in unit_per_second from base
  guint64 unit_per_second = 1'000'000'000;
  guint64 base = 0;
};

constexpr guint32 default_sensor_width = 1920;
constexpr guint32 default_sensor_height = 1080;
constexpr guint32 default_rate = 30;
// Buffers per stream.
constexpr guint32 default_pool = 4;

// `mode live|scripted|flood`
struct ModeStatement {
  Mode mode = Mode::live;
};

// `sensor WIDTHxHEIGHT`
struct SensorStatement {
  guint32 width = 0;
  guint32 height = 0;
};

// `rate N`, frames per second
struct RateStatement {
  guint32 rate = 0;
};

// `pool N`, buffers per stream
struct PoolStatement {
  guint32 pool = 0;
};

// `resolutions WxH ...`: the channel's whole answer, which may be empty.
struct ResolutionsStatement {
  std::vector<ZylResolution> sizes;
};

// `channel missing`
struct ChannelMissingStatement {};

// `flood FIRST STEP`
struct FloodStatement {
  guint64 first = 0;
  guint64 step = 0;
};

// A `library` choice between the virtual camera's own way and another's,
// kept as one flag that is true for the second.
struct LibrarySwitch {
  const char *choice;
  const char *own;
  const char *other;
  bool LibraryChoices::*chosen;
};

// `library settings|frame|readiness|slot WAY`
struct LibrarySwitchStatement {
  const LibrarySwitch *which = nullptr;
  bool other = false;  // the other library's way was chosen
};

// `library empty-after-ready N`
struct EmptyAfterReadyStatement {
  guint64 every = 0;
};

// `library domain NAME`
struct DomainStatement {
  std::string domain;
};

// `library timestamps ns|us|ms BASE`
struct TimestampsStatement {
  guint64 unit_per_second = 0;
  guint64 base = 0;
};

// `stream INDEX ITEM ...`: frames appended to the stream's list, and maybe
// the end word that closes it.
struct StreamStatement {
  guint32 index = 0;
  std::vector<ScriptedFrame> frames;
  bool ended = false;
  StreamEnd end = StreamEnd::idle;
  guint64 end_call = 0;  // > 0: the hang-up or error waits for this call too
};

// `fail OP N ...`, or `fail OP stream S fetch|unref N ...` when per_stream.
struct FailStatement {
  Failure failure;
  bool per_stream = false;
  guint32 stream = 0;
};

// `sigint OP N`, or `sigint wait after OP N`
struct SigintStatement {
  SignalRule rule;
};

// `wait KIND cN START END`: a wait of the recorded program after its Nth
// call, from START to END (nanoseconds since the recording's `started`).
struct WaitStatement {
  std::string kind;
  guint64 after_call = 0;
  guint64 start_ns = 0;
  guint64 end_ns = 0;
};

// What a recording says of the run that replay does not act on: `started`,
// `process`, `program`, `arguments`, `platform`, `kernel`, `machine`,
// `exec`, `exit` and `killed`, with the rest of the line as written.
struct ContextStatement {
  std::string word;
  std::string text;
};

// `returned K N T`: the Nth frame of stream K (in the order its frames are
// written) was given back at T, known only after its frame's statement.
struct ReturnedStatement {
  guint32 stream = 0;
  guint64 frame = 0;
  guint64 returned_ns = 0;
};

// `stopped cN REASON`: the recorder wrote nothing after call N (c0: before
// the first call).
struct StoppedStatement {
  guint64 after_call = 0;
  std::string reason;
};

// `forked from PART cN`: this part of a recording began in a child forked
// after call N of part PART. A replay refuses it (the part replays only
// within that of its parent); a reader may take it.
struct ForkedStatement {
  guint64 part = 0;
  guint64 after_call = 0;
};

// `reset cN`: the recorded program reset the virtual camera after call N. A
// replay refuses it (the recording no longer applies); a reader may take it.
struct ResetStatement {
  guint64 after_call = 0;
};

// `wrote FD cN`: the recorded program wrote to its standard output (FD 1)
// or error (2) after call N, once per descriptor and call. The replay of a
// killed recording ends where the program's last write says it had got to.
struct WroteStatement {
  guint32 fd = 1;
  guint64 after_call = 0;
};

// Whom a text is read for: a replay refuses the statements it cannot act
// on, with their own messages, where a reader of recordings takes them.
enum class ReadFor { replay, reader };

// `recording`: the text is a recording, whose last line may be cut short.
struct RecordingStatement {};

// `end`: the last statement.
struct EndStatement {};

// A line whose first word begins with '#': its text from the '#' on, as
// written. It points into the text read, and is valid while handed over.
struct CommentStatement {
  std::string_view text;
};

using StatementValue =
    std::variant<ModeStatement, SensorStatement, RateStatement, PoolStatement, ResolutionsStatement,
                 ChannelMissingStatement, FloodStatement, LibrarySwitchStatement, EmptyAfterReadyStatement,
                 DomainStatement, TimestampsStatement, StreamStatement, FailStatement, SigintStatement,
                 RecordingStatement, EndStatement, CommentStatement, WaitStatement, ContextStatement,
                 ReturnedStatement, StoppedStatement, ForkedStatement, ResetStatement, WroteStatement>;

// The ways of waiting that replay models: the camera's descriptors wake each
// of them as they woke the recorded program.
bool wait_kind_modelled(std::string_view kind);

// A text value: a quoted string ("..." with \\ \" \n \r \t \xHH) or,
// unquoted, the text as written. False for a quote never closed, text after
// the closing quote or a bad escape.
bool read_text_value(std::string_view text, std::string &value);

// A recording's time, seconds with up to nine decimals ("12.000450001"), as
// nanoseconds.
bool parse_seconds(std::string_view text, guint64 &ns);

struct Statement {
  std::size_t line = 0;  // from 1
  // The line's words, its own word first, as written; they point into the
  // text read, and are valid while the statement is handed over.
  std::vector<std::string_view> words;
  StatementValue value;
};

}  // namespace vcam
