// Runs quorlin with the recorder in front and reads what it recorded.
#include "recorded_quorlin.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

#include <sys/stat.h>

#include "preload.h"

// Prepares a run and its recording for comparison in tests. The recorder's settings join the
// caller's environment, quorlin runs, and the recording is read once that run has returned. The
// remaining functions then cut out what varies, so that two runs can be compared as plain text or
// as reports.
std::string recorder_library() { return QUORLIN_RECORDER_LIBRARY; }
std::string record_command() { return QUORLIN_RECORD_COMMAND; }

std::string read_file(const std::string &path) {
  // A device such as /dev/full reads for ever.
  struct stat about {};
  // A missing file and one that is not regular both give "", just as an empty recording does.
  if (stat(path.c_str(), &about) != 0 || !S_ISREG(about.st_mode))
    return "";
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

RecordedRun run_recorded_quorlin(RunOptions options, const std::string &recording, const std::string &preload) {
  const std::vector<std::string> env = recorder_environment(recorder_library(), recording, preload);
  // options is a copy, so the caller can reuse its own for a plain run.
  options.process.environment.insert(options.process.environment.end(), env.begin(), env.end());
  RecordedRun recorded;
  recorded.run = run_quorlin(options);
  recorded.recording = read_file(recording);
  return recorded;
}

std::string statements_of(const std::string &recording) {
  // What differs from run to run: the context, and times.
  static const char *const context[] = {"started", "process", "program", "arguments", "platform", "kernel",
                                        "machine", "wait",    "returned", "exit",     "killed"};
  std::istringstream in(recording);
  std::string statements;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#')
      continue;
    const std::string word = line.substr(0, line.find(' '));
    // Only the whole first word counts: "wait ..." goes, "wrote 1 c47" stays.
    if (std::find(std::begin(context), std::end(context), word) != std::end(context))
      continue;
    for (const char *time : {" ready ", " fetched ", " returned "}) {
      // The space after the value stays, as the next marker needs it: "x ready 5 fetched 7"
      // becomes "x fetched 7", then "x".
      for (std::size_t at = line.find(time); at != std::string::npos; at = line.find(time)) {
        const std::size_t value_end = line.find(' ', at + std::strlen(time));
        line.erase(at, value_end == std::string::npos ? std::string::npos : value_end - at);
      }
    }
    statements += line + "\n";
  }
  return statements;
}

AccountingReport without_scenario(AccountingReport report) {
  report.erase("scenario");
  return report;
}
