// What the searches offer at the tape's end and how they tell states apart.
#include "search_keys.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <set>

#include "violation.h"

using namespace tape;

namespace {

void append_bytes(std::string &key, const void *data, std::size_t size) {
  key.append(static_cast<const char *>(data), size);
}

// A wait decision that also sets errno to EAGAIN until the next wait.
constexpr std::uint8_t sets_eagain = 1u << errno_effect_shift;

// A fetch offers, by value: a timestamp equal to the highest so far, just
// above and just below it, and the boundaries 0, 2^63 and 2^64-1, each value
// once; then code 13, another code, and no buffer without an error.
Answers fetch_answers_by_value(const TapeLibrary &library) {
  const guint64 highest = library.highest();
  const std::pair<std::uint8_t, guint64> stamps[] = {{0x40, highest}, {0x41, highest + 1}, {0x61, highest - 1},
                                                     {0x00, 0},       {0x23, top / 2 + 1},  {0x25, top}};
  Answers answers;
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

// The highest, the boundaries and the timestamps held, ascending, each once.
std::vector<guint64> order_points(const TapeLibrary &library) {
  std::vector<guint64> points(std::begin(rank_boundaries), std::end(rank_boundaries));
  points.push_back(library.highest());
  for (const TapeLibrary::Stream &stream : library.streams()) {
    if (stream.held != nullptr)
      points.push_back(stream.held->timestamp);
  }
  std::sort(points.begin(), points.end());
  points.erase(std::unique(points.begin(), points.end()), points.end());
  return points;
}

Answers fetch_answers_by_rank(const TapeLibrary &library) {
  // One timestamp per place in the order: each point itself, and the middle
  // of each gap between neighbours that has room, which leaves room on both
  // sides where it can. Then code 13 in the library's domain and another,
  // code 1, the codes a careless test takes for 13 (-13, and 269, whose low
  // byte is 13), and no buffer without an error.
  const std::vector<guint64> points = order_points(library);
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
  Answers answers;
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

// The errors handed out and not freed, where there are any: a cycle that
// leaks one differs from one that does not.
void append_live_errors(std::string &key, const TapeLibrary &library) {
  if (!library.live_errors().empty())
    key += "L" + std::to_string(library.live_errors().size());
}

// By rank, the key of the by-value key below with the timestamps held and the
// highest replaced by their places among the order points, and without the
// cycle's number and the timestamps fetched and given back. Why that covers
// every behaviour, and for which cycles: docs/guarantees.md, "Why it is
// sound", and cycle_state_check.sh for the premises it checks.
std::string state_by_rank(const TapeLibrary &library, const pollfd *fds, unsigned long count) {
  const std::vector<guint64> points = order_points(library);
  // Even places are the points, odd ones the gaps below them.
  const auto place = [&points](guint64 value) {
    const auto at = std::lower_bound(points.begin(), points.end(), value);
    const bool on_point = at != points.end() && *at == value;
    return static_cast<char>('a' + 2 * (at - points.begin()) + (on_point ? 0 : 1));
  };
  std::string key;
  for (unsigned long i = 0; i < count; ++i) {
    const auto &stream = *reinterpret_cast<const TapeLibrary::Stream *>(library.list()[i]);
    append_bytes(key, &fds[i].fd, sizeof fds[i].fd);
    append_bytes(key, &fds[i].events, sizeof fds[i].events);
    key += stream.held != nullptr ? place(stream.held->timestamp) : '-';
    key += stream.dead != nullptr ? stream.dead[0] : '-';
  }
  GError *const *slot = library.error_slot();
  key += slot != nullptr && *slot != nullptr ? 'e' : '-';
  key += place(library.highest());
  for (const guint64 boundary : rank_boundaries)
    key += place(boundary);
  append_live_errors(key, library);
  return key;
}

// By value: per entry of the wait list its descriptor, events, the frame it
// holds and whether it was found dead; the error slot; the cycle's number in
// the run; the highest and every timestamp fetched in the cycle. Left out:
// the library's count of failure messages and the buffers' addresses, on
// which no check and no answer depends. Why equal keys have equal futures:
// docs/guarantees.md, "Merging equal wait states".
std::string state_by_value(const TapeLibrary &library, const pollfd *fds, unsigned long count) {
  std::string key;
  for (unsigned long i = 0; i < count; ++i) {
    const auto &stream = *reinterpret_cast<const TapeLibrary::Stream *>(library.list()[i]);
    append_bytes(key, &fds[i].fd, sizeof fds[i].fd);
    append_bytes(key, &fds[i].events, sizeof fds[i].events);
    const guint64 held = stream.held != nullptr ? stream.held->timestamp : 0;
    key += stream.held != nullptr ? 'h' : '-';
    append_bytes(key, &held, sizeof held);
    key += stream.dead != nullptr ? stream.dead[0] : '-';
  }
  GError *const *slot = library.error_slot();
  key += slot != nullptr && *slot != nullptr ? 'e' : '-';
  const unsigned cycles = library.cycles();
  const guint64 highest = library.highest();
  append_bytes(key, &cycles, sizeof cycles);
  append_bytes(key, &highest, sizeof highest);
  append_bytes(key, library.fetched().data(), library.fetched().size() * sizeof(guint64));
  append_live_errors(key, library);
  return key;
}

}  // namespace

Answers get_fd_answers(SearchMode mode) {
  if (mode.errno_answers)
    return {{0}, {1}, {fd_fails}, {fd_fails_silently}};
  return {{0}, {fd_fails}, {fd_fails_silently}};
}

const Answers &wait_answers(const pollfd *fds, unsigned long count, SearchMode mode) {
  // The answers depend only on which entries poll looks at and which of those
  // wait for input: two bits per entry, computed once per pattern (and per
  // mode: by rank, each entry's conditions are its own).
  unsigned pattern = static_cast<unsigned>(count) | (mode.keying == Keying::ranks ? 8u : 0u) |
                     (mode.errno_answers ? 4u : 0u);
  for (unsigned long i = 0; i < count; ++i)
    pattern |= ((fds[i].fd >= 0 ? 1u : 0u) | ((fds[i].events & POLLIN) != 0 ? 2u : 0u)) << (4 + 2 * i);
  static std::map<unsigned, Answers> known;
  const auto found = known.find(pattern);
  if (found != known.end())
    return found->second;

  // Every decision the tape can express, kept only when its answer differs
  // from those of the decisions before it (a time-out first, so that "ready,
  // none" counts as the time-out it looks like to the cycle).
  Answers candidates = {{3}, {4}, {5}, {6}};
  // Every errno a failed poll can give.
  if (mode.errno_answers) {
    candidates.push_back({0x0e});
    candidates.push_back({0x16});
  }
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
  if (mode.keying == Keying::ranks) {
    for (unsigned ready = 0; ready <= all; ++ready) {
      for (unsigned dead = 1; dead <= all; ++dead) {
        for (unsigned conditions = 0; conditions < (1u << (2 * count)); ++conditions)
          candidates.push_back({0x22, static_cast<std::uint8_t>(ready), static_cast<std::uint8_t>(dead),
                                static_cast<std::uint8_t>(conditions)});
      }
    }
  }
  Answers answers;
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
  // Each answer again, setting errno to EAGAIN from there to the next wait.
  if (mode.errno_answers) {
    const std::size_t plain = answers.size();
    for (std::size_t i = 0; i < plain; ++i) {
      std::vector<std::uint8_t> setting = answers[i];
      setting[0] = static_cast<std::uint8_t>(setting[0] | sets_eagain);
      answers.push_back(std::move(setting));
    }
  }
  return known.emplace(pattern, std::move(answers)).first->second;
}

Answers repeated_wait_answers(const pollfd *fds, unsigned long count) {
  // Input on every entry that waits for it, and code 13 at each of its fetches.
  std::vector<std::uint8_t> nothing_ready = {7};
  for (unsigned long i = 0; i < count; ++i) {
    if (fds[i].fd >= 0 && (fds[i].events & POLLIN) != 0)
      nothing_ready.push_back(0xA0);
  }
  std::vector<std::uint8_t> in_turn = {3, 4};
  in_turn.insert(in_turn.end(), nothing_ready.begin(), nothing_ready.end());
  Answers answers;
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

Answers fetch_answers(const TapeLibrary &library, SearchMode mode) {
  return mode.keying == Keying::values ? fetch_answers_by_value(library) : fetch_answers_by_rank(library);
}

Answers give_back_answers() { return {{0}, {give_back_fails}}; }

std::string state_at_wait(const TapeLibrary &library, const pollfd *fds, unsigned long count, SearchMode mode) {
  return mode.keying == Keying::values ? state_by_value(library, fds, count) : state_by_rank(library, fds, count);
}
