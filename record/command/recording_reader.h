// Reads a recording back: the statements the recorder writes, and its
// comments that say more than the scenario language does.
#pragma once

#include <cstdint>
#include <istream>
#include <map>
#include <string>
#include <vector>

struct RecordedStream {
  std::string settings = "unknown";
  std::vector<std::uint64_t> timestamps;  // in fetch order
  std::string ending;                     // "hangup", "error", or "" (idle, or still running)
  int no_buffer_answers = 0;              // fetches answered with code 13
  std::vector<std::string> failures;      // its other failures, as written
};

struct Recording {
  std::string header;      // what ran and when
  bool ended = false;      // the `end` statement: the process exited
  std::string death;       // the wrapper's note of a killing signal, if any
  bool cut_short = false;  // the last line has no end of line
  std::string resolutions;
  std::vector<std::string> library;   // the observed choices, "frame slot" and so on
  std::vector<std::string> failures;  // failures counted across the process
  std::vector<std::string> sigints;   // where each SIGINT came
  std::map<std::uint64_t, RecordedStream> streams;
};

// Reads what it knows and passes over what it does not; a line that is
// not what the recorder writes makes `problem` name it ("N: ...", N its number).
Recording read_recording(std::istream &in, std::string &problem);
