// The scenario of the virtual camera: what its sensor, channel and streams do, parsed from text.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <glib.h>

#include "zylstream.h"

namespace vcam {

// Every library operation, for call counting, injected failures and injected signals.
enum class Op {
  map_new,
  map_set,
  channel_get,
  get_resolutions,
  stream_new,
  stream_start,
  get_fd,
  get_buffer,
  buffer_get_frame,
  frame_get_timestamp,
  buffer_unref,
  count
};

constexpr std::size_t op_count = static_cast<std::size_t>(Op::count);
const char *op_name(Op op);

enum class Mode { live, scripted, flood };
const char *mode_name(Mode mode);

struct ScriptedFrame {
  guint64 timestamp = 0;
  guint64 delay_ns = 0;  // counted from the fetch of the previous frame, or from start for the first
  // > 0: ready from the process's ready_call-th library call on (see Call), so
  // that a replay follows the program's calls rather than the clock.
  guint64 ready_call = 0;
};

// What a stream does after its last frame.
enum class StreamEnd { idle, hang_up, error };

struct StreamScript {
  std::vector<ScriptedFrame> frames;
  StreamEnd end = StreamEnd::idle;
  guint64 end_call = 0;  // > 0: the hang-up or error waits for this call too
  bool ended = false;    // an end word closed the list
};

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

// A failure counted on one stream: the call-th call of op on the stream with
// this creation index, so that it does not depend on the order in which the
// streams are served.
using StreamCall = std::tuple<guint32, Op, guint64>;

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
constexpr guint32 default_pool = 4;

struct Scenario {
  std::string origin = "default";  // file path, or a name for text handed in directly
  Mode mode = Mode::live;
  guint32 sensor_width = default_sensor_width;
  guint32 sensor_height = default_sensor_height;
  guint32 rate = default_rate;
  guint32 pool = default_pool;
  bool channel_missing = false;
  // The channel's answer to the "minmax" query of format 3: its smallest and
  // largest format-3 resolution (the live channel also offers 960x540).
  std::vector<ZylResolution> resolutions = {{640, 360}, {1280, 720}};
  std::map<guint32, StreamScript> scripts;
  guint64 flood_first = 1'000'000'000;
  guint64 flood_step = 33'333'333;
  std::vector<Failure> failures;
  std::map<StreamCall, Failure> stream_failures;
  std::vector<SignalRule> signals;
  LibraryChoices library;
  bool recording = false;
  std::string cut;  // a recording's last line that was cut short and left out: "<origin>:<line>: ..."
};

// Sees a scenario statement by statement as it is parsed, for a reader that
// wants figures rather than the scenario: after each statement it may take
// out of `so_far` what the statement added (a stream's frames, a failure, a
// signal rule), so that nothing piles up.
class ScenarioObserver {
public:
  virtual ~ScenarioObserver() = default;
  // A comment line, from just after its '#'.
  virtual void comment(std::size_t line, std::string_view text) = 0;
  // A statement read without fault; words[0] is its own word.
  virtual void statement(std::size_t line, const std::vector<std::string_view> &words, Scenario &so_far) = 0;
};

// Parses scenario text. On failure returns false and sets error to
// "<origin>:<line>: <what is wrong>". An observer sees each statement.
bool parse_scenario(const std::string &text, const std::string &origin, Scenario &out, std::string &error,
                    ScenarioObserver *observer = nullptr);

// Reads and parses a scenario file; a file that cannot be read is an error naming it.
bool load_scenario_file(const std::string &path, Scenario &out, std::string &error,
                        ScenarioObserver *observer = nullptr);

// What the library makes of a scenario file: the scenario, or, when the file
// cannot be used, a blank scenario named after it and the reason.
struct LoadedScenario {
  Scenario scenario;
  std::string error;  // empty: the file's scenario is in force
};

// As load_scenario_file, with running out of memory one more reason a file
// cannot be used ("<path>: cannot load scenario file: out of memory"). Throws
// std::bad_alloc only before it has begun reading, when nothing is decided.
LoadedScenario load_scenario(const char *path);

}  // namespace vcam
