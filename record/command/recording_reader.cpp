// Reads a recording back for its summary.
#include "recording_reader.h"

#include <sstream>

namespace {

// compare clamps the range to the text's length, so a text shorter than the prefix is simply
// unequal.
bool starts_with(const std::string &text, const std::string &prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

bool read_number(const std::string &word, std::uint64_t &value) {
  // stoull alone would take a sign, leading spaces or trailing letters, reading "12x" as 12; only
  // pure digits get past this test.
  if (word.empty() || word.find_first_not_of("0123456789") != std::string::npos)
    return false;
  value = std::stoull(word);
  return true;
}

// Expects the caller to have matched the prefix already: it is cut off by length, without another
// look. Returns "" when only spaces follow.
std::string rest_after(const std::string &line, const std::string &prefix) {
  const std::string rest = line.substr(prefix.size());
  const std::size_t first = rest.find_first_not_of(' ');
  return first == std::string::npos ? std::string() : rest.substr(first);
}

// "stream S FRAME... [idle|hangup|error]"
bool read_stream_line(Recording &recording, std::istringstream &words) {
  std::string word;
  std::uint64_t index = 0;
  if (!(words >> word) || !read_number(word, index))
    return false;
  RecordedStream &stream = recording.streams[index];
  while (words >> word) {
    // Whatever follows an '@' is dropped, from endings and frames alike: "100@7" counts as
    // timestamp 100.
    const std::string bare = word.substr(0, word.find('@'));
    if (bare == "idle" || bare == "hangup" || bare == "error") {
      // An idle ending is stored as "", so only hangup and error stand out. If a stream has
      // several endings, the last one counts.
      stream.ending = bare == "idle" ? "" : bare;
      continue;
    }
    std::uint64_t timestamp = 0;
    // Timestamps before the bad word stay in the recording; only the line as a whole is reported.
    if (!read_number(word.substr(0, word.find('@')), timestamp))
      return false;
    stream.timestamps.push_back(timestamp);
  }
  return true;
}

// "fail get_buffer stream S fetch N code C ..." and "fail buffer_unref stream S unref N ..."
bool read_stream_failure(Recording &recording, const std::string &line, std::istringstream &words) {
  std::string op;
  std::string stream_word;
  std::string index_text;
  std::string what;
  std::string count;
  std::string code_word;
  std::string code;
  // The caller has already taken "fail" from words. A shorter line, such as one with "silent" in
  // place of a code, leaves the last strings empty and so counts as a failure.
  words >> op >> stream_word >> index_text >> what >> count >> code_word >> code;
  std::uint64_t index = 0;
  if (!read_number(index_text, index))
    return false;
  RecordedStream &stream = recording.streams[index];
  // Code 13 from get_buffer is ZYL_ERROR_NO_BUFFER, an answer that is counted and not listed among
  // the failures.
  if (op == "get_buffer" && code_word == "code" && code == "13")
    ++stream.no_buffer_answers;
  else
    stream.failures.push_back(line);
  return true;
}

}  // namespace

Recording read_recording(std::istream &in, std::string &problem) {
  Recording recording;
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    // getline meets the end of the file within a line only if its newline is missing. A last line
    // ending in '\n' leaves this unset.
    if (in.eof())
      recording.cut_short = true;
    if (line.empty())
      continue;
    std::istringstream words(line);
    std::string first;
    words >> first;
    bool understood = true;
    // Has to be tested before the general "# quorlin-record: " prefix, which matches this line too
    // and would store the death as the header.
    if (starts_with(line, "# quorlin-record: the process was killed")) {
      recording.death = rest_after(line, "# quorlin-record: ");
    } else if (starts_with(line, "# quorlin-record: ")) {
      recording.header = rest_after(line, "# quorlin-record: ");
    } else if (starts_with(line, "# stream ")) {
      std::string stream_word;
      std::string index_text;
      std::string settings_word;
      // Skips "# ", so that the words read are "stream", the index and "settings".
      std::istringstream comment(line.substr(2));
      comment >> stream_word >> index_text >> settings_word;
      std::uint64_t index = 0;
      if (settings_word == "settings" && read_number(index_text, index))
        recording.streams[index].settings = rest_after(line, "# stream " + index_text + " settings");
    } else if (first[0] == '#') {
    } else if (first == "end") {
      recording.ended = true;
    } else if (first == "mode" || first == "recording" || first == "sensor" || first == "pool") {
    } else if (first == "resolutions") {
      recording.resolutions = rest_after(line, "resolutions");
    } else if (first == "library") {
      // Not an observation: what replay must not add.
      if (line != "library empty-after-ready 0")
        recording.library.push_back(rest_after(line, "library"));
    } else if (first == "sigint") {
      recording.sigints.push_back(rest_after(line, "sigint"));
    } else if (first == "stream") {
      understood = read_stream_line(recording, words);
    } else if (first == "fail") {
      // Failures tied to a stream go to that stream; others, such as those of channel_get, belong
      // to the recording as a whole.
      if (line.find(" stream ") != std::string::npos &&
          (starts_with(line, "fail get_buffer stream ") || starts_with(line, "fail buffer_unref stream ")))
        understood = read_stream_failure(recording, line, words);
      else
        recording.failures.push_back(rest_after(line, "fail"));
    } else {
      understood = false;
    }
    // Only the first bad line is kept, with its number; reading goes on, so later lines still
    // reach the summary.
    if (!understood && problem.empty())
      problem = std::to_string(number) + ": not a statement of a recording: " + line;
  }
  return recording;
}
