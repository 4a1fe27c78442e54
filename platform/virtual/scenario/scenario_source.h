// Scenario text from a file or from memory, handed over one statement at a
// time: nothing here holds the whole text, nor every statement.
#pragma once

#include <string>
#include <string_view>

#include "statements.h"

namespace vcam {

// Takes the statements of a text in order. A statement may be moved from; a
// comment's text is valid only during the call.
class StatementSink {
public:
  virtual void take(Statement &statement) = 0;

protected:
  ~StatementSink() = default;
};

// What is known only once the whole text is read.
struct EndOfText {
  Mode mode = Mode::live;  // that of a mode statement, or the one the statements imply
  std::string cut;         // a recording's last line that was cut short: "<origin>:<line>: ..."
};

// Reads the text of origin into sink. On failure returns false and sets
// error to "<origin>:<line>: <what is wrong>"; the sink may have taken the
// statements before the bad line.
bool read_scenario_text(std::string_view text, const std::string &origin, StatementSink &sink, EndOfText &end,
                        std::string &error, ReadFor purpose = ReadFor::replay);

// As read_scenario_text for the file at path, named by its path. Only a
// regular file of at most 16 MiB is read; a file that cannot be read is an
// error naming it, and it wins over an error of the text.
bool read_scenario_file(const std::string &path, StatementSink &sink, EndOfText &end, std::string &error,
                        ReadFor purpose = ReadFor::replay);

}  // namespace vcam
