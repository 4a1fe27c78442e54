// What the readers say of each part of a recording before they tell it:
// its first reading, how much it has to tell, the worst of many first, and
// the lines that count the parts and name those missing.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "recording_figures.h"
#include "recording_parts.h"

// A part's first reading: its figures, and whether the camera reads it whole.
struct FirstReading {
  RecordingFigures figures;
  bool whole = false;
  std::string error;  // the camera's message, when not whole
};

// Reads the part at `path` as a reader; a recording whose program reset the
// camera is read on, but is not whole: the camera refuses it.
std::unique_ptr<FirstReading> first_reading(const std::string &path);

// Whether the camera reads the recording whose figures these are; its
// message in `error` if not.
bool camera_reads(const std::string &path, const RecordingFigures &figures, std::string &error);

// How much a part has to tell, the worst highest: 5 the camera refuses it; 4
// it was killed; 3 it has no end, or the recorder stopped; 2 it exited with
// another status than 0; 1 something failed; 0 nothing (a SIGINT is how
// quorlin stops).
int trouble_of(const FirstReading &reading);
constexpr int refused_part = 5;

// Part numbers with how bad each is, in the order of the numbers.
using Ranked = std::vector<std::pair<int, std::uint32_t>>;

// The parts from `from` on, the worst first (and by number among equals).
std::vector<std::uint32_t> worst_first(const Ranked &ranked, std::size_t from = 0);

// The parts a command tells of one by one: the first, then the worst of the
// others, up to `count`, each only where `shown(number)` is true; in the
// order of their numbers.
template <typename Shown>
std::vector<std::uint32_t> first_and_worst(const Ranked &ranked, std::size_t count, Shown shown) {
  std::vector<std::uint32_t> told;
  if (shown(ranked[0].second))
    told.push_back(ranked[0].second);
  for (const std::uint32_t number : worst_first(ranked, 1)) {
    if (told.size() < count && shown(number))
      told.push_back(number);
  }
  std::sort(told.begin(), told.end());
  return told;
}

// " (its process line says part M)" for a part whose own process line names
// another part (a file copied or renamed), else "".
std::string which_part_it_says(const RecordingFigures &figures, std::uint32_t number);

// "N parts, a process each ...: FILE, FILE.2, ...", the first line of what
// each command says of a recording of several processes, as written (to be
// escaped where shown).
std::string parts_line(const std::string &path, const RecordingParts &parts);

// Parts not there though a later one is, and parts not read: a line each.
void print_missing(const std::string &path, const RecordingParts &parts, std::ostream &out);
// The first missing part, in one line for standard error.
void say_missing(const std::string &path, const RecordingParts &parts, std::ostream &err);

// A recording of one part, told as it always was.
inline bool single_part(const RecordingParts &parts) { return parts.numbers.size() == 1 && parts.missing == 0; }
