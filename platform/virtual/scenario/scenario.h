// The scenario of the virtual camera: what its sensor, channel and streams
// do, the fold of a text's statements.
#pragma once

#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <glib.h>

#include "statements.h"
#include "zylstream.h"

namespace vcam {

struct StreamScript {
  std::vector<ScriptedFrame> frames;
  StreamEnd end = StreamEnd::idle;
  guint64 end_call = 0;  // > 0: the hang-up or error waits for this call too
};

// A failure counted on one stream: the call-th call of op on the stream with
// this creation index, so that it does not depend on the order in which the
// streams are served.
using StreamCall = std::tuple<guint32, Op, guint64>;

// A rule counted among all the calls of one operation: its call-th call.
using OpCall = std::pair<Op, guint64>;

// The SIGINTs rules give one call: raised in it, and for the wait after it.
struct CallSignals {
  bool raise = false;
  bool interrupt_wait = false;
};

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
  // > 0: a recording's frames also wait for their recorded ready time
  // divided by this rate (ZYL_VCAM_PACE, read by the camera); 0: the calls alone.
  double replay_rate = 0;
  guint64 flood_first = 1'000'000'000;
  guint64 flood_step = 33'333'333;
  // By the call they apply to, so that a call looks its rules up; of two
  // failures of one call, the later line's is in force.
  std::map<OpCall, Failure> failures;
  std::map<StreamCall, Failure> stream_failures;
  std::map<OpCall, CallSignals> signals;
  LibraryChoices library;
  bool recording = false;
  std::string cut;  // a recording's last line that was cut short and left out: "<origin>:<line>: ..."
  std::vector<WaitStatement> waits;
  std::vector<ContextStatement> context;
  // The recorder stopped after call stopped_after (0: before the first); the
  // replay refuses the calls past it, naming the reason.
  bool stopped = false;
  guint64 stopped_after = 0;
  std::string stopped_reason;
  // The calls before the recorded program's last write to its standard
  // output or error (`wrote`), if it wrote any.
  bool wrote = false;
  guint64 wrote_after = 0;
  // A recording whose program a signal ended (`killed N`, 0: none). Its
  // replay ends by the same signal once it has gone through all that the
  // recording holds: its frames fetched, the give-backs it holds made, the
  // calls its rules name come, and every call its statements name reached.
  int killed_by = 0;
  guint64 events_recorded = 0;  // frames, give-backs and rules
  guint64 last_call_named = 0;  // by waits, writes and the ends of streams
};

// Parses scenario text. On failure returns false and sets error to
// "<origin>:<line>: <what is wrong>".
bool parse_scenario(const std::string &text, const std::string &origin, Scenario &out, std::string &error);

// Reads and parses a scenario file; a file that cannot be read is an error naming it.
bool load_scenario_file(const std::string &path, Scenario &out, std::string &error);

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
