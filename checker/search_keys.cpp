// What the searches offer at the tape's end and how they tell states apart:
// the answers of each call, and the key of a wait state, by value and by rank.
// Why the keys are sound: docs/guarantees.md, "Why it is sound".
#include "scripted_platform.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <set>

#include "platform_internals.h"

using namespace scripted;

namespace {

void append_bytes(std::string &key, const void *data, std::size_t size) {
  key.append(static_cast<const char *>(data), size);
}

}  // namespace

std::uint8_t stream_order_byte(unsigned count, unsigned order) { return static_cast<std::uint8_t>(5 * order + count); }

void ScriptedPlatform::reach_frontier(Decision kind, std::vector<std::vector<std::uint8_t>> answers) {
  frontier_.reached = true;
  frontier_.kind = kind;
  frontier_.own = std::move(answers);
}

const std::vector<std::vector<std::uint8_t>> &ScriptedPlatform::wait_answers(const pollfd *fds,
                                                                             unsigned long count) const {
  // The answers depend only on which entries poll looks at and which of those
  // wait for input: two bits per entry, computed once per pattern (and per
  // keying: by rank, each entry's conditions are its own).
  unsigned pattern = static_cast<unsigned>(count) | (keying_ == Keying::ranks ? 8u : 0u);
  for (unsigned long i = 0; i < count; ++i)
    pattern |= ((fds[i].fd >= 0 ? 1u : 0u) | ((fds[i].events & POLLIN) != 0 ? 2u : 0u)) << (4 + 2 * i);
  static std::map<unsigned, std::vector<std::vector<std::uint8_t>>> known;
  const auto found = known.find(pattern);
  if (found != known.end())
    return found->second;

  // Every decision the tape can express, kept only when its answer differs
  // from those of the decisions before it (a time-out first, so that "ready,
  // none" counts as the time-out it looks like to the cycle).
  std::vector<std::vector<std::uint8_t>> candidates = {{3}, {4}, {5}, {6}};
  const unsigned all = (1u << count) - 1;
  for (unsigned ready = 1; ready <= all; ++ready)
    candidates.push_back({0, static_cast<std::uint8_t>(ready)});
  for (unsigned condition = 0; condition < 4; ++condition) {
    for (unsigned ready = 0; ready <= all; ++ready) {
      for (unsigned dead = 1; dead <= all; ++dead)
        candidates.push_back({static_cast<std::uint8_t>(2u | condition << 3), static_cast<std::uint8_t>(ready),
                              static_cast<std::uint8_t>(dead)});
    }
  }
  // A real poll reports each descriptor's own conditions: one wait can find
  // one stream hung up and another in error.
  if (keying_ == Keying::ranks) {
    for (unsigned ready = 0; ready <= all; ++ready) {
      for (unsigned dead = 1; dead <= all; ++dead) {
        for (unsigned conditions = 0; conditions < (1u << (2 * count)); ++conditions)
          candidates.push_back({0x22, static_cast<std::uint8_t>(ready), static_cast<std::uint8_t>(dead),
                                static_cast<std::uint8_t>(conditions)});
      }
    }
  }
  std::vector<std::vector<std::uint8_t>> answers;
  std::set<std::uint64_t> seen;
  std::vector<short> revents(count);
  for (const std::vector<std::uint8_t> &candidate : candidates) {
    const WaitAnswer answer =
        answer_wait(candidate[0], candidate.size() > 1 ? candidate[1] : 0, candidate.size() > 2 ? candidate[2] : 0,
                    candidate.size() > 3 ? candidate[3] : 0, fds, count, revents.data());
    // What the cycle sees: the errno of a failure, or every entry's revents
    // (six bits each), which imply the count.
    std::uint64_t key = answer.result < 0 ? static_cast<std::uint64_t>(answer.error + 1) << 32 : 0;
    for (unsigned long i = 0; i < count; ++i)
      key |= static_cast<std::uint64_t>(revents[i] & 0xff) << (8 * i);
    if (seen.insert(key).second)
      answers.push_back(candidate);
  }
  return known.emplace(pattern, std::move(answers)).first->second;
}

std::vector<std::vector<std::uint8_t>> ScriptedPlatform::repeated_wait_answers(const pollfd *fds,
                                                                               unsigned long count) const {
  // Input on every entry that waits for it, and code 13 at each of its fetches.
  std::vector<std::uint8_t> nothing_ready = {7};
  for (unsigned long i = 0; i < count; ++i) {
    if (fds[i].fd >= 0 && (fds[i].events & POLLIN) != 0)
      nothing_ready.push_back(0xA0);
  }
  std::vector<std::uint8_t> in_turn = {3, 4};
  in_turn.insert(in_turn.end(), nothing_ready.begin(), nothing_ready.end());
  std::vector<std::vector<std::uint8_t>> answers;
  for (const std::vector<std::uint8_t> &once :
       {std::vector<std::uint8_t>{3}, std::vector<std::uint8_t>{4}, nothing_ready, in_turn}) {
    std::vector<std::uint8_t> answer;
    answer.reserve(once.size() * repeated_answers);
    for (unsigned n = 0; n < repeated_answers; ++n)
      answer.insert(answer.end(), once.begin(), once.end());
    answers.push_back(std::move(answer));
  }
  return answers;
}

std::vector<std::vector<std::uint8_t>> ScriptedPlatform::fetch_answers() const {
  // A timestamp equal to the highest so far, just above and just below it, and
  // the boundaries 0, 2^63 and 2^64-1, each value once; then code 13, another
  // code, and no buffer without an error.
  const std::pair<std::uint8_t, guint64> stamps[] = {{0x40, highest_}, {0x41, highest_ + 1}, {0x61, highest_ - 1},
                                                     {0x00, 0},        {0x23, top / 2 + 1},  {0x25, top}};
  std::vector<std::vector<std::uint8_t>> answers;
  std::vector<guint64> values;
  for (const auto &[byte, value] : stamps) {
    if (std::find(values.begin(), values.end(), value) != values.end())
      continue;
    values.push_back(value);
    answers.push_back({byte});
  }
  answers.push_back({0xA0});
  answers.push_back({0xC0});
  answers.push_back({0xE0});
  return answers;
}

std::vector<guint64> ScriptedPlatform::order_points() const {
  std::vector<guint64> points(std::begin(rank_boundaries), std::end(rank_boundaries));
  points.push_back(highest_);
  for (const Stream &stream : streams_) {
    if (stream.held != nullptr)
      points.push_back(stream.held->timestamp);
  }
  std::sort(points.begin(), points.end());
  points.erase(std::unique(points.begin(), points.end()), points.end());
  return points;
}

std::vector<std::vector<std::uint8_t>> ScriptedPlatform::fetch_answers_by_rank() const {
  // One timestamp per place in the order: each point itself, and the middle
  // of each gap between neighbours that has room, which leaves room on both
  // sides where it can. Then code 13 in the library's domain and another,
  // code 1, the codes a careless test takes for 13 (-13, and 269, whose low
  // byte is 13), and no buffer without an error.
  const std::vector<guint64> points = order_points();
  const auto is_boundary = [](guint64 value) {
    return std::find(std::begin(rank_boundaries), std::end(rank_boundaries), value) != std::end(rank_boundaries);
  };
  std::vector<guint64> stamps;
  for (std::size_t i = 0; i < points.size(); ++i) {
    stamps.push_back(points[i]);
    if (i + 1 == points.size())
      continue;
    const guint64 gap = points[i + 1] - points[i];
    if (gap >= 2)
      stamps.push_back(points[i] + gap / 2);
    // A key holds no widths: it stands for states whose gaps all have room,
    // except where two boundaries meet. Halving gaps of 2^62 and more, this
    // holds for some sixty answers in one call; should it not, the search
    // would stand for less than it says.
    else if (!is_boundary(points[i]) || !is_boundary(points[i + 1]))
      violation("the search's timestamps ran out of room between " + std::to_string(points[i]) + " and " +
                std::to_string(points[i + 1]));
  }
  std::vector<std::vector<std::uint8_t>> answers;
  for (const guint64 stamp : stamps) {
    std::vector<std::uint8_t> answer = {stamp_follows};
    for (int shift = 0; shift < 64; shift += 8)
      answer.push_back(static_cast<std::uint8_t>(stamp >> shift));
    answers.push_back(std::move(answer));
  }
  for (const std::uint8_t failure : {std::uint8_t{0xA0}, std::uint8_t{0xA1}, std::uint8_t{0xC0}, std::uint8_t{0xC4},
                                     std::uint8_t{0xC5}, std::uint8_t{0xE0}})
    answers.push_back({failure});
  return answers;
}

// By rank, the key of state_at_wait below with the timestamps held and the
// highest replaced by their places among the order points, and without the
// cycle's number and the timestamps fetched and given back. Why that covers
// every behaviour, and for which cycles: docs/guarantees.md, "Why it is
// sound", and cycle_state_check.sh for the premises it checks.
std::string ScriptedPlatform::state_at_wait_by_rank(const pollfd *fds, unsigned long count) const {
  const std::vector<guint64> points = order_points();
  // Even places are the points, odd ones the gaps below them.
  const auto place = [&points](guint64 value) {
    const auto at = std::lower_bound(points.begin(), points.end(), value);
    const bool on_point = at != points.end() && *at == value;
    return static_cast<char>('a' + 2 * (at - points.begin()) + (on_point ? 0 : 1));
  };
  std::string key;
  for (unsigned long i = 0; i < count; ++i) {
    const Stream &stream = *reinterpret_cast<const Stream *>(list_[i]);
    append_bytes(key, &fds[i].fd, sizeof fds[i].fd);
    append_bytes(key, &fds[i].events, sizeof fds[i].events);
    key += stream.held != nullptr ? place(stream.held->timestamp) : '-';
    key += stream.dead != nullptr ? stream.dead[0] : '-';
  }
  key += error_slot_ != nullptr && *error_slot_ != nullptr ? 'e' : '-';
  key += place(highest_);
  for (const guint64 boundary : rank_boundaries)
    key += place(boundary);
  return key;
}

// By value: per entry of the wait list its descriptor, events, the frame it
// holds and whether it was found dead; the error slot; the cycle's number in
// the run; the highest and every timestamp fetched in the cycle. Left out:
// the platform's count of failure messages and the buffers' addresses, on
// which no check and no answer depends. Why equal keys have equal futures:
// docs/guarantees.md, "Merging equal wait states".
std::string ScriptedPlatform::state_at_wait(const pollfd *fds, unsigned long count) const {
  std::string key;
  for (unsigned long i = 0; i < count; ++i) {
    const Stream &stream = *reinterpret_cast<const Stream *>(list_[i]);
    append_bytes(key, &fds[i].fd, sizeof fds[i].fd);
    append_bytes(key, &fds[i].events, sizeof fds[i].events);
    const guint64 held = stream.held != nullptr ? stream.held->timestamp : 0;
    key += stream.held != nullptr ? 'h' : '-';
    append_bytes(key, &held, sizeof held);
    key += stream.dead != nullptr ? stream.dead[0] : '-';
  }
  key += error_slot_ != nullptr && *error_slot_ != nullptr ? 'e' : '-';
  append_bytes(key, &cycles_, sizeof cycles_);
  append_bytes(key, &highest_, sizeof highest_);
  append_bytes(key, fetched_.data(), fetched_.size() * sizeof(guint64));
  return key;
}
