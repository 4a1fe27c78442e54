// An in-process video stream library and wait, scripted by a tape of
// answers: each call takes its answer from the tape. The rules it holds the
// cycle to are in cycle_rules.cpp, the searches' answers and keys in
// search_keys.cpp.
#include "scripted_platform.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <poll.h>
#include <time.h>

#include <zylstream.h>

#include "platform_internals.h"

using namespace scripted;

namespace {

// The extern "C" functions below carry no context argument, so they find their platform through
// this pointer. The constructor sets it and the destructor clears it, which allows one live
// platform at a time.
ScriptedPlatform *active = nullptr;

// The cycle's words for a descriptor that reported only these conditions.
const char *dead_problem(short conditions) {
  // The tests run from the gravest condition down, so a combination gets one text: POLLHUP |
  // POLLERR reads "reported an error". The result is a string literal, so Stream::dead can keep
  // the pointer, and a non-null pointer there is what marks the stream as dead.
  if ((conditions & POLLNVAL) != 0)
    return "is not open";
  if ((conditions & POLLERR) != 0)
    return "reported an error";
  return "hung up";
}

// Two error domains let the same code arrive from the library or from elsewhere; fail_call picks
// one of them by a bit of the answer.
GQuark library_domain() { return g_quark_from_static_string("scripted-platform"); }
GQuark other_domain() { return g_quark_from_static_string("scripted-other"); }

ScriptedPlatform &platform(const char *operation) {
  if (active == nullptr)
    violation(std::string(operation) + " called with no stream open");
  return *active;
}

}  // namespace

// The low three bits of the decision choose the kind of answer, bits 3 and 4 a dead condition, and
// bit 5 gives each entry its own condition. For example, decision 0x0A with ready mask 1 and dead
// mask 2, on two entries that ask for input, is kind 2 with condition 1: entry 0 reports POLLIN,
// entry 1 POLLERR, and the result is 2.
WaitAnswer scripted::answer_wait(std::uint8_t decision, unsigned ready_mask, unsigned dead_mask, unsigned conditions,
                                 const pollfd *fds, unsigned long count, short *revents) {
  // Cleared before the switch, because the time-out and error kinds return early and must not
  // leave events of an earlier wait behind.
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
  // Kind 7 makes every entry ready whatever the masks say, so wait() reads no mask byte for it.
  default:
    ready_mask = ~0u;
    dead_mask = 0;
    break;
  }
  // With bit 5 set, each entry takes two bits of the conditions, the lowest pair for entry 0: 0x1B
  // gives entries 0 to 3 the conditions 3, 2, 1 and 0.
  const bool each_its_own = (decision & 0x20u) != 0;
  int reported = 0;
  for (unsigned long i = 0; i < count; ++i) {
    // poll reports nothing for a negative descriptor.
    if (fds[i].fd < 0)
      continue;
    const short dead = dead_conditions[each_its_own ? (conditions >> (2 * i)) & 3u : (decision >> 3) & 3u];
    const bool is_dead = ((dead_mask >> i) & 1u) != 0;
    // An invalid descriptor reports nothing else; input is reported only when asked for.
    const bool input =
        ((ready_mask >> i) & 1u) != 0 && (fds[i].events & POLLIN) != 0 && !(is_dead && (dead & POLLNVAL) != 0);
    revents[i] = static_cast<short>((input ? POLLIN : 0) | (is_dead ? dead : 0));
    // As with the real poll, an entry counts once however many events it has. If the masks hit
    // only entries that ask for no input or have a negative descriptor, the count is 0 and the
    // cycle sees a time-out.
    if (revents[i] != 0)
      ++reported;
  }
  return {reported, 0};
}

// The first byte is the header and the tape starts after it; an empty input gives no streams. The
// low seven bits hold the stream count (modulo 5) and the permutation number (divided by 5), and
// the top bit reverses the order. Header 8 means three streams in order 0 2 1; header 0x88 means 1
// 2 0.
ScriptedPlatform::ScriptedPlatform(const std::uint8_t *data, std::size_t size)
    : tape_(size > 0 ? data + 1 : data, size > 0 ? size - 1 : 0) {
  const std::uint8_t header = size > 0 ? data[0] : 0;
  const std::size_t count = (header & 0x7fu) % 5;
  const bool descending = (header & 0x80) != 0;
  // streams_ is in ascending handle order; order[i] is the handle rank of list
  // index i, the (v / 5 mod count!)-th permutation in lexicographic order.
  std::size_t order[4] = {};
  for (std::size_t i = 0; i < count; ++i)
    order[i] = i;
  std::size_t permutations = 1;
  for (std::size_t i = 2; i <= count; ++i)
    permutations *= i;
  // The modulo makes every header byte valid, whatever permutation number it carries.
  for (std::size_t n = ((header & 0x7fu) / 5) % permutations; n > 0; --n)
    std::next_permutation(order, order + count);
  if (descending)
    std::reverse(order, order + count);
  // The handles given to the cycle are the addresses of these elements, so streams_ must keep its
  // size from here on.
  streams_.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    streams_[order[i]].list_index = i;
    // Descriptors are numbered by list position, not by handle rank, so a cycle that mixes up the
    // two orders shows up in wait()'s descriptor check.
    streams_[order[i]].fd = 100 + static_cast<int>(i);
  }
  fetched_.reserve(16);
  list_.resize(count);
  for (Stream &stream : streams_)
    list_[stream.list_index] = reinterpret_cast<ZylStream *>(&stream);
  active = this;
}

ScriptedPlatform::~ScriptedPlatform() {
  active = nullptr;
  // In the middle of a cycle a stream may rightly hold a frame, so the check applies only between
  // cycles.
  if (!in_cycle_)
    check_nothing_held("at the end of the input");
}

// Must run before each cycle, since most operations refuse to be called outside one. It forgets
// descriptors, readiness and dead marks, so every cycle has to ask for its descriptors again. Held
// frames are not touched here: the checks at a cycle's end have already dealt with them.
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
    // One answer for each outcome: a descriptor, a failure with an error set, and a failure that
    // leaves the slot empty.
    reach_frontier(Decision::get_fd, {{0}, {fd_fails}, {fd_fails_silently}});
  }
  // Every byte but the two failure codes means success, and so does the 0 read past the tape's
  // end.
  const std::uint8_t decision = tape_.byte();
  if (decision == fd_fails || decision == fd_fails_silently) {
    // The silent failure passes no slot on, which leaves message_ empty; the check at the cycle's
    // end then asks only for some text, not for a particular one.
    fail_call(decision == fd_fails ? error : nullptr, ZYL_ERROR_FAILED, false, Cause::fd_failed);
    note([&] { return std::string("get-fd " + std::to_string(stream.list_index) + " failed"); });
    return -1;
  }
  stream.fd_known = true;
  return stream.fd;
}

// The top three bits of the answer choose its kind and the low five its detail. With the highest
// timestamp at 1000, 0x45 fetches a frame at 1005, 0x65 one at 995, and 0xA0 reports that no
// buffer is ready.
ZylBuffer *ScriptedPlatform::get_buffer(ZylStream *handle, GError **error) {
  Stream &stream = stream_of(handle, "zyl_stream_get_buffer");
  check_in_cycle("zyl_stream_get_buffer");
  check_error_slot(error, "zyl_stream_get_buffer");
  check_not_failing("zyl_stream_get_buffer");
  count_call("zyl_stream_get_buffer");
  if (!stream.readable)
    violation("fetched from stream " + std::to_string(stream.list_index) +
              " whose descriptor did not report POLLIN since its last fetch");
  // One POLLIN allows one fetch, whether or not that fetch yields a frame; the stream must be
  // reported ready again before the next.
  stream.readable = false;
  if (stream.held != nullptr)
    violation("stream " + std::to_string(stream.list_index) + " would hold two buffers");
  // Built only for a trace.
  const auto fetch = [&stream] { return "fetch " + std::to_string(stream.list_index); };
  if (at_frontier())
    reach_frontier(Decision::fetch, keying_ == Keying::values ? fetch_answers() : fetch_answers_by_rank());
  // Tested apart because byte() gives 0 past the end, which would decode as a frame at timestamp
  // 0. With no buffer here, the cycle goes on to a wait, and that wait ends the run.
  if (tape_.empty()) {
    fail_call(error, no_buffer_ready, false, Cause::fetch_none);
    note([&] { return std::string(fetch() + " code 13"); });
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
    // Unsigned arithmetic wraps on purpose in both relative kinds: with the highest still 0, a low
    // part of 1 in the next case gives the largest timestamp.
    timestamp = highest_ + low;
    break;
  case 3:
    timestamp = highest_ - low;
    break;
  case 4:
    timestamp = tape_.u64();
    break;
  case 5:
    // Cause::fetch_none is no failure to failing(), so the cycle must carry on, in either error
    // domain; reporting it would break a rule.
    fail_call(error, no_buffer_ready, (decision & 1u) != 0, Cause::fetch_none);
    note([&] { return std::string(fetch() + " code 13"); });
    return nullptr;
  case 6:
    fail_call(error, other_codes[decision & 7u], (decision & 8u) != 0, Cause::fetch_failed);
    note([&] { return std::string(fetch() + " code " + std::to_string(other_codes[decision & 7u])); });
    return nullptr;
  default:
    // No buffer and no error set: the cycle still has to report a failure, with a text of its own.
    fail_call(nullptr, 0, false, Cause::fetch_failed);
    note([&] { return std::string(fetch() + " none"); });
    return nullptr;
  }
  // Handles and Stream::held are addresses into buffers_, so its elements must stay in place as it
  // grows. Buffers remain here after they are given back, which lets buffer_at recognise a late
  // use.
  buffers_.push_back(Buffer{&stream, 0, timestamp, BufferState::held});
  Buffer &buffer = buffers_.back();
  stream.held = &buffer;
  if (timestamp > highest_)
    highest_ = timestamp;
  // Keeps fetched_ sorted and free of duplicates: adding 5 to 3, 8 gives 3, 5, 8, and adding 8
  // again changes nothing.
  const auto place = std::lower_bound(fetched_.begin(), fetched_.end(), timestamp);
  if (place == fetched_.end() || *place != timestamp)
    fetched_.insert(place, timestamp);
  cause_ = Cause::none;
  note([&] { return std::string(fetch() + " " + std::to_string(timestamp)); });
  return reinterpret_cast<ZylBuffer *>(&buffer);
}

ZylFrame *ScriptedPlatform::buffer_get_frame(ZylBuffer *handle) {
  Buffer &buffer = buffer_at(handle, "zyl_buffer_get_frame");
  count_call("zyl_buffer_get_frame");
  // buffer_at accepts the address of a buffer or of its frame, so a frame passed as a buffer has
  // to be caught here.
  if (static_cast<void *>(handle) != &buffer)
    violation("zyl_buffer_get_frame given a frame handle");
  return reinterpret_cast<ZylFrame *>(&buffer.frame);
}

guint64 ScriptedPlatform::frame_get_timestamp(ZylFrame *handle) {
  const guint64 timestamp = buffer_at(handle, "zyl_frame_get_timestamp").timestamp;
  count_call("zyl_frame_get_timestamp");
  return timestamp;
}

// Callable outside a cycle too, and with a null error slot, unlike the fetch.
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
  // The stream lets go of the buffer before the answer is read: even a give-back that fails takes
  // the buffer away and clears the caller's slot, so trying again would break a rule.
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
  // Only 0xFF fails, so past the tape's end give-backs succeed. A failure leaves cause_ alone, so
  // the cycle is not required to report it.
  if (tape_.byte() == give_back_fails) {
    if (error != nullptr)
      g_set_error(error, library_domain(), ZYL_ERROR_FAILED, "scripted give-back failure");
    note([&] { return std::string(give_back() + " failed"); });
    return FALSE;
  }
  note([&] { return std::string(give_back()); });
  return TRUE;
}

// First holds the cycle's past calls and its wait list to the rules, then takes an answer from the
// tape, and last records which streams became readable or dead. Those records decide which fetches
// and waits are allowed next.
int ScriptedPlatform::wait(pollfd *fds, unsigned long count, int timeout_ms) {
  check_in_cycle("poll");
  check_not_failing("poll");
  if (doomed_ != nullptr)
    violation("waited although stream " + std::to_string(doomed_->list_index) +
              " needs a frame and its descriptor is dead");
  check_worth_waiting();
  ++waits_;
  // A wait renews the allowance of library calls that count_call uses to detect a spinning cycle.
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
      // Readiness from the previous wait expires here, before the answer is known, so after a
      // time-out or a failed wait no stream may be fetched from.
      stream.readable = false;
      fds[i].revents = 0;
      continue;
    }
    if (!stream.fd_known || fds[i].fd != stream.fd)
      violation("poll entry " + std::to_string(i) + " is not that stream's descriptor");
    // A stream that holds a frame must ask for no events, or its waiting input would wake every
    // poll; poll still reports hang-ups and errors on it.
    const short wanted = stream.held == nullptr ? POLLIN : 0;
    if (fds[i].events != wanted)
      violation("poll entry " + std::to_string(i) + " waits for events " + std::to_string(fds[i].events) +
                " while the stream " + (stream.held == nullptr ? "needs a frame" : "holds one"));
    stream.readable = false;
    fds[i].revents = 0;
  }
  // Keyed only after the whole list has passed its checks, so a recorded state never stands for a
  // broken wait list.
  if (at_frontier()) {
    frontier_.state = keying_ == Keying::values ? state_at_wait(fds, count) : state_at_wait_by_rank(fds, count);
    reach_frontier(Decision::wait, keying_ == Keying::ranks ? repeated_wait_answers(fds, count)
                                                            : std::vector<std::vector<std::uint8_t>>{});
    frontier_.shared = &wait_answers(fds, count);
  }
  if (tape_.empty()) {
    cause_ = Cause::wait_failed;
    wait_errno_ = script_ended_errno;
    errno = script_ended_errno;
    note([&] { return std::string("wait " + std::to_string(waits_) + " failed " + std::to_string(wait_errno_)); });
    return -1;
  }
  const std::uint8_t decision = tape_.byte();
  unsigned ready_mask = 0;
  unsigned dead_mask = 0;
  unsigned conditions = 0;
  // Operand bytes are read only by the kinds that use them, so a tape's length depends on its
  // decisions. The bytes 22 01 06 09, in hexadecimal, make entry 0 ready and entries 1 and 2 dead,
  // with POLLNVAL for entry 1 and POLLHUP for entry 2.
  if ((decision & 7u) <= 2)
    ready_mask = tape_.byte();
  if ((decision & 7u) == 2)
    dead_mask = tape_.byte();
  if ((decision & 7u) == 2 && (decision & 0x20u) != 0)
    conditions = tape_.byte();
  const WaitAnswer answer = answer_wait(decision, ready_mask, dead_mask, conditions, fds, count, revents_);
  for (std::size_t i = 0; i < count; ++i)
    fds[i].revents = revents_[i];
  if (answer.result < 0) {
    // EAGAIN is recorded as a failed wait too, but failing() lets it pass, so the cycle may wait
    // again; after another errno, EINTR included, it must give up.
    cause_ = Cause::wait_failed;
    wait_errno_ = answer.error;
    errno = answer.error;
    note([&] { return std::string("wait " + std::to_string(waits_) + " failed " + std::to_string(answer.error)); });
    return -1;
  }
  cause_ = Cause::wait;
  note([&] { return std::string("wait " + std::to_string(waits_) + (answer.result == 0 ? " timeout" : "")); });
  for (std::size_t i = 0; i < count; ++i) {
    Stream &stream = stream_of(list_[i], "poll");
    const short reported = fds[i].revents;
    // Input wins over a dead condition: a stream that reports POLLIN with POLLHUP is still
    // readable, and counts as dead only once a wait reports the condition without input.
    stream.readable = (reported & POLLIN) != 0;
    if (stream.readable)
      note([i] { return "ready " + std::to_string(i); });
    if (reported != 0 && !stream.readable) {
      stream.dead = dead_problem(reported);
      note([&] { return std::string("dead " + std::to_string(i) + " " + stream.dead); });
      // A dead stream that still holds a frame can complete the set, so it is doomed only when it
      // needs another; buffer_unref takes care of that later. The loop runs in list order and
      // doom() keeps the first, so the lowest list index is the one to be reported.
      if (stream.held == nullptr)
        doom(stream);
    }
  }
  return answer.result;
}

ScriptedPlatform::Stream &ScriptedPlatform::stream_of(ZylStream *handle, const char *operation) {
  // Compares addresses and never reads through the handle, so a stray pointer ends in a report and
  // not in a crash.
  for (Stream &stream : streams_) {
    if (reinterpret_cast<ZylStream *>(&stream) == handle)
      return stream;
  }
  violation(std::string(operation) + " given a handle that is no open stream");
}

ScriptedPlatform::Buffer &ScriptedPlatform::buffer_at(const void *handle, const char *operation) {
  // A run fetches some tens of buffers at most: a scan costs less than a map.
  Buffer *found = nullptr;
  for (Buffer &candidate : buffers_) {
    if (handle == &candidate || handle == &candidate.frame) {
      found = &candidate;
      break;
    }
  }
  if (found == nullptr)
    violation(std::string(operation) + " given a handle that is no buffer or frame");
  Buffer &buffer = *found;
  // Past this point the buffer is known to be held, so callers need not check for a second
  // give-back or a use after the set was returned.
  if (buffer.state != BufferState::held)
    violation(std::string(operation) + " given a buffer of stream " + std::to_string(buffer.stream->list_index) +
              " that was already " + (buffer.state == BufferState::given_back ? "given back" : "returned"));
  return buffer;
}

void ScriptedPlatform::fail_call(GError **error, int code, bool in_other_domain, Cause cause) {
  cause_ = cause;
  message_.clear();
  if (error != nullptr) {
    // The running number makes each text unique, so a cycle that reports an earlier failure's
    // message in place of the last one is caught at its end.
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
  // Splits the milliseconds into seconds and nanoseconds: 1500 becomes 1 s and 500,000,000 ns.
  timespec timeout{timeout_ms / 1000, (timeout_ms % 1000) * 1000000L};
  // Calls ppoll because poll would come straight back to this function. A negative time-out
  // becomes a null pointer, which waits without limit, and the null signal mask leaves the
  // caller's mask as it is.
  return ppoll(fds, count, timeout_ms < 0 ? nullptr : &timeout, nullptr);
}

}  // extern "C"
