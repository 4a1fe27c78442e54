// A scenario made of the statements of its text, one after the other.
#include "scenario.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>
#include <variant>

#include "scenario_source.h"

namespace vcam {

namespace {

// What each statement does to the scenario.
struct Fold {
  Scenario &out;
  bool &flood_given;

  void operator()(ModeStatement &) const {}  // the mode in force is known at the end: see finish
  void operator()(SensorStatement &s) const {
    out.sensor_width = s.width;
    out.sensor_height = s.height;
  }
  void operator()(RateStatement &s) const { out.rate = s.rate; }
  void operator()(PoolStatement &s) const { out.pool = s.pool; }
  void operator()(ResolutionsStatement &s) const { out.resolutions = std::move(s.sizes); }
  void operator()(ChannelMissingStatement &) const { out.channel_missing = true; }
  void operator()(FloodStatement &s) const {
    out.flood_first = s.first;
    out.flood_step = s.step;
    flood_given = true;
  }
  void operator()(LibrarySwitchStatement &s) const { out.library.*(s.which->chosen) = s.other; }
  void operator()(EmptyAfterReadyStatement &s) const { out.library.empty_after_ready = s.every; }
  void operator()(DomainStatement &s) const { out.library.domain = std::move(s.domain); }
  void operator()(TimestampsStatement &s) const {
    out.library.unit_per_second = s.unit_per_second;
    out.library.base = s.base;
    out.library.timestamps_given = true;
  }
  void operator()(StreamStatement &s) const {
    StreamScript &script = out.scripts[s.index];
    script.frames.insert(script.frames.end(), s.frames.begin(), s.frames.end());
    if (s.ended) {
      script.end = s.end;
      script.end_call = s.end_call;
    }
  }
  void operator()(FailStatement &s) const {
    if (s.per_stream)
      out.stream_failures[StreamCall(s.stream, s.failure.op, s.failure.call)] = std::move(s.failure);
    else
      out.failures[OpCall(s.failure.op, s.failure.call)] = std::move(s.failure);
  }
  void operator()(SigintStatement &s) const {
    CallSignals &signals = out.signals[OpCall(s.rule.op, s.rule.call)];
    (s.rule.during_wait ? signals.interrupt_wait : signals.raise) = true;
  }
  void operator()(RecordingStatement &) const { out.recording = true; }
  void operator()(EndStatement &) const {}
  void operator()(CommentStatement &) const {}
  void operator()(WaitStatement &s) const { out.waits.push_back(std::move(s)); }
  void operator()(ContextStatement &s) const {
    if (s.word == "killed")
      out.killed_by = std::atoi(s.text.c_str());
    out.context.push_back(std::move(s));
  }
  void operator()(ReturnedStatement &s) const {
    std::vector<ScriptedFrame> &frames = out.scripts[s.stream].frames;
    if (s.frame <= frames.size())
      frames[s.frame - 1].returned_ns = s.returned_ns;
  }
  // Read only for a reader: a replay refuses them.
  void operator()(ForkedStatement &) const {}
  void operator()(ResetStatement &) const {}
  void operator()(WroteStatement &s) const {
    out.wrote = true;
    out.wrote_after = std::max(out.wrote_after, s.after_call);
  }
  void operator()(StoppedStatement &s) const {
    out.stopped = true;
    out.stopped_after = s.after_call;
    out.stopped_reason = std::move(s.reason);
  }
};

class ScenarioBuilder final : public StatementSink {
public:
  explicit ScenarioBuilder(Scenario &out) : out_(out) {}

  void take(Statement &statement) override { std::visit(Fold{out_, flood_given_}, statement.value); }

  void finish(EndOfText &end) {
    out_.mode = end.mode;
    // Past a recording's stop every stream polls readable once its recorded
    // frames are fetched, so that a program that waits calls again and gets
    // the refusal, rather than waiting for ever: the stop may come while the
    // recorded program waited for frames the recording no longer holds.
    // Streams made after the stop are refused at their making.
    if (out_.stopped) {
      guint32 streams = 64;
      if (!out_.scripts.empty())
        streams = std::max(streams, out_.scripts.rbegin()->first + 1);
      for (guint32 index = 0; index < streams; ++index) {
        ScriptedFrame refused;
        refused.past_stop = true;
        out_.scripts[index].frames.push_back(refused);
      }
    }
    count_what_a_replay_goes_through();
    out_.cut = std::move(end.cut);
    // Other timestamps re-express the flood's default ones: from the base, one live period apart.
    if (out_.library.timestamps_given && !flood_given_) {
      out_.flood_first = out_.library.base;
      out_.flood_step = std::max<guint64>(1, out_.library.unit_per_second / out_.rate);
    }
  }

private:
  // What a killed recording's replay goes through before it ends as its
  // program did; the placeholders of a stop are no recorded events.
  void count_what_a_replay_goes_through() {
    guint64 events = out_.failures.size() + out_.stream_failures.size();
    for (const auto &entry : out_.signals)
      events += (entry.second.raise ? 1 : 0) + (entry.second.interrupt_wait ? 1 : 0);
    guint64 last = out_.wrote_after;
    for (const auto &entry : out_.scripts) {
      last = std::max(last, entry.second.end_call);
      for (const ScriptedFrame &frame : entry.second.frames) {
        // A recorder's give-back comes after its recording began: never at 0.
        if (!frame.past_stop)
          events += 1 + (frame.returned_ns != 0 ? 1 : 0);
      }
    }
    for (const WaitStatement &wait : out_.waits)
      last = std::max(last, wait.after_call);
    out_.events_recorded = events;
    out_.last_call_named = last;
  }

  Scenario &out_;
  bool flood_given_ = false;
};

}  // namespace

bool parse_scenario(const std::string &text, const std::string &origin, Scenario &out, std::string &error) {
  Scenario scenario;
  scenario.origin = origin;
  ScenarioBuilder builder(scenario);
  EndOfText end;
  if (!read_scenario_text(text, origin, builder, end, error))
    return false;
  builder.finish(end);
  out = std::move(scenario);
  return true;
}

bool load_scenario_file(const std::string &path, Scenario &out, std::string &error) {
  Scenario scenario;
  scenario.origin = path;
  ScenarioBuilder builder(scenario);
  EndOfText end;
  if (!read_scenario_file(path, builder, end, error))
    return false;
  builder.finish(end);
  out = std::move(scenario);
  return true;
}

LoadedScenario load_scenario(const char *path) {
  static constexpr char out_of_memory[] = ": cannot load scenario file: out of memory";
  // Everything the answer for a lack of memory needs is allocated first, so
  // giving it allocates nothing.
  LoadedScenario unusable;
  unusable.scenario.origin = path;
  unusable.error.reserve(std::strlen(path) + sizeof out_of_memory);
  try {
    LoadedScenario loaded;
    if (load_scenario_file(path, loaded.scenario, loaded.error))
      return loaded;
    unusable.error = std::move(loaded.error);
  } catch (const std::bad_alloc &) {
    unusable.error.assign(path).append(out_of_memory);
  }
  return unusable;
}

}  // namespace vcam
