// An in-process video stream library and wait, scripted by a fuzz input, that
// checks at every call that the synchronisation cycle keeps the library's rules.
#include "scripted_platform.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <set>

#include <poll.h>
#include <time.h>

#include <zylstream.h>

namespace {

ScriptedPlatform *active = nullptr;

constexpr int wait_timeout_ms = 1000;
constexpr gint no_buffer_ready = ZYL_ERROR_NO_BUFFER;
constexpr std::uint8_t fd_fails = 0xFE;
constexpr std::uint8_t fd_fails_silently = 0xFF;
constexpr std::uint8_t give_back_fails = 0xFF;

// Codes the cycle must not tolerate: 13 in other bit widths and signs included.
constexpr gint other_codes[] = {1, 5, 12, 14, -13, 269, 0, std::numeric_limits<gint>::max()};

constexpr guint64 top = std::numeric_limits<guint64>::max();
constexpr guint64 boundary_stamps[] = {0, 1, top / 2, top / 2 + 1, top - 1, top, 100, 200};

// The values a comparison of the cycle, or of a careless cycle, can single out
// without a timestamp to compare with: its start 0, the top bit's edge that a
// signed comparison turns on, and the largest value.
constexpr guint64 rank_boundaries[] = {0, top / 2, top / 2 + 1, top};
// A fetch's answer that carries its timestamp in the next eight bytes.
constexpr std::uint8_t stamp_follows = 0x80;

constexpr short dead_conditions[] = {POLLHUP, POLLERR, POLLNVAL, POLLHUP | POLLERR};

// The cycle's words for a descriptor that reported only these conditions.
const char *dead_problem(short conditions) {
  if ((conditions & POLLNVAL) != 0)
    return "is not open";
  if ((conditions & POLLERR) != 0)
    return "reported an error";
  return "hung up";
}

GQuark library_domain() { return g_quark_from_static_string("scripted-platform"); }
GQuark other_domain() { return g_quark_from_static_string("scripted-other"); }

void (*violation_report)(const std::string &) = nullptr;

[[noreturn]] void violation(const std::string &what) {
  std::fprintf(stderr, "scripted platform: %s\n", what.c_str());
  if (violation_report != nullptr)
    violation_report(what);
  std::fflush(stderr);
  std::abort();
}

// What poll answers for one wait decision, as the cycle sees it: the count of
// entries reported, or -1 and an errno, and each entry's revents. It depends on
// the decision and the wait list only, so a search can tell which decisions
// the cycle cannot tell apart.
struct WaitAnswer {
  int result;
  int error;
};

WaitAnswer answer_wait(std::uint8_t decision, unsigned ready_mask, unsigned dead_mask, const pollfd *fds,
                       unsigned long count, short *revents) {
  for (unsigned long i = 0; i < count; ++i)
    revents[i] = 0;
  switch (decision & 7u) {
  case 0:
  case 1:
    dead_mask = 0;
    break;
  case 2:
    break;
  case 3:
    return {0, 0};
  case 4:
    return {-1, EAGAIN};
  case 5:
    return {-1, EINTR};
  case 6:
    return {-1, (decision & 8u) != 0 ? ENOMEM : EINVAL};
  default:
    ready_mask = ~0u;
    dead_mask = 0;
    break;
  }
  const short dead = dead_conditions[(decision >> 3) & 3u];
  int reported = 0;
  for (unsigned long i = 0; i < count; ++i) {
    // poll reports nothing for a negative descriptor.
    if (fds[i].fd < 0)
      continue;
    const bool is_dead = ((dead_mask >> i) & 1u) != 0;
    // An invalid descriptor reports nothing else; input is reported only when asked for.
    const bool input =
        ((ready_mask >> i) & 1u) != 0 && (fds[i].events & POLLIN) != 0 && !(is_dead && (dead & POLLNVAL) != 0);
    revents[i] = static_cast<short>((input ? POLLIN : 0) | (is_dead ? dead : 0));
    if (revents[i] != 0)
      ++reported;
  }
  return {reported, 0};
}

void append_bytes(std::string &key, const void *data, std::size_t size) {
  key.append(static_cast<const char *>(data), size);
}

ScriptedPlatform &platform(const char *operation) {
  if (active == nullptr)
    violation(std::string(operation) + " called with no stream open");
  return *active;
}

}  // namespace

void on_violation(void (*report)(const std::string &what)) { violation_report = report; }

ScriptedPlatform::ScriptedPlatform(const std::uint8_t *data, std::size_t size)
    : tape_(size > 0 ? data + 1 : data, size > 0 ? size - 1 : 0) {
  const std::uint8_t header = size > 0 ? data[0] : 0;
  const std::size_t count = (header & 0x7fu) % 5;
  const bool descending = (header & 0x80) != 0;
  streams_.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = descending ? count - 1 - i : i;
    streams_[at].list_index = i;
    streams_[at].fd = 100 + static_cast<int>(i);
  }
  list_.resize(count);
  revents_.resize(count);
  for (Stream &stream : streams_)
    list_[stream.list_index] = reinterpret_cast<ZylStream *>(&stream);
  active = this;
}

ScriptedPlatform::~ScriptedPlatform() {
  active = nullptr;
  if (!in_cycle_)
    check_nothing_held("at the end of the input");
}

void ScriptedPlatform::begin_cycle() {
  in_cycle_ = true;
  ++cycles_;
  waits_ = 0;
  highest_ = 0;
  cause_ = Cause::none;
  doomed_ = nullptr;
  calls_since_wait_ = 0;
  fetched_.clear();
  error_slot_ = nullptr;
  for (Stream &stream : streams_) {
    stream.fd_known = false;
    stream.readable = false;
    stream.dead = nullptr;
  }
}

void ScriptedPlatform::end_cycle_returned(const FrameSet &frames) {
  check_not_failing("returning a set");
  if (doomed_ != nullptr)
    violation("returned a set although stream " + std::to_string(doomed_->list_index) + " lost its frame");
  in_cycle_ = false;
  if (frames.size() != list_.size())
    violation("the cycle returned " + std::to_string(frames.size()) + " frames for " + std::to_string(list_.size()) +
              " streams");
  if (!list_.empty() && waits_ == 0)
    violation("the cycle returned frames without waiting");
  for (const auto &[handle, frame] : frames) {
    Stream &stream = stream_of(handle, "the returned set");
    Buffer &buffer = buffer_at(frame, "the returned set");
    if (buffer.stream != &stream || stream.held != &buffer || buffer.state != BufferState::held)
      violation("the set returns for stream " + std::to_string(stream.list_index) +
                " a frame that stream does not hold");
    if (buffer.timestamp != highest_)
      violation("the set returns " + std::to_string(buffer.timestamp) + " for stream " +
                std::to_string(stream.list_index) + " where the highest fetched is " + std::to_string(highest_));
  }
  if (!frames.empty() && trace_ != nullptr)
    trace("set " + std::to_string(highest_));
  // The caller's give-back, which the cycle has no part in.
  for (Stream &stream : streams_) {
    stream.held->state = BufferState::returned;
    stream.held = nullptr;
  }
}

void ScriptedPlatform::end_cycle_failed_wait(int code, const char *text) {
  in_cycle_ = false;
  check_nothing_held("after a failed wait");
  if (cause_ != Cause::wait_failed)
    violation(std::string("the cycle reported a failed wait that did not fail: ") + text);
  if (wait_errno_ == EAGAIN)
    violation("the cycle gave up on EAGAIN");
  if (code != wait_errno_)
    violation("the cycle reported errno " + std::to_string(code) + " for a wait that failed with " +
              std::to_string(wait_errno_));
  const std::string expected = std::string(": ") + std::strerror(wait_errno_);
  if (expected != text)
    violation(std::string("the failed wait reads \"") + text + "\", not \"" + expected + "\"");
}

void ScriptedPlatform::end_cycle_library_failure(const char *text) {
  in_cycle_ = false;
  check_nothing_held("after a library failure");
  switch (cause_) {
  case Cause::fd_failed:
  case Cause::fetch_failed:
    if (!message_.empty() && message_ != text)
      violation(std::string("the cycle reported \"") + text + "\" for the failure \"" + message_ + "\"");
    if (*text == '\0')
      violation("the cycle reported a library failure with no text");
    return;
  default:
    // A dead descriptor fails the first stream that needs a frame from it.
    if (doomed_ != nullptr) {
      const std::string expected = "stream " + std::to_string(doomed_->list_index) + ": descriptor " + doomed_->dead;
      if (expected != text)
        violation(std::string("the cycle reported \"") + text + "\" for \"" + expected + "\"");
      return;
    }
    violation(std::string("the cycle reported \"") + text + "\" where nothing failed");
  }
}

int ScriptedPlatform::get_fd(ZylStream *handle, GError **error) {
  Stream &stream = stream_of(handle, "zyl_stream_get_fd");
  check_in_cycle("zyl_stream_get_fd");
  check_error_slot(error, "zyl_stream_get_fd");
  check_not_failing("zyl_stream_get_fd");
  if (waits_ != 0)
    violation("zyl_stream_get_fd called after the cycle began waiting");
  count_call("zyl_stream_get_fd");
  if (at_frontier()) {
    // Nothing carries from one call to the next but what the platform holds,
    // and each end of a call leaves every stream holding nothing: by rank,
    // every call begins in one state.
    const bool first_call = std::none_of(streams_.begin(), streams_.end(), [](const Stream &s) { return s.fd_known; });
    if (keying_ != Keying::values && first_call)
      frontier_.state = "start of a call";
    reach_frontier(Decision::get_fd, {{0}, {fd_fails}, {fd_fails_silently}});
  }
  const std::uint8_t decision = tape_.byte();
  if (decision == fd_fails || decision == fd_fails_silently) {
    fail_call(decision == fd_fails ? error : nullptr, ZYL_ERROR_FAILED, false, Cause::fd_failed);
    if (trace_ != nullptr)
      trace("get-fd " + std::to_string(stream.list_index) + " failed");
    return -1;
  }
  stream.fd_known = true;
  return stream.fd;
}

ZylBuffer *ScriptedPlatform::get_buffer(ZylStream *handle, GError **error) {
  Stream &stream = stream_of(handle, "zyl_stream_get_buffer");
  check_in_cycle("zyl_stream_get_buffer");
  check_error_slot(error, "zyl_stream_get_buffer");
  check_not_failing("zyl_stream_get_buffer");
  count_call("zyl_stream_get_buffer");
  if (!stream.readable)
    violation("fetched from stream " + std::to_string(stream.list_index) +
              " whose descriptor did not report POLLIN since its last fetch");
  stream.readable = false;
  if (stream.held != nullptr)
    violation("stream " + std::to_string(stream.list_index) + " would hold two buffers");
  // Built only for a trace: the fuzzer makes millions of fetches.
  const auto fetch = [&stream] { return "fetch " + std::to_string(stream.list_index); };
  if (at_frontier())
    reach_frontier(Decision::fetch, keying_ == Keying::values ? fetch_answers() : fetch_answers_by_rank());
  if (tape_.empty()) {
    fail_call(error, no_buffer_ready, false, Cause::fetch_none);
    if (trace_ != nullptr)
      trace(fetch() + " code 13");
    return nullptr;
  }
  const std::uint8_t decision = tape_.byte();
  const guint64 low = decision & 31u;
  guint64 timestamp = 0;
  switch (decision >> 5) {
  case 0:
    timestamp = low;
    break;
  case 1:
    timestamp = boundary_stamps[decision & 7u];
    break;
  case 2:
    timestamp = highest_ + low;
    break;
  case 3:
    timestamp = highest_ - low;
    break;
  case 4:
    timestamp = tape_.u64();
    break;
  case 5:
    fail_call(error, no_buffer_ready, (decision & 1u) != 0, Cause::fetch_none);
    if (trace_ != nullptr)
      trace(fetch() + " code 13");
    return nullptr;
  case 6:
    fail_call(error, other_codes[decision & 7u], (decision & 8u) != 0, Cause::fetch_failed);
    if (trace_ != nullptr)
      trace(fetch() + " code " + std::to_string(other_codes[decision & 7u]));
    return nullptr;
  default:
    fail_call(nullptr, 0, false, Cause::fetch_failed);
    if (trace_ != nullptr)
      trace(fetch() + " none");
    return nullptr;
  }
  buffers_.push_back(Buffer{&stream, 0, timestamp, BufferState::held});
  Buffer &buffer = buffers_.back();
  handles_[&buffer] = &buffer;
  handles_[&buffer.frame] = &buffer;
  stream.held = &buffer;
  if (timestamp > highest_)
    highest_ = timestamp;
  const auto place = std::lower_bound(fetched_.begin(), fetched_.end(), timestamp);
  if (place == fetched_.end() || *place != timestamp)
    fetched_.insert(place, timestamp);
  cause_ = Cause::none;
  if (trace_ != nullptr)
    trace(fetch() + " " + std::to_string(timestamp));
  return reinterpret_cast<ZylBuffer *>(&buffer);
}

ZylFrame *ScriptedPlatform::buffer_get_frame(ZylBuffer *handle) {
  Buffer &buffer = buffer_at(handle, "zyl_buffer_get_frame");
  count_call("zyl_buffer_get_frame");
  if (static_cast<void *>(handle) != &buffer)
    violation("zyl_buffer_get_frame given a frame handle");
  return reinterpret_cast<ZylFrame *>(&buffer.frame);
}

guint64 ScriptedPlatform::frame_get_timestamp(ZylFrame *handle) {
  const guint64 timestamp = buffer_at(handle, "zyl_frame_get_timestamp").timestamp;
  count_call("zyl_frame_get_timestamp");
  return timestamp;
}

gboolean ScriptedPlatform::buffer_unref(ZylStream *handle, ZylBuffer **slot, GError **error) {
  Stream &stream = stream_of(handle, "zyl_stream_buffer_unref");
  if (slot == nullptr || *slot == nullptr)
    violation("zyl_stream_buffer_unref given no buffer");
  if (error != nullptr)
    check_error_slot(error, "zyl_stream_buffer_unref");
  Buffer &buffer = buffer_at(*slot, "zyl_stream_buffer_unref");
  count_call("zyl_stream_buffer_unref");
  if (buffer.stream != &stream)
    violation("a buffer of stream " + std::to_string(buffer.stream->list_index) + " given back to stream " +
              std::to_string(stream.list_index));
  // Only older frames go back while the cycle runs; a failure gives back all.
  if (in_cycle_ && !failing() && doomed_ == nullptr && buffer.timestamp >= highest_)
    violation("stream " + std::to_string(stream.list_index) + " gave back its frame at " +
              std::to_string(buffer.timestamp) + ", the highest timestamp fetched");
  buffer.state = BufferState::given_back;
  stream.held = nullptr;
  // A dead stream's frame that goes back leaves it needing one it cannot get.
  if (in_cycle_ && stream.dead != nullptr)
    doom(stream);
  *slot = nullptr;
  if (at_frontier())
    reach_frontier(Decision::give_back, {{0}, {give_back_fails}});
  const auto give_back = [&stream, &buffer] {
    return "give-back " + std::to_string(stream.list_index) + " " + std::to_string(buffer.timestamp);
  };
  if (tape_.byte() == give_back_fails) {
    if (error != nullptr)
      g_set_error(error, library_domain(), ZYL_ERROR_FAILED, "scripted give-back failure");
    if (trace_ != nullptr)
      trace(give_back() + " failed");
    return FALSE;
  }
  if (trace_ != nullptr)
    trace(give_back());
  return TRUE;
}

int ScriptedPlatform::wait(pollfd *fds, unsigned long count, int timeout_ms) {
  check_in_cycle("poll");
  check_not_failing("poll");
  if (doomed_ != nullptr)
    violation("waited although stream " + std::to_string(doomed_->list_index) +
              " needs a frame and its descriptor is dead");
  check_worth_waiting();
  ++waits_;
  calls_since_wait_ = 0;
  if (count != list_.size())
    violation("poll on " + std::to_string(count) + " entries for " + std::to_string(list_.size()) + " streams");
  if (timeout_ms != wait_timeout_ms)
    violation("poll with a time-out of " + std::to_string(timeout_ms) + " ms");
  for (std::size_t i = 0; i < count; ++i) {
    Stream &stream = stream_of(list_[i], "poll");
    if (stream.dead != nullptr) {
      // A dead descriptor would wake every wait at once: poll must skip it.
      if (fds[i].fd >= 0)
        violation("poll entry " + std::to_string(i) + " still waits on a descriptor that reported it is dead");
      stream.readable = false;
      fds[i].revents = 0;
      continue;
    }
    if (!stream.fd_known || fds[i].fd != stream.fd)
      violation("poll entry " + std::to_string(i) + " is not that stream's descriptor");
    const short wanted = stream.held == nullptr ? POLLIN : 0;
    if (fds[i].events != wanted)
      violation("poll entry " + std::to_string(i) + " waits for events " + std::to_string(fds[i].events) +
                " while the stream " + (stream.held == nullptr ? "needs a frame" : "holds one"));
    stream.readable = false;
    fds[i].revents = 0;
  }
  if (at_frontier()) {
    frontier_.state = keying_ == Keying::values ? state_at_wait(fds, count) : state_at_wait_by_rank(fds, count);
    reach_frontier(Decision::wait, wait_answers(fds, count));
  }
  if (tape_.empty()) {
    cause_ = Cause::wait_failed;
    wait_errno_ = script_ended_errno;
    errno = script_ended_errno;
    if (trace_ != nullptr)
      trace("wait " + std::to_string(waits_) + " failed " + std::to_string(wait_errno_));
    return -1;
  }
  const std::uint8_t decision = tape_.byte();
  unsigned ready_mask = 0;
  unsigned dead_mask = 0;
  if ((decision & 7u) <= 2)
    ready_mask = tape_.byte();
  if ((decision & 7u) == 2)
    dead_mask = tape_.byte();
  const WaitAnswer answer = answer_wait(decision, ready_mask, dead_mask, fds, count, revents_.data());
  for (std::size_t i = 0; i < count; ++i)
    fds[i].revents = revents_[i];
  if (answer.result < 0) {
    cause_ = Cause::wait_failed;
    wait_errno_ = answer.error;
    errno = answer.error;
    if (trace_ != nullptr)
      trace("wait " + std::to_string(waits_) + " failed " + std::to_string(answer.error));
    return -1;
  }
  cause_ = Cause::wait;
  if (trace_ != nullptr)
    trace("wait " + std::to_string(waits_) + (answer.result == 0 ? " timeout" : ""));
  for (std::size_t i = 0; i < count; ++i) {
    Stream &stream = stream_of(list_[i], "poll");
    const short reported = fds[i].revents;
    stream.readable = (reported & POLLIN) != 0;
    if (stream.readable && trace_ != nullptr)
      trace("ready " + std::to_string(i));
    if (reported != 0 && !stream.readable) {
      stream.dead = dead_problem(reported);
      if (trace_ != nullptr)
        trace("dead " + std::to_string(i) + " " + stream.dead);
      if (stream.held == nullptr)
        doom(stream);
    }
  }
  return answer.result;
}

void ScriptedPlatform::check_worth_waiting() const {
  bool needs_frame = false;
  for (const Stream &stream : streams_) {
    if (stream.readable)
      violation("waited without fetching from stream " + std::to_string(stream.list_index) +
                ", whose descriptor reported POLLIN at the last wait");
    needs_frame = needs_frame || stream.held == nullptr;
  }
  // A cycle that waits with a frame on every stream either sits on a complete
  // set or has not given back the older frames: it waits for nothing.
  if (!streams_.empty() && !needs_frame)
    violation("waited although every stream holds a frame");
}

void ScriptedPlatform::count_call(const char *operation) {
  if (!in_cycle_)
    return;
  // Between two waits the cycle needs, per stream, at most: its descriptor
  // (before the first wait), a fetch with its frame and timestamp, the
  // timestamp again in the prune pass, a give-back there and one on the way
  // out of a failure.
  if (++calls_since_wait_ > 6 * streams_.size())
    violation(std::string(operation) + " is library call " + std::to_string(calls_since_wait_) + " without a wait on " +
              std::to_string(streams_.size()) + " streams: the cycle spins");
}

void ScriptedPlatform::reach_frontier(Decision kind, std::vector<std::vector<std::uint8_t>> answers) {
  frontier_.reached = true;
  frontier_.kind = kind;
  frontier_.answers = std::move(answers);
}

std::vector<std::vector<std::uint8_t>> ScriptedPlatform::wait_answers(const pollfd *fds, unsigned long count) const {
  // The answers depend only on which entries poll looks at and which of those
  // wait for input: two bits per entry, computed once per pattern.
  unsigned pattern = static_cast<unsigned>(count);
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
  std::vector<std::vector<std::uint8_t>> answers;
  std::set<std::uint64_t> seen;
  std::vector<short> revents(count);
  for (const std::vector<std::uint8_t> &candidate : candidates) {
    const WaitAnswer answer = answer_wait(candidate[0], candidate.size() > 1 ? candidate[1] : 0,
                                          candidate.size() > 2 ? candidate[2] : 0, fds, count, revents.data());
    // What the cycle sees: the errno of a failure, or every entry's revents
    // (six bits each), which imply the count.
    std::uint64_t key = answer.result < 0 ? static_cast<std::uint64_t>(answer.error + 1) << 32 : 0;
    for (unsigned long i = 0; i < count; ++i)
      key |= static_cast<std::uint64_t>(revents[i] & 0xff) << (8 * i);
    if (seen.insert(key).second)
      answers.push_back(candidate);
  }
  known.emplace(pattern, answers);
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
    if (stream.held != nullptr && keying_ == Keying::ranks_among_all)
      points.push_back(stream.held->timestamp);
  }
  std::sort(points.begin(), points.end());
  points.erase(std::unique(points.begin(), points.end()), points.end());
  return points;
}

std::vector<std::vector<std::uint8_t>> ScriptedPlatform::fetch_answers_by_rank() const {
  // One timestamp per place in the order: each point itself, and the middle
  // of each gap between neighbours that has room, which leaves room on both
  // sides where it can. Then code 13, another code, and no buffer.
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
  answers.push_back({0xA0});
  answers.push_back({0xC0});
  answers.push_back({0xE0});
  return answers;
}

// By rank, the key of state_at_wait below with two changes. The timestamps
// held and the highest are replaced by their places among the order points
// (the boundaries included, so which side of the top bit's edge each lies on
// is kept). This is sound for a cycle that compares a timestamp only with the highest
// (and, by ranks_among_all, with the others too), which starts at 0, by
// unsigned order and equality: renaming the values in a way that keeps those
// comparisons renames its whole future. And the cycle's number and the
// timestamps fetched and given back are left out: the cycle keeps nothing
// from one call to the next, and across its loop only the frames it holds and
// the highest, their maximum. See docs/guarantees.md.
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

// Two answer histories that reach a wait with the same key have the same
// futures, for the platform and for a cycle whose state at a wait is its wait
// list (the poll arguments, descriptors and events), the frames it holds (one
// per stream, mirrored by the platform's held buffers) and what it computed
// from the timestamps fetched in the cycle (a function of their set, as the
// highest is), its error slot (the one it gave the library last, read
// through the address it gave), and what it keeps from one call to the next,
// which may depend on the stream list (the same for the whole run) and the
// number of cycles before, not on what happened in them: the key holds the
// cycle's number, so each cycle's first wait is explored in its own right.
// Left out: the platform's count of failure messages and the addresses of
// buffers, which no check and no answer depends on.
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

void ScriptedPlatform::trace(const std::string &line) const { std::fprintf(trace_, "%s\n", line.c_str()); }

ScriptedPlatform::Stream &ScriptedPlatform::stream_of(ZylStream *handle, const char *operation) {
  for (Stream &stream : streams_) {
    if (reinterpret_cast<ZylStream *>(&stream) == handle)
      return stream;
  }
  violation(std::string(operation) + " given a handle that is no open stream");
}

ScriptedPlatform::Buffer &ScriptedPlatform::buffer_at(const void *handle, const char *operation) {
  const auto found = handles_.find(handle);
  if (found == handles_.end())
    violation(std::string(operation) + " given a handle that is no buffer or frame");
  Buffer &buffer = *found->second;
  if (buffer.state != BufferState::held)
    violation(std::string(operation) + " given a buffer of stream " + std::to_string(buffer.stream->list_index) +
              " that was already " + (buffer.state == BufferState::given_back ? "given back" : "returned"));
  return buffer;
}

void ScriptedPlatform::check_error_slot(GError **error, const char *operation) {
  if (error == nullptr)
    violation(std::string(operation) + " given no error slot");
  error_slot_ = error;
  if (*error != nullptr)
    violation(std::string(operation) + " given an error slot still holding \"" + (*error)->message + "\"");
}

void ScriptedPlatform::check_in_cycle(const char *operation) const {
  if (!in_cycle_)
    violation(std::string(operation) + " called outside a cycle");
}

bool ScriptedPlatform::failing() const {
  return cause_ == Cause::fd_failed || cause_ == Cause::fetch_failed ||
         (cause_ == Cause::wait_failed && wait_errno_ != EAGAIN);
}

void ScriptedPlatform::check_not_failing(const char *operation) const {
  if (failing())
    violation(std::string(operation) + " after a failure that the cycle must report");
}

void ScriptedPlatform::check_nothing_held(const char *when) const {
  for (const Stream &stream : streams_) {
    if (stream.held != nullptr)
      violation("stream " + std::to_string(stream.list_index) + " still holds a buffer " + when);
  }
}

void ScriptedPlatform::doom(const Stream &stream) {
  if (doomed_ == nullptr && !failing())
    doomed_ = &stream;
}

void ScriptedPlatform::fail_call(GError **error, int code, bool in_other_domain, Cause cause) {
  cause_ = cause;
  message_.clear();
  if (error != nullptr) {
    message_ = "scripted failure " + std::to_string(++failures_) + " (code " + std::to_string(code) + ")";
    g_set_error_literal(error, in_other_domain ? other_domain() : library_domain(), code, message_.c_str());
  }
}

// The library's operations, as the cycle calls them.
extern "C" {

gint zyl_stream_get_fd(ZylStream *stream, GError **error) {
  return platform("zyl_stream_get_fd").get_fd(stream, error);
}

ZylBuffer *zyl_stream_get_buffer(ZylStream *stream, GError **error) {
  return platform("zyl_stream_get_buffer").get_buffer(stream, error);
}

ZylFrame *zyl_buffer_get_frame(ZylBuffer *buffer) { return platform("zyl_buffer_get_frame").buffer_get_frame(buffer); }

guint64 zyl_frame_get_timestamp(ZylFrame *frame) {
  return platform("zyl_frame_get_timestamp").frame_get_timestamp(frame);
}

gboolean zyl_stream_buffer_unref(ZylStream *stream, ZylBuffer **buffer, GError **error) {
  return platform("zyl_stream_buffer_unref").buffer_unref(stream, buffer, error);
}

// Replaces the system's poll in the whole binary: while an input runs, its
// script answers at once; otherwise the real wait happens.
int poll(struct pollfd *fds, nfds_t count, int timeout_ms) {
  if (active != nullptr)
    return active->wait(fds, count, timeout_ms);
  timespec timeout{timeout_ms / 1000, (timeout_ms % 1000) * 1000000L};
  return ppoll(fds, count, timeout_ms < 0 ? nullptr : &timeout, nullptr);
}

}  // extern "C"
