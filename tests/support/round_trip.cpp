// A run recorded and then replayed from its recording.
#include "round_trip.h"

#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <unistd.h>

#include "preload.h"
#include "scratch_folder.h"

namespace {

// A file that cannot be opened reads as empty text, the same as an empty file.
std::string read_text(const std::string &path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The first line where two texts differ, shown from both.
std::string first_line_difference(const std::string &what, const std::string &a, const std::string &b) {
  std::istringstream in_a(a);
  std::istringstream in_b(b);
  for (int line = 1;; ++line) {
    std::string line_a;
    std::string line_b;
    const bool more_a = static_cast<bool>(std::getline(in_a, line_a));
    const bool more_b = static_cast<bool>(std::getline(in_b, line_b));
    // Both texts ran out with every line equal. getline drops the newline, so for texts that are
    // not identical only the final newline is left to differ: "300" against "300\n" ends here.
    if (!more_a && !more_b)
      return what + " differs in its last line's end";
    if (line_a != line_b || more_a != more_b)
      return what + " line " + std::to_string(line) + ": '" + (more_a ? line_a : "(none)") + "' then '" +
             (more_b ? line_b : "(none)") + "'";
  }
}

std::string ending_of(const RunResult &run) {
  // Tested first because a run stopped by the deadline has exited false too, and would otherwise
  // be told as killed by a signal.
  if (run.timed_out)
    return "timed out";
  if (!run.exited)
    return "killed by signal " + std::to_string(run.signal);
  return "exit status " + std::to_string(run.exit_status);
}

// An absent key reads differently from a key whose value is empty, so the comparisons below tell
// the two apart.
std::string value_of(const AccountingReport &report, const std::string &key) {
  const auto found = report.find(key);
  return found == report.end() ? "(absent)" : found->second;
}

// The report's counts that a replay keeps (man/zylstream-virtual.7,
// REPORT): the calls, the objects, and per stream its settings and the
// frames fetched and given back. The empty answers of a library that gives
// them are counted calls in the replay, which makes them from the recording.
bool kept_by_replay(const std::string &key) {
  static const std::regex kept(
      "calls\\..*|maps\\..*|channels\\..*|streams\\..*|buffers\\.outstanding|misuse\\.count|"
      "stream\\.[0-9]+\\.(format|size|settings|started|released|fetched|given_back|held|max_held)");
  // The whole key has to match: stream.0.held is kept, while fetches.empty_after_ready is not and
  // so is never compared by itself.
  return std::regex_match(key, kept);
}

std::string counts_difference(const RunResult &recorded, const RunResult &replayed) {
  AccountingReport expected = recorded.report;
  // Moves the empty answers into the expected calls: with calls.get_buffer 10 and
  // fetches.empty_after_ready 2 recorded, the replay has to show 12. Without both keys the
  // recorded count stands as it is.
  if (expected.count("calls.get_buffer") != 0 && expected.count("fetches.empty_after_ready") != 0)
    expected["calls.get_buffer"] =
        std::to_string(std::stoull(expected["calls.get_buffer"]) + std::stoull(expected["fetches.empty_after_ready"]));
  // The keys of both reports together, so that a count found on one side only is a difference too.
  // The set is sorted, which makes the first one reported the same each time.
  std::set<std::string> keys;
  for (const auto &entry : expected)
    keys.insert(entry.first);
  for (const auto &entry : replayed.report)
    keys.insert(entry.first);
  for (const std::string &key : keys) {
    if (kept_by_replay(key) && value_of(expected, key) != value_of(replayed.report, key))
      return "report " + key + ": " + value_of(expected, key) + " then " + value_of(replayed.report, key);
  }
  return "";
}

// Whether the run gives the same answers each time: not live, without
// delays in milliseconds or a timed interrupt.
bool runs_alike(const RunOptions &options) {
  static const std::regex timed("@[0-9]|mode live");
  // An empty scenario means the live camera. An interrupt_after of zero already counts as timed;
  // only a negative one means none.
  return !options.scenario.empty() && !std::regex_search(options.scenario, timed) &&
         options.interrupt_after.count() < 0;
}

std::string plain_difference(const RunResult &plain, const RunResult &recorded) {
  if (plain.out != recorded.out)
    return first_line_difference("standard output", plain.out, recorded.out);
  if (plain.err != recorded.err)
    return first_line_difference("standard error", plain.err, recorded.err);
  if (ending_of(plain) != ending_of(recorded))
    return ending_of(plain) + " then " + ending_of(recorded);
  // The scenario's file is each run's own, and named in these keys.
  AccountingReport a = plain.report;
  AccountingReport b = recorded.report;
  for (const char *key : {"scenario", "scenario.cut", "scenario.error"}) {
    a.erase(key);
    b.erase(key);
  }
  for (const auto &entry : a) {
    if (value_of(b, entry.first) != entry.second)
      return "report " + entry.first + ": " + entry.second + " then " + value_of(b, entry.first);
  }
  // Every key left in a was found in b with the same value, so unequal sizes mean that b has keys
  // of its own.
  if (a.size() != b.size())
    return "the report with the recorder has other keys";
  return "";
}

// Whether the run preloads a library of its own.
bool preloads(const RunOptions &options) {
  for (const std::string &entry : options.process.environment) {
    if (entry.compare(0, 11, "LD_PRELOAD=") == 0)
      return true;
  }
  return false;
}

}  // namespace

std::string replay_difference(const RunResult &recorded, const RunResult &replayed) {
  if (recorded.out != replayed.out)
    return first_line_difference("standard output", recorded.out, replayed.out);
  if (recorded.err != replayed.err)
    return first_line_difference("standard error", recorded.err, replayed.err);
  if (ending_of(recorded) != ending_of(replayed))
    return ending_of(recorded) + " then " + ending_of(replayed);
  return counts_difference(recorded, replayed);
}

RunResult run_round_trip(const RunOptions &options, const std::string &recorder, std::string *recording_text) {
  // When false, the recorded run is the only one made: no plain run before it and no replay after
  // it.
  const bool compared = !preloads(options);
  RunResult plain;
  const bool alike = compared && runs_alike(options);
  if (alike)
    plain = run_quorlin_once(options);

  ScratchFolder folder;
  const std::string recording = folder.path() + "/recording";
  RunOptions recorded_options = options;
  std::vector<std::string> &env = recorded_options.process.environment;
  std::string preload;
  // Every LD_PRELOAD and ASAN_OPTIONS entry leaves the copied environment before the recorder's
  // entries are appended. The value of the last LD_PRELOAD is passed on to recorder_environment.
  // erase returns the entry that follows, so the loop steps forward itself only when it keeps one.
  for (auto entry = env.begin(); entry != env.end();) {
    const bool preload_entry = entry->compare(0, 11, "LD_PRELOAD=") == 0;
    if (preload_entry)
      preload = entry->substr(11);
    entry = preload_entry || entry->compare(0, 13, "ASAN_OPTIONS=") == 0 ? env.erase(entry) : entry + 1;
  }
  const std::vector<std::string> recording_env = recorder_environment(recorder, recording, preload);
  env.insert(env.end(), recording_env.begin(), recording_env.end());
  const RunResult recorded = run_quorlin_once(recorded_options);
  const std::string text = read_text(recording);
  // Handed over before any comparison, so the caller has the text even when this function throws
  // or the run timed out.
  if (recording_text != nullptr)
    *recording_text = text;
  if (recorded.timed_out || !compared)
    return recorded;
  if (alike && !plain.timed_out) {
    const std::string difference = plain_difference(plain, recorded);
    if (!difference.empty())
      throw std::runtime_error("the recorder changed the run: " + difference);
  }

  // Copied from the caller's options, not from recorded_options, so the replay runs without the
  // recorder's environment.
  RunOptions replay_options = options;
  replay_options.scenario = text;
  replay_options.interrupt_after_lines = -1;
  replay_options.interrupt_when_waiting = false;
  replay_options.interrupt_after = std::chrono::microseconds(-1);
  const RunResult replayed = run_quorlin_once(replay_options);
  // The recorded run did not time out if this point is reached, so a replay that does is caught as
  // a different ending at the latest.
  const std::string difference = replay_difference(recorded, replayed);
  // The message carries the whole recording because its folder is removed as the exception leaves.
  if (!difference.empty())
    throw std::runtime_error("the replay differs from the recorded run: " + difference + "\nrecording:\n" + text);
  return recorded;
}
