// Putting a scenario in force: the one the environment names, at the first
// call, or one handed to the control API.
#include "scenario_in_force.h"

#include <cstdlib>
#include <utility>

#include "frames.h"
#include "replay_pace.h"

namespace vcam {

// Marked loaded only once the outcome is in force: should load_scenario
// throw before it began, this call fails and the next one tries again.
void ensure_loaded(State &s) {
  if (s.loaded)
    return;
  const char *path = std::getenv("ZYL_VCAM_SCENARIO");
  if (path == nullptr || *path == '\0') {
    put_in_force(s, Scenario(), std::string());
    return;
  }
  LoadedScenario next = load_scenario(path);
  // A pace that cannot be read fails the calls as a bad scenario does.
  std::string pace_error;
  if (!read_replay_pace(std::getenv("ZYL_VCAM_PACE"), next.scenario.replay_rate, pace_error) && next.error.empty())
    next.error = std::move(pace_error);
  put_in_force(s, std::move(next.scenario), std::move(next.error));
}

void put_in_force(State &s, Scenario next, std::string error) {
  for (auto &entry : s.live_streams)
    detach_stream(s, *entry.second);
  s.end_interrupted_wait();
  ++s.generation;
  s.loaded = true;
  s.scenario = std::move(next);
  s.load_error = std::move(error);
  s.domain = g_quark_from_string(s.scenario.library.domain.c_str());
  for (auto &count : s.calls)
    count = 0;
  s.all_calls = 0;
  s.first_call_ns = 0;
  s.maps_created = s.maps_alive = s.maps_left_to_caller = 0;
  s.handed_out = s.empty_answers = 0;
  s.empty_answered = false;
  s.channels_created = s.channels_alive = 0;
  s.streams_created = s.streams_alive = 0;
  s.failures_injected = s.internal_failures = s.signals_raised = s.misuse_count = 0;
  s.misuse.clear();
  s.streams.clear();
  s.set_latency = SetLatency();
  // Past a stop nothing is known: the stop's refusals end that replay.
  s.ends_killed = s.scenario.recording && s.scenario.killed_by != 0 && !s.scenario.stopped && s.load_error.empty();
  s.recorded_left = s.scenario.events_recorded;
  s.killed_at_next_call = false;
}

}  // namespace vcam
