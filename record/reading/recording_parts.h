// The parts of a recording: each process the recorder followed writes one,
// FILE for the first and FILE.2, FILE.3, ... for the others, in the order of
// their first library calls. The readers read every part there is.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The recorder numbers parts below this.
constexpr std::uint32_t part_number_limit = 1000000;

// Parts past this many are counted, not read: a recording of a program has
// a few, a folder of hand-made files may have any number.
constexpr std::size_t max_read_parts = 4096;

struct RecordingParts {
  // The numbers of the parts to read, in order: always 1 (FILE itself,
  // whatever it is), then those of FILE.N that are there.
  std::vector<std::uint32_t> numbers;
  // Numbers below the highest part there whose file is not there (a part
  // removed): how many, and the first few.
  std::uint64_t missing = 0;
  std::vector<std::uint32_t> first_missing;
  std::uint64_t not_read = 0;  // parts there past max_read_parts
};

// The file of part `number` of the recording `file`.
std::string part_path(const std::string &file, std::uint32_t number);

// The parts of the recording `file`, found by the names in its folder (or,
// where the folder cannot be listed, by trying FILE.2, FILE.3, ... until
// one is not there). Nothing is opened: each part is read, or refused, by
// the camera's own reader.
RecordingParts find_parts(const std::string &file);
