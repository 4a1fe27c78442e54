// Reading the scenario language one line at a time: each line becomes a
// statement, and the checks that span lines are made as the lines come.
#pragma once

#include <cstddef>
#include <set>
#include <string>
#include <string_view>

#include "statements.h"

namespace vcam {

// What the lines read so far tell the ones after them.
struct LinesSeen {
  std::size_t line_no = 0;
  Mode mode = Mode::live;
  std::size_t mode_line = 0;
  std::size_t first_stream_line = 0;
  std::size_t first_flood_line = 0;
  std::size_t end_line = 0;
  bool recording = false;
  std::set<guint32> ended_streams;
};

class StatementReader {
public:
  // origin names the text in messages: a file's path, or a name for text handed in.
  explicit StatementReader(std::string origin, ReadFor purpose = ReadFor::replay);

  enum class Read {
    statement,  // out holds the line's statement (a comment included)
    blank,      // nothing but blanks
    cut,        // the last line of a recording, cut short: cut() says so; read no more
    error,      // error() says "<origin>:<line>: <what is wrong>"; read no more
  };

  // Reads the next line, given without its end of line; ended is false only
  // for a text's last line when it has none.
  Read read(std::string_view line, bool ended, Statement &out);

  // Once every line is read: the checks only the whole text can make. False
  // with error() set when one fails.
  bool finish();

  const std::string &origin() const { return origin_; }
  const std::string &error() const { return error_; }
  // "<origin>:<line>: cut short (no end of line), not replayed", or empty.
  const std::string &cut() const { return cut_; }
  // After finish: the mode in force, that of a mode statement or the one
  // the statements imply.
  Mode mode() const { return seen_.mode; }

private:
  Read failed(std::size_t line, std::string what);

  std::string origin_;
  ReadFor purpose_;
  LinesSeen seen_;
  std::string error_;
  std::string cut_;
};

}  // namespace vcam
