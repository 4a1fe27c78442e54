#include "recording_commands.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "escaped_text.h"
#include "part_outline.h"
#include "recording_figures.h"
#include "recording_parts.h"
#include "recording_plot.h"
#include "recording_reader.h"
#include "recording_summary.h"
#include "replay_check.h"
#include "stream_matching.h"

namespace {

// The summary tells the worst part in full and names a few more in a line
// each; the check gives a line to as many, the picture draws as many: the
// first and the worst others. The rest are counted.
constexpr std::size_t parts_drawn = 4;
constexpr std::size_t parts_named = 4;

// A command's body, whose failure is said in one line rather than left to
// abort the process: memory that runs out with quorlin-record's status for
// it, 125, anything else with 1.
template <typename Body>
int failing_in_one_line(std::ostream &out, std::ostream &err, Body body) {
  try {
    return body();
  } catch (const std::bad_alloc &) {
    out.flush();
    err << "quorlin-record: out of memory\n";
    return 125;
  } catch (const std::exception &failure) {
    out.flush();
    err << "quorlin-record: " << failure.what() << "\n";
  }
  return 1;
}

std::string file_name(const std::string &path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The camera's message for a part it refuses, whose words may come from the
// file: escaped, as all text from a recording is, before it reaches a terminal.
void say_refusal(const std::string &message, std::ostream &err) {
  err << "quorlin-record: " << escaped(message) << "\n";
}

bool has_process_line(const RecordingFigures &figures) {
  return std::any_of(figures.context.begin(), figures.context.end(),
                     [](const std::pair<std::string, std::string> &line) { return line.first == "process"; });
}

// --summary of one part.
int summary_of_part(const std::string &path, std::ostream &out, std::ostream &err) {
  // Twice through the file: the figures of each stream first, then what
  // needs them (its gaps, and how the streams meet).
  RecordingFigures figures;
  std::string error;
  const bool read = read_recording(path, {&figures}, error);
  const bool whole = read && camera_reads(path, figures, error);
  StreamMatching matching(figures);
  if (read || !figures.streams.empty()) {
    std::string again;
    read_recording(path, {&matching}, again);
    matching.finish();
  }
  if (read || !figures.streams.empty() || !figures.header.empty())
    print_summary(figures, matching, out);
  out.flush();
  if (!whole) {
    say_refusal(error, err);
    return 1;
  }
  return 0;
}

int summary(const std::string &path, std::ostream &out, std::ostream &err) {
  const RecordingParts parts = find_parts(path);
  if (single_part(parts))
    return summary_of_part(path, out, err) == 0 && out ? 0 : 1;
  int status = parts.missing > 0 ? 1 : 0;
  Ranked ranked;
  std::uint64_t refused = 0;
  for (const std::uint32_t number : parts.numbers) {
    const int trouble = trouble_of(*first_reading(part_path(path, number)));
    ranked.emplace_back(trouble, number);
    refused += trouble == refused_part ? 1 : 0;
  }
  status = refused > 0 ? 1 : status;
  out << escaped(parts_line(path, parts)) << "\n";
  print_missing(path, parts, out);
  // The worst part in full (the first, when none is worse); before it a
  // line each for the first and the next worst, and the rest counted.
  const std::uint32_t full = worst_first(ranked)[0];
  const std::vector<std::uint32_t> named =
      first_and_worst(ranked, parts_named, [full](std::uint32_t number) { return number != full; });
  for (const std::uint32_t number : named) {
    const std::string part = part_path(path, number);
    const std::unique_ptr<FirstReading> reading = first_reading(part);
    out << "part " << number << ": " << escaped(part) << ": ";
    if (!reading->whole) {
      out << "refused by the camera\n";
      say_refusal(reading->error, err);
    } else {
      out << escaped(process_of(reading->figures)) << which_part_it_says(reading->figures, number)
          << "; ended: " << ending_of_process(reading->figures) << "\n";
    }
  }
  if (named.size() + 1 < parts.numbers.size()) {
    std::uint64_t quiet = 0;
    for (const auto &[rank, number] : ranked)
      quiet += rank == 0 ? 1 : 0;
    out << "and " << parts.numbers.size() - named.size() - 1 << " more parts not shown (" << quiet
        << " of all the parts exited with status 0 and nothing failed)\n";
  }
  const std::string part = part_path(path, full);
  const std::unique_ptr<FirstReading> reading = first_reading(part);
  out << "part " << full << ": " << escaped(part) << which_part_it_says(reading->figures, full)
      << (full != 1 ? ", the worst, in full:\n" : ", in full:\n");
  summary_of_part(part, out, err);
  out.flush();
  say_missing(path, parts, err);
  return status == 0 && out ? 0 : 1;
}

// What --check finds of one part, the worst highest.
enum class Finding { ends = 0, not_judged = 1, refused = 2, hangs = 3 };

struct PartCheck {
  Finding finding = Finding::ends;
  std::string line;   // the check's line: "the replay ends: ..."
  std::string error;  // the camera's message, where it refuses the part
  std::string who;    // ", pid P, program X", as the part's lines say it
};

PartCheck check_part(const std::string &path) {
  PartCheck result;
  ReplayCheck check(path);
  if (!read_recording(path, {&check}, result.error)) {
    result.finding = Finding::refused;
    return result;
  }
  // The camera refuses a recording whose program reset it: its own message.
  if (check.reset() && !read_recording(path, {}, result.error, vcam::ReadFor::replay)) {
    result.finding = Finding::refused;
    return result;
  }
  const std::size_t pid = check.process().find(" pid ");
  if (pid != std::string::npos)
    result.who = ", pid " + check.process().substr(pid + 5);
  if (!check.program().empty())
    result.who += ", program " + check.program();
  const ReplayVerdict verdict = check.verdict();
  if (!verdict.judged) {
    result.finding = Finding::not_judged;
    result.line = "the replay cannot be judged: " + verdict.what;
  } else {
    result.finding = verdict.hangs ? Finding::hangs : Finding::ends;
    result.line = (verdict.hangs ? "the replay hangs: " : "the replay ends: ") + verdict.what;
  }
  return result;
}

// 0 when every replay ends, 1 when one hangs or is refused, else 3 when
// one cannot be judged.
int status_of(Finding worst) {
  switch (worst) {
  case Finding::ends:
    return 0;
  case Finding::not_judged:
    return 3;
  case Finding::refused:
  case Finding::hangs:
    break;
  }
  return 1;
}

int check(const std::string &path, std::ostream &out, std::ostream &err) {
  const RecordingParts parts = find_parts(path);
  if (single_part(parts)) {
    const PartCheck part = check_part(path);
    if (part.finding == Finding::refused) {
      say_refusal(part.error, err);
      return 1;
    }
    out << part.line << "\n";
    out.flush();
    return out ? status_of(part.finding) : 1;
  }
  Ranked ranked;
  Finding worst = parts.missing > 0 ? Finding::refused : Finding::ends;
  std::uint64_t found[4] = {};
  for (const std::uint32_t number : parts.numbers) {
    const Finding finding = check_part(part_path(path, number)).finding;
    ranked.emplace_back(static_cast<int>(finding), number);
    worst = std::max(worst, finding);
    ++found[static_cast<int>(finding)];
  }
  out << escaped(parts_line(path, parts)) << "\n";
  print_missing(path, parts, out);
  const std::vector<std::uint32_t> told = first_and_worst(ranked, parts_named, [](std::uint32_t) { return true; });
  for (const std::uint32_t number : told) {
    const std::string part = part_path(path, number);
    const PartCheck checked = check_part(part);
    out << "part " << number << " (" << escaped(part + checked.who) << "): ";
    if (checked.finding == Finding::refused) {
      out << "the camera refuses it\n";
      say_refusal(checked.error, err);
    } else {
      out << checked.line << "\n";
    }
  }
  if (told.size() < parts.numbers.size())
    out << "and " << parts.numbers.size() - told.size() << " more parts (of all the parts, "
        << found[static_cast<int>(Finding::hangs)] << " hang, " << found[static_cast<int>(Finding::refused)]
        << " refused, " << found[static_cast<int>(Finding::not_judged)] << " not judged, "
        << found[static_cast<int>(Finding::ends)] << " end)\n";
  out.flush();
  say_missing(path, parts, err);
  return out ? status_of(worst) : 1;
}

std::string plot_title(const std::string &path, const RecordingFigures &figures) {
  const std::string name = file_name(path);
  return has_process_line(figures) ? name + ": " + process_of(figures) : name;
}

// Draws one part, as a document or as a group of one, on its second reading.
void draw_part(const std::string &path, const RecordingFigures &figures, const PlotPlace &place, std::ostream &out) {
  RecordingPlot plot(figures, plot_title(path, figures), out, place);
  StreamMatching matching(figures, [&plot](std::uint64_t timestamp) { plot.shared(timestamp); });
  std::string error;
  read_recording(path, {&matching, &plot}, error);
  plot.finish();
}

int plot(const std::string &path, std::ostream &out, std::ostream &err) {
  const RecordingParts parts = find_parts(path);
  if (single_part(parts)) {
    const std::unique_ptr<FirstReading> reading = first_reading(path);
    if (!reading->whole) {
      say_refusal(reading->error, err);
      return 1;
    }
    draw_part(path, reading->figures, PlotPlace(), out);
    out.flush();
    return out ? 0 : 1;
  }
  // A group per part, stacked: the first and the worst others that the
  // camera reads; the caption counts the rest.
  Ranked ranked;
  std::vector<std::uint32_t> refused;
  for (const std::uint32_t number : parts.numbers) {
    const std::unique_ptr<FirstReading> reading = first_reading(part_path(path, number));
    ranked.emplace_back(trouble_of(*reading), number);
    if (!reading->whole) {
      if (refused.size() < parts_named)
        say_refusal(reading->error, err);
      refused.push_back(number);
    }
  }
  const std::vector<std::uint32_t> drawn = first_and_worst(ranked, parts_drawn, [&refused](std::uint32_t number) {
    return std::find(refused.begin(), refused.end(), number) == refused.end();
  });
  std::vector<std::unique_ptr<FirstReading>> readings;
  double height = RecordingPlot::caption_height;
  for (const std::uint32_t number : drawn) {
    readings.push_back(first_reading(part_path(path, number)));
    height += RecordingPlot::height_of(readings.back()->figures);
  }
  std::string caption = parts_line(path, parts) + "; drawn:";
  for (const std::uint32_t number : drawn)
    caption += " " + std::to_string(number);
  const std::size_t undrawn = parts.numbers.size() - drawn.size() - refused.size() + parts.not_read;
  if (undrawn > 0)
    caption += "; " + std::to_string(undrawn) + " more not drawn";
  if (!refused.empty())
    caption +=
        "; " + std::to_string(refused.size()) + " refused by the camera (from part " + std::to_string(refused[0]) + ")";
  if (parts.missing > 0)
    caption +=
        "; " + std::to_string(parts.missing) + " missing (from part " + std::to_string(parts.first_missing[0]) + ")";
  RecordingPlot::begin_document(out, height, caption);
  double top = RecordingPlot::caption_height;
  for (std::size_t i = 0; i < drawn.size(); ++i) {
    draw_part(part_path(path, drawn[i]), readings[i]->figures, PlotPlace{true, drawn[i], top}, out);
    top += RecordingPlot::height_of(readings[i]->figures);
  }
  RecordingPlot::end_document(out);
  out.flush();
  say_missing(path, parts, err);
  return out && refused.empty() && parts.missing == 0 ? 0 : 1;
}

}  // namespace

int summarise_recording(const std::string &path, std::ostream &out, std::ostream &err) {
  return failing_in_one_line(out, err, [&] { return summary(path, out, err); });
}

int check_recording(const std::string &path, std::ostream &out, std::ostream &err) {
  return failing_in_one_line(out, err, [&] { return check(path, out, err); });
}

int plot_recording(const std::string &path, std::ostream &out, std::ostream &err) {
  return failing_in_one_line(out, err, [&] { return plot(path, out, err); });
}
