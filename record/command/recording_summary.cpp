// The summary of a recording, a screenful: per stream its frames and their
// steps, across streams the timestamps they share or how far apart they sit.
#include "recording_summary.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

// The value that comes most often (the smallest of equals), and how often.
template <typename Value>
std::pair<Value, std::size_t> most_common(const std::vector<Value> &values) {
  // A std::map iterates its keys in ascending order, so the loop below meets the smallest of
  // equally common values first.
  std::map<Value, std::size_t> counts;
  for (const Value &value : values)
    ++counts[value];
  std::pair<Value, std::size_t> best{Value{}, 0};
  for (const auto &[value, count] : counts) {
    // Strictly greater, so a tie keeps the smaller value already held: 5, 3, 5, 3 gives 3 with a
    // count of 2. Empty input gives Value{} with a count of 0.
    if (count > best.second)
      best = {value, count};
  }
  return best;
}

// std::to_string brings its own minus, so only the plus is added here: 5 becomes "+5", -5 stays
// "-5" and 0 gets no sign.
std::string signed_text(std::int64_t value) { return (value > 0 ? "+" : "") + std::to_string(value); }

// Steps are taken between neighbours in fetch order, without sorting, so that a timestamp out of
// order shows up in the count at the end.
void print_steps(const RecordedStream &stream, std::ostream &out) {
  const std::vector<std::uint64_t> &stamps = stream.timestamps;
  std::vector<std::uint64_t> steps;
  std::size_t backwards = 0;
  for (std::size_t i = 1; i < stamps.size(); ++i) {
    // The values are unsigned: subtracting only when the later one is larger keeps the step from
    // wrapping. A repeated timestamp counts as backwards, so every step kept is at least 1.
    if (stamps[i] > stamps[i - 1])
      steps.push_back(stamps[i] - stamps[i - 1]);
    else
      ++backwards;
  }
  // With fewer than two timestamps, or none that rises, there is no step, and min_element below
  // would have nothing to point at.
  if (steps.empty()) {
    out << "  steps: none\n";
  } else {
    const auto [common, times] = most_common(steps);
    out << "  steps: most common " << common << " (" << times << " of " << steps.size() << "), smallest "
        << *std::min_element(steps.begin(), steps.end()) << ", largest "
        << *std::max_element(steps.begin(), steps.end()) << "\n";
    // A gap: a step of more than one and a half common steps, frames missing.
    std::size_t gaps = 0;
    std::uint64_t missing = 0;
    for (std::uint64_t step : steps) {
      // With a common step of 100 the limit is 150: a step of 150 is no gap, 151 is one.
      if (step > common + common / 2) {
        ++gaps;
        // Rounds the step to whole common steps and takes off the one that is always there: with
        // 100 as common, 300 gives 350 / 100 - 1 = 2 missing, and 151 gives 1. The division is
        // sound because `common` is never 0.
        missing += (step + common / 2) / common - 1;
      }
    }
    if (gaps == 0)
      out << "  gaps: none\n";
    else
      out << "  gaps: " << gaps << ", some " << missing << " frames missing\n";
  }
  if (backwards > 0)
    out << "  timestamps not after the one before: " << backwards << "\n";
}

void print_stream(std::uint64_t index, const RecordedStream &stream, std::ostream &out) {
  out << "stream " << index << ": " << stream.settings << "\n";
  out << "  frames fetched: " << stream.timestamps.size();
  // These are the first and last fetched, not the smallest and largest. An empty vector has
  // neither to read.
  if (!stream.timestamps.empty())
    out << ", first " << stream.timestamps.front() << ", last " << stream.timestamps.back();
  out << "\n";
  print_steps(stream, out);
  out << "  code 13 answers: " << stream.no_buffer_answers << "\n";
  out << "  failures: " << (stream.failures.empty() ? "none" : "") << "\n";
  for (const std::string &failure : stream.failures)
    out << "    " << failure << "\n";
  // Whatever is neither "hangup" nor "error" falls to the last text, the empty ending included.
  out << "  end: "
      << (stream.ending == "hangup"  ? "hung up after its last frame"
          : stream.ending == "error" ? "its descriptor reported an error after its last frame"
                                     : "none seen (idle, or the run stopped first)")
      << "\n";
}

// For every timestamp of `later`, the distance to the nearest of `earlier`.
std::vector<std::int64_t> nearest_distances(const std::set<std::uint64_t> &earlier,
                                            const std::vector<std::uint64_t> &later) {
  std::vector<std::int64_t> distances;
  for (std::uint64_t stamp : later) {
    // The first timestamp not below `stamp`. The nearest one is either this or the one just before
    // it, so only these two are compared.
    auto above = earlier.lower_bound(stamp);
    std::int64_t best = 0;
    bool found = false;
    if (above != earlier.end()) {
      // Negative means that `stamp` lies before its neighbour. The unsigned subtraction runs from
      // the larger value and is negated only after the cast.
      best = static_cast<std::int64_t>(*above - stamp) * -1;
      found = true;
    }
    if (above != earlier.begin()) {
      const std::int64_t below = static_cast<std::int64_t>(stamp - *std::prev(above));
      // With 100 and 200 in `earlier`, 130 first gets -70, then +30 replaces it. At 150 both are
      // 50 away and -50 stays, since only a smaller distance wins.
      if (!found || below < -best)
        best = below;
      found = true;
    }
    // Nothing is found only when `earlier` is empty, and then the result is empty too.
    if (found)
      distances.push_back(best);
  }
  return distances;
}

void print_across(const Recording &recording, std::ostream &out) {
  const std::size_t count = recording.streams.size();
  if (count < 2)
    return;
  std::map<std::uint64_t, std::set<std::uint64_t>> stamps;
  // The sets sort the timestamps and drop repeats. A stream without frames still gets an empty
  // set, which brings the count shared by all streams to 0.
  for (const auto &[index, stream] : recording.streams)
    stamps[index].insert(stream.timestamps.begin(), stream.timestamps.end());
  std::vector<std::uint64_t> shared;
  // A timestamp that all streams share must be in the first one's set, so walking that set is
  // enough. It also leaves `shared` in ascending order.
  for (std::uint64_t stamp : stamps.begin()->second) {
    bool everywhere = true;
    for (const auto &[index, set] : stamps)
      everywhere = everywhere && set.count(stamp) != 0;
    if (everywhere)
      shared.push_back(stamp);
  }
  out << "across streams: " << shared.size() << " timestamps all " << count << " streams share";
  if (!shared.empty())
    out << ", first " << shared.front() << ", last " << shared.back();
  out << "\n";
  // Starting `b` after `a` takes each pair once, with the lower index as the reference.
  for (auto a = stamps.begin(); a != stamps.end(); ++a) {
    for (auto b = std::next(a); b != stamps.end(); ++b) {
      if (a->second.empty() || b->second.empty())
        continue;
      const bool share = std::any_of(b->second.begin(), b->second.end(),
                                     [&](std::uint64_t stamp) { return a->second.count(stamp) != 0; });
      if (share)
        continue;
      // Taken from the set, so the counts printed below are of distinct timestamps, not of
      // fetches.
      const std::vector<std::uint64_t> later(b->second.begin(), b->second.end());
      std::vector<std::int64_t> distances = nearest_distances(a->second, later);
      // Stream 0 at 100 and 200 with stream 1 at 103 and 203 gives +3 most often (2 of 2), from +3
      // to +3. Both sets hold something here, so `distances` is not empty.
      const auto [common, times] = most_common(distances);
      out << "  streams " << a->first << " and " << b->first << " share none: stream " << b->first
          << "'s timestamps sit from the nearest of stream " << a->first << "'s " << signed_text(common)
          << " most often (" << times << " of " << distances.size() << "), from "
          << signed_text(*std::min_element(distances.begin(), distances.end())) << " to "
          << signed_text(*std::max_element(distances.begin(), distances.end())) << "\n";
    }
  }
}

}  // namespace

void print_summary(const Recording &recording, std::ostream &out) {
  out << "recorded: " << (recording.header.empty() ? "(no header)" : recording.header) << "\n";
  out << "ended: ";
  // An `end` statement takes precedence over a noted signal; the cut-off last line is reported on
  // top of any of the three.
  if (recording.ended)
    out << "the process exited";
  else if (!recording.death.empty())
    out << recording.death;
  else
    out << "no end recorded (killed, crashed, or still running)";
  if (recording.cut_short)
    out << "; the last line is cut short";
  out << "\n";
  out << "resolutions: " << (recording.resolutions.empty() ? "none recorded" : recording.resolutions) << "\n";
  out << "library:";
  for (const std::string &choice : recording.library)
    out << " " << choice << ";";
  out << "\n";
  for (const std::string &failure : recording.failures)
    out << "failure: " << failure << "\n";
  // rfind from position 0 can match only at the start, so this is a prefix test.
  for (const std::string &sigint : recording.sigints)
    out << "SIGINT: " << (sigint.rfind("wait after", 0) == 0 ? "in the " : "between calls, in ") << sigint << "\n";
  for (const auto &[index, stream] : recording.streams)
    print_stream(index, stream, out);
  print_across(recording, out);
}
