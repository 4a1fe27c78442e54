#include "recording_commands.h"

#include <exception>
#include <new>

#include "recording_figures.h"
#include "recording_reader.h"
#include "recording_summary.h"
#include "recording_plot.h"
#include "replay_check.h"
#include "stream_matching.h"

namespace {

// A command's body, whose failure (memory that runs out above all) is said
// in one line with status 1 rather than left to abort the process.
template <typename Body>
int guarded(std::ostream &out, std::ostream &err, Body body) {
  try {
    return body();
  } catch (const std::bad_alloc &) {
    out.flush();
    err << "quorlin-record: out of memory\n";
  } catch (const std::exception &failure) {
    out.flush();
    err << "quorlin-record: " << failure.what() << "\n";
  }
  return 1;
}

int summary(const std::string &path, std::ostream &out, std::ostream &err) {
  // Twice through the file: the figures of each stream first, then what
  // needs them (its gaps, and how the streams meet).
  RecordingFigures figures;
  std::string error;
  const bool whole = read_recording(path, {&figures}, error);
  StreamMatching matching(figures);
  if (whole || !figures.streams.empty()) {
    std::string again;
    read_recording(path, {&matching}, again);
    matching.finish();
  }
  if (whole || !figures.streams.empty() || !figures.header.empty())
    print_summary(figures, matching, out);
  out.flush();
  if (!whole) {
    err << "quorlin-record: " << error << "\n";
    return 1;
  }
  return out ? 0 : 1;
}

int check(const std::string &path, std::ostream &out, std::ostream &err) {
  ReplayCheck check(path);
  std::string error;
  if (!read_recording(path, {&check}, error)) {
    err << "quorlin-record: " << error << "\n";
    return 1;
  }
  const ReplayVerdict verdict = check.verdict();
  out << (verdict.hangs ? "the replay hangs: " : "the replay ends: ") << verdict.what << "\n";
  out.flush();
  if (!out)
    return 1;
  return verdict.hangs ? 1 : 0;
}

int plot(const std::string &path, std::ostream &out, std::ostream &err) {
  RecordingFigures figures;
  std::string error;
  if (!read_recording(path, {&figures}, error)) {
    err << "quorlin-record: " << error << "\n";
    return 1;
  }
  std::string name = path;
  const std::size_t slash = name.rfind('/');
  if (slash != std::string::npos)
    name = name.substr(slash + 1);
  RecordingPlot plot(figures, name, out);
  StreamMatching matching(figures, [&plot](std::uint64_t timestamp) { plot.shared(timestamp); });
  read_recording(path, {&matching, &plot}, error);
  plot.finish();
  out.flush();
  return out ? 0 : 1;
}

}  // namespace

int summarise_recording(const std::string &path, std::ostream &out, std::ostream &err) {
  return guarded(out, err, [&] { return summary(path, out, err); });
}

int check_recording(const std::string &path, std::ostream &out, std::ostream &err) {
  return guarded(out, err, [&] { return check(path, out, err); });
}

int plot_recording(const std::string &path, std::ostream &out, std::ostream &err) {
  return guarded(out, err, [&] { return plot(path, out, err); });
}
