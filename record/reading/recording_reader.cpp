#include "recording_reader.h"

#include <set>
#include <string_view>

#include "scenario.h"

namespace {

std::string joined(const std::vector<std::string_view> &words, std::size_t from) {
  std::string text;
  for (std::size_t i = from; i < words.size(); ++i) {
    if (i > from)
      text += ' ';
    text.append(words[i]);
  }
  return text;
}

// A stream index as the parser took it: decimal, or hexadecimal with 0x.
std::uint32_t stream_index(std::string_view word) {
  const bool hex = word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X');
  return static_cast<std::uint32_t>(std::stoull(std::string(word.substr(hex ? 2 : 0)), nullptr, hex ? 16 : 10));
}

StreamEnding ending_of(vcam::StreamEnd end) {
  switch (end) {
  case vcam::StreamEnd::hang_up:
    return StreamEnding::hangup;
  case vcam::StreamEnd::error:
    return StreamEnding::error;
  case vcam::StreamEnd::idle:
    break;
  }
  return StreamEnding::idle;
}

FailureEvent failure_event(const vcam::Failure &failure, std::size_t line) {
  FailureEvent event;
  event.op = vcam::op_name(failure.op);
  event.count = failure.call;
  event.ready_call = failure.ready_call;
  event.code = failure.code;
  event.silent = failure.silent;
  event.message = failure.message;
  event.line = line;
  return event;
}

// Turns what each statement added to the scenario into events, and takes it
// out again.
class Relay : public vcam::ScenarioObserver {
public:
  explicit Relay(const std::vector<RecordingListener *> &listeners) : listeners_(listeners) {}

  void comment(std::size_t line, std::string_view text) override {
    const std::string body(text);
    for (RecordingListener *listener : listeners_)
      listener->on_comment(body, line);
  }

  void statement(std::size_t line, const std::vector<std::string_view> &words, vcam::Scenario &so_far) override {
    const std::string_view word = words[0];
    if (word == "stream") {
      relay_stream(line, stream_index(words[1]), so_far);
    } else if (word == "fail") {
      relay_failures(line, so_far);
    } else if (word == "sigint") {
      for (const vcam::SignalRule &rule : so_far.signals) {
        SigintEvent event{vcam::op_name(rule.op), rule.call, rule.during_wait, line};
        for (RecordingListener *listener : listeners_)
          listener->on_sigint(event);
      }
      so_far.signals.clear();
    } else if (word == "mode" || word == "resolutions" || word == "library") {
      const std::string rest = joined(words, 1);
      for (RecordingListener *listener : listeners_) {
        if (word == "mode")
          listener->on_mode(rest);
        else if (word == "resolutions")
          listener->on_resolutions(rest);
        else
          listener->on_library(rest);
      }
    } else if (word == "end") {
      for (RecordingListener *listener : listeners_)
        listener->on_recording_end(line);
    }
  }

private:
  void relay_stream(std::size_t line, std::uint32_t index, vcam::Scenario &so_far) {
    vcam::StreamScript &script = so_far.scripts[index];
    for (const vcam::ScriptedFrame &frame : script.frames) {
      FrameEvent event{index, frame.timestamp, frame.ready_call, frame.delay_ns > 0, line};
      for (RecordingListener *listener : listeners_)
        listener->on_frame(event);
    }
    script.frames.clear();
    if (script.ended && ended_.insert(index).second) {
      const EndEvent event{index, ending_of(script.end), script.end_call, line};
      for (RecordingListener *listener : listeners_)
        listener->on_end(event);
    }
  }

  void relay_failures(std::size_t line, vcam::Scenario &so_far) {
    for (const vcam::Failure &failure : so_far.failures) {
      const FailureEvent event = failure_event(failure, line);
      for (RecordingListener *listener : listeners_)
        listener->on_failure(event);
    }
    so_far.failures.clear();
    for (const auto &[key, failure] : so_far.stream_failures) {
      FailureEvent event = failure_event(failure, line);
      event.per_stream = true;
      event.stream = std::get<0>(key);
      for (RecordingListener *listener : listeners_)
        listener->on_failure(event);
    }
    so_far.stream_failures.clear();
  }

  const std::vector<RecordingListener *> &listeners_;
  std::set<std::uint32_t> ended_;
};

}  // namespace

bool read_recording(const std::string &path, const std::vector<RecordingListener *> &listeners,
                    std::string &error) {
  Relay relay(listeners);
  vcam::Scenario scenario;
  const bool read = vcam::load_scenario_file(path, scenario, error, &relay);
  if (read && !scenario.cut.empty()) {
    for (RecordingListener *listener : listeners)
      listener->on_cut(scenario.cut);
  }
  return read;
}
