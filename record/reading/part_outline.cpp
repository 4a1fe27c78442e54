/*
 * Ranks the parts of a recording by how badly they went and words the lines that introduce them.
 * first_reading gathers a part's figures and decides whether it is whole, trouble_of turns that
 * into a rank, and worst_first orders ranks into part numbers. The other functions format text
 * from results already gathered.
 */
#include "part_outline.h"

#include <algorithm>

#include "escaped_text.h"
#include "recording_reader.h"

// A recording whose program reset the camera: the camera's message, read as
// a replay reads it.
bool camera_reads(const std::string &path, const RecordingFigures &figures, std::string &error) {
  const bool reset = std::any_of(figures.context.begin(), figures.context.end(),
                                 [](const std::pair<std::string, std::string> &line) { return line.first == "reset"; });
  // Without a reset line the file is not read again; with one, the result and the message come
  // from a second reading, in replay mode.
  return !reset || read_recording(path, {}, error, vcam::ReadFor::replay);
}

std::unique_ptr<FirstReading> first_reading(const std::string &path) {
  auto reading = std::make_unique<FirstReading>();
  // The && keeps the order: camera_reads needs the figures already filled, and is skipped after a
  // failed reading, whose message then stays.
  reading->whole =
      read_recording(path, {&reading->figures}, reading->error) && camera_reads(path, reading->figures, reading->error);
  return reading;
}

int trouble_of(const FirstReading &reading) {
  if (!reading.whole)
    return refused_part;
  const RecordingFigures &figures = reading.figures;
  bool killed = !figures.death.empty();
  bool stopped = false;
  std::string status;
  // A later exit line replaces an earlier one. The tests below run from worst to mildest, so a
  // killed part with exit 0 still gives 4.
  for (const auto &[word, text] : figures.context) {
    killed = killed || word == "killed";
    stopped = stopped || word == "stopped";
    if (word == "exit")
      status = text;
  }
  if (killed)
    return 4;
  if (!figures.ended || stopped)
    return 3;
  if (!status.empty() && status != "0")
    return 2;
  bool failed = figures.failures.count > 0;
  for (const auto &[index, stream] : figures.streams)
    failed = failed || stream.failures.count > 0;
  return failed ? 1 : 0;
}

// `from` must not exceed the size of `ranked`. The stable sort keeps the given order among equals:
// ranks 0, 3, 1, 3 for parts 1 to 4 give 2, 4, 3, 1.
std::vector<std::uint32_t> worst_first(const Ranked &ranked, std::size_t from) {
  Ranked sorted(ranked.begin() + static_cast<std::ptrdiff_t>(from), ranked.end());
  std::stable_sort(
      sorted.begin(), sorted.end(),
      [](const std::pair<int, std::uint32_t> &a, const std::pair<int, std::uint32_t> &b) { return a.first > b.first; });
  std::vector<std::uint32_t> numbers;
  for (const auto &[rank, number] : sorted)
    numbers.push_back(number);
  return numbers;
}

std::string which_part_it_says(const RecordingFigures &figures, std::uint32_t number) {
  for (const auto &[word, text] : figures.context) {
    if (word != "process")
      continue;
    // Text without a space is compared whole. The first process line decides; later ones are not
    // looked at.
    const std::string said = text.substr(0, text.find(' '));
    if (said != std::to_string(number))
      return " (its process line says part " + escaped(said) + ")";
    return "";
  }
  return "";
}

void print_missing(const std::string &path, const RecordingParts &parts, std::ostream &out) {
  if (parts.missing > 0) {
    out << "missing:";
    for (std::size_t i = 0; i < parts.first_missing.size(); ++i)
      out << (i == 0 ? " part " : ", part ") << parts.first_missing[i] << " ("
          << escaped(part_path(path, parts.first_missing[i])) << ")";
    if (parts.missing > parts.first_missing.size())
      out << ", and " << parts.missing - parts.first_missing.size() << " more";
    out << ": removed, though a later part is there\n";
  }
  if (parts.not_read > 0)
    out << "and " << parts.not_read << " more parts past the first " << max_read_parts << ", not read\n";
}

void say_missing(const std::string &path, const RecordingParts &parts, std::ostream &err) {
  if (parts.missing > 0)
    err << "quorlin-record: " << part_path(path, parts.first_missing[0])
        << ": missing, though a later part of the recording is there\n";
}

std::string parts_line(const std::string &path, const RecordingParts &parts) {
  const std::uint64_t count = parts.numbers.size() + parts.not_read;
  // Numbers can skip: with parts 1 and 3 found, the second file named is that of part 3.
  const std::uint32_t second = parts.numbers.size() > 1 ? parts.numbers[1] : 2;
  return std::to_string(count) + " parts, a process each in the order of their first library calls: " + path +
         (count > 1 ? ", " + part_path(path, second) : std::string()) + (count > 2 ? ", ..." : "");
}
