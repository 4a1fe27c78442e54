// The virtual camera's process-wide state and its accounting report.
#include "state.h"

#include <cstdarg>
#include <ctime>

#include "wait_interrupt.h"

namespace vcam {

// Creates the single State on first use and turns its counters into key=value report lines, next
// to small helpers for time, error quark and formatted text. The counters are changed by the
// library calls; report only reads them, apart from the latency samples it has sorted. The State
// methods take no lock themselves, so the caller must keep other threads out, as the stream
// finalizer does by holding the mutex around end_interrupted_wait.
gint64 monotonic_ns() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<gint64>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

GQuark error_quark() { return g_quark_from_static_string("zyl-error-quark"); }

std::string format(const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  // The owner frees the C string even if building the std::string below throws.
  std::unique_ptr<gchar, decltype(&g_free)> text(g_strdup_vprintf(fmt, args), g_free);
  va_end(args);
  return std::string(text.get());
}

// Never destroyed: the sensor thread may still run while the process exits.
State &state() {
  static State *s = new State();
  return *s;
}

State::State() : base_ns(monotonic_ns()) {}

void State::record_misuse(std::string text) {
  // Counting goes on after the texts stop: 130 misuses give misuse.count=130 but only the lines
  // misuse.0 to misuse.99.
  ++misuse_count;
  if (misuse.size() < misuse_lines_kept)
    misuse.push_back(std::move(text));
}

void State::report(ReportSink &out) {
  out.put("mode=", mode_name(scenario.mode), "\n");
  out.put("scenario=", scenario.origin, "\n");
  if (!load_error.empty())
    out.put("scenario.error=", load_error, "\n");
  if (!scenario.cut.empty())
    out.put("scenario.cut=", scenario.cut, "\n");
  for (std::size_t i = 0; i < op_count; ++i)
    out.put("calls.", op_name(static_cast<Op>(i)), "=", calls[i], "\n");
  out.put("maps.created=", maps_created, "\n");
  out.put("maps.alive=", maps_alive, "\n");
  out.put("maps.left_to_caller=", maps_left_to_caller, "\n");
  out.put("channels.created=", channels_created, "\n");
  out.put("channels.alive=", channels_alive, "\n");
  out.put("streams.created=", streams_created, "\n");
  out.put("streams.alive=", streams_alive, "\n");
  // Released streams are summed too, so a stream released with two buffers still held adds 2.
  guint64 outstanding = 0;
  for (const auto &stream : streams) {
    const StreamStats &k = *stream;
    out.put("stream.", k.index, ".format=", k.format, "\n");
    out.put("stream.", k.index, ".size=", k.width, "x", k.height, "\n");
    out.put("stream.", k.index, ".settings=", k.settings, "\n");
    out.put("stream.", k.index, ".started=", k.started ? 1 : 0, "\n");
    out.put("stream.", k.index, ".released=", k.released ? 1 : 0, "\n");
    out.put("stream.", k.index, ".captured=", k.captured, "\n");
    out.put("stream.", k.index, ".fetched=", k.fetched, "\n");
    out.put("stream.", k.index, ".given_back=", k.given_back, "\n");
    out.put("stream.", k.index, ".dropped=", k.dropped, "\n");
    out.put("stream.", k.index, ".held=", k.held, "\n");
    out.put("stream.", k.index, ".max_held=", k.max_held, "\n");
    outstanding += k.held;
  }
  out.put("buffers.outstanding=", outstanding, "\n");
  out.put("failures.injected=", failures_injected, "\n");
  out.put("failures.internal=", internal_failures, "\n");
  out.put("signals.raised=", signals_raised, "\n");
  out.put("fetches.empty_after_ready=", empty_answers, "\n");
  out.put("misuse.count=", misuse_count, "\n");
  for (std::size_t i = 0; i < misuse.size(); ++i)
    out.put("misuse.", i, "=", misuse[i], "\n");
  set_latency.report(out);
}

void State::end_interrupted_wait() {
  // While the call that began the interruption is still closing, its own releases reach this point
  // through the finalizer and must not end it.
  if (!waits_interrupted || call_closing)
    return;
  waits_interrupted = false;
  end_interrupting();
  wake.notify_all();
}

}  // namespace vcam
