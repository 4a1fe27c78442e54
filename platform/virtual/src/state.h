// The virtual camera's process-wide state: the scenario in force, registries of live handles and the accounting.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <glib-object.h>

#include "scenario.h"
#include "report_sink.h"
#include "set_latency.h"
#include "stream_core.h"

namespace vcam {

GQuark error_quark();

struct State {
  State();

  std::mutex mutex;
  std::condition_variable wake;  // tells the sensor thread that its schedule changed
  std::thread *worker = nullptr;
  bool stopping = false;     // the process exits: the sensor thread ends and is not restarted
  bool sensor_gone = false;  // the sensor thread ended on a failure: what needs it hangs up

  bool loaded = false;
  Scenario scenario;
  std::string load_error;  // a bad scenario: every call with an error slot fails with this
  GQuark domain = 0;       // of every error the library reports

  gint64 base_ns = 0;  // capture instant of frame 0, CLOCK_MONOTONIC nanoseconds
  guint64 generation = 0;

  guint64 calls[op_count] = {};
  guint64 all_calls = 0;  // of every operation, whatever they answer: the clock of `@cN`
  gint64 first_call_ns = 0;  // CLOCK_MONOTONIC at the first of them: the origin of a paced replay
  guint64 maps_created = 0;
  guint64 maps_alive = 0;
  guint64 maps_left_to_caller = 0;  // handed to zyl_stream_new, left to the caller, alive
  guint64 channels_created = 0;
  guint64 channels_alive = 0;
  guint64 streams_created = 0;
  guint64 streams_alive = 0;
  guint64 failures_injected = 0;
  guint64 internal_failures = 0;  // exceptions caught at the boundary
  guint64 signals_raised = 0;
  guint64 misuse_count = 0;
  guint64 handed_out = 0;       // buffers fetched, for empty-after-ready
  bool empty_answered = false;  // the next buffer's empty answer was given
  guint64 empty_answers = 0;
  std::vector<std::string> misuse;
  std::vector<std::shared_ptr<StreamStats>> streams;
  SetLatency set_latency;  // live: last frame of an instant ready to its last give-back

  std::unordered_map<const void *, guint64> live_maps;  // map -> generation
  std::unordered_map<const void *, guint64> live_channels;
  std::unordered_map<const void *, StreamCore *> live_streams;
  std::unordered_map<const void *, Slot *> live_handles;  // buffer and frame handles of live streams
  std::vector<StreamCore *> ticking;                      // streams the sensor thread serves
  std::vector<StreamCore *> awaiting_call;                // streams whose next step waits for a call
  // A wait of the caller is being interrupted: until its next library call,
  // nothing more becomes ready.
  bool waits_interrupted = false;
  // The call that starts such an interruption is still releasing what it let go.
  bool call_closing = false;
  // The replay of a killed recording (killed_replay.h): the recorded events
  // it has yet to go through, and whether the signal comes as the next call
  // begins.
  bool ends_killed = false;
  guint64 recorded_left = 0;
  bool killed_at_next_call = false;

  GQuark error_domain() const { return domain != 0 ? domain : error_quark(); }
  void record_misuse(std::string text);
  void report(ReportSink &out);
  // The caller entered the library again: a wait it was interrupted in is over.
  void end_interrupted_wait();
};

constexpr std::size_t misuse_lines_kept = 100;

State &state();
gint64 monotonic_ns();

std::string format(const char *fmt, ...) G_GNUC_PRINTF(1, 2);

}  // namespace vcam
