// The fake library's answers, each taken from the tape.
#include "tape_library.h"

#include <algorithm>

using namespace tape;

namespace {

// The cycle's words for a descriptor that reported only these conditions.
const char *dead_problem(short conditions) {
  // The first match wins, so POLLERR together with POLLHUP reads as an error. The state keys keep
  // only the first letter of the text, so the three must go on starting with different letters.
  if ((conditions & POLLNVAL) != 0)
    return "is not open";
  if ((conditions & POLLERR) != 0)
    return "reported an error";
  return "hung up";
}

GQuark library_domain() { return g_quark_from_static_string("scripted-platform"); }
GQuark other_domain() { return g_quark_from_static_string("scripted-other"); }

int wait_failure_errno(std::uint8_t decision) {
  switch ((decision >> 3) & 3u) {
  case 1:
    return ENOMEM;
  case 2:
    return EFAULT;
  default:
    return EINVAL;
  }
}

}  // namespace

// The inverse of the constructor's header: 3 streams in order 4 give 23, and there 23 % 5 is 3 and
// 23 / 5 is 4. count must stay below 5 and the result below 128, as the top bit means reversed.
std::uint8_t stream_order_byte(unsigned count, unsigned order) { return static_cast<std::uint8_t>(5 * order + count); }

// Works out an answer from its arguments alone, touching neither tape nor errno, because the
// search also runs it on candidates to find which ones look alike. The low three bits of decision
// choose the kind.
WaitAnswer tape::answer_wait(std::uint8_t decision, unsigned ready_mask, unsigned dead_mask, unsigned conditions,
                             const pollfd *fds, unsigned long count, short *revents) {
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
    return {-1, wait_failure_errno(decision)};
  default:
    ready_mask = ~0u;
    dead_mask = 0;
    break;
  }
  const bool each_its_own = (decision & 0x20u) != 0;
  int reported = 0;
  for (unsigned long i = 0; i < count; ++i) {
    // poll reports nothing for a negative descriptor.
    if (fds[i].fd < 0)
      continue;
    // With bit 0x20 set, each entry takes its own two bits: conditions 9 gives entry 0 index 1 and
    // entry 1 index 2. Otherwise bits 3 and 4 of the decision serve every dead entry.
    const short dead = dead_conditions[each_its_own ? (conditions >> (2 * i)) & 3u : (decision >> 3) & 3u];
    const bool is_dead = ((dead_mask >> i) & 1u) != 0;
    // An invalid descriptor reports nothing else; input is reported only when asked for.
    const bool input =
        ((ready_mask >> i) & 1u) != 0 && (fds[i].events & POLLIN) != 0 && !(is_dead && (dead & POLLNVAL) != 0);
    revents[i] = static_cast<short>((input ? POLLIN : 0) | (is_dead ? dead : 0));
    // Counts entries, not events, as poll does. If no entry reports anything the result is 0, the
    // same as a time-out.
    if (revents[i] != 0)
      ++reported;
  }
  return {reported, 0};
}

TapeLibrary::TapeLibrary(const std::uint8_t *data, std::size_t size)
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
  // Header 23 means 3 streams and permutation 4: four steps from 0 1 2 lead to 2 0 1, so the first
  // stream in the list has the highest handle. With the top bit set this is reversed to 1 0 2.
  // Without streams permutations is 1, so the modulo stays defined.
  for (std::size_t n = ((header & 0x7fu) / 5) % permutations; n > 0; --n)
    std::next_permutation(order, order + count);
  if (descending)
    std::reverse(order, order + count);
  // The handles are the addresses of these elements, so the container must not be resized once
  // list_ is filled.
  streams_.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    streams_[order[i]].list_index = i;
    streams_[order[i]].fd = 100 + static_cast<int>(i);
  }
  fetched_.reserve(16);
  list_.resize(count);
  for (Stream &stream : streams_)
    list_[stream.list_index] = reinterpret_cast<ZylStream *>(&stream);
}

TapeLibrary::~TapeLibrary() {
  // What a leaking caller left is the rules' to report; the process keeps no garbage.
  while (!live_errors().empty())
    g_error_free(live_errors().front());
}

TapeLibrary::Stream *TapeLibrary::stream_of(ZylStream *handle) {
  for (Stream &stream : streams_) {
    if (reinterpret_cast<ZylStream *>(&stream) == handle)
      return &stream;
  }
  return nullptr;
}

TapeLibrary::Buffer *TapeLibrary::buffer_at(const void *handle) {
  // A run fetches some tens of buffers at most: a scan costs less than a map.
  for (Buffer &candidate : buffers_) {
    // A frame handle is the address of the frame member, so either address finds the buffer.
    // Nothing here removes given-back buffers, so a stale handle is still found and its state
    // tells what became of it.
    if (handle == &candidate || handle == &candidate.frame)
      return &candidate;
  }
  return nullptr;
}

void TapeLibrary::begin_cycle() {
  // Likewise for the calls before the first wait.
  errno = 0;
  ++cycles_;
  waits_ = 0;
  highest_ = 0;
  cause_ = Cause::none;
  fetched_.clear();
  error_slot_ = nullptr;
  for (Stream &stream : streams_) {
    stream.fd_known = false;
    stream.readable = false;
    stream.dead = nullptr;
  }
}

// A fetch with code 13 and a wait with EAGAIN do not count as failing. wait_errno_ is read only
// under wait_failed, as it is set together with that cause.
bool TapeLibrary::failing() const {
  return cause_ == Cause::fd_failed || cause_ == Cause::fetch_failed ||
         (cause_ == Cause::wait_failed && wait_errno_ != EAGAIN);
}

void TapeLibrary::apply_errno_effect() const {
  if (errno_effect_ != 0)
    errno = errno_effect_;
}

int TapeLibrary::get_fd(Stream &stream, GError **error) {
  error_slot_ = error;
  const std::uint8_t decision = tape_.byte();
  if (decision == fd_fails || decision == fd_fails_silently) {
    fail_call(decision == fd_fails ? error : nullptr, ZYL_ERROR_FAILED, false, Cause::fd_failed);
    note([&] { return std::string("get-fd " + std::to_string(stream.list_index) + " failed"); });
    apply_errno_effect();
    return -1;
  }
  // Set before it is applied, so this call already shows the new effect, and later calls repeat it
  // until a wait or another get_fd replaces it.
  errno_effect_ = errno_effects[decision & 3u];
  stream.fd_known = true;
  apply_errno_effect();
  return stream.fd;
}

ZylBuffer *TapeLibrary::get_buffer(Stream &stream, GError **error) {
  error_slot_ = error;
  stream.readable = false;
  // Built only for a trace.
  const auto fetch = [&stream] { return "fetch " + std::to_string(stream.list_index); };
  apply_errno_effect();
  // Past the tape's end a fetch finds nothing ready, which failing() does not count; it is the
  // next wait that fails, with script_ended_errno.
  if (tape_.empty()) {
    fail_call(error, no_buffer_ready, false, Cause::fetch_none);
    note([&] { return std::string(fetch() + " code 13"); });
    return nullptr;
  }
  // The top three bits choose the kind, the low five its parameter: 0x41 is kind 2 with 1, one
  // above the highest.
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
    // Unsigned arithmetic wraps: before the first fetch of a cycle highest_ is 0, and 0x61 gives
    // 2^64-1.
    timestamp = highest_ - low;
    break;
  case 4:
    timestamp = tape_.u64();
    break;
  case 5:
    fail_call(error, no_buffer_ready, (decision & 1u) != 0, Cause::fetch_none);
    note([&] { return std::string(fetch() + " code 13"); });
    return nullptr;
  case 6:
    fail_call(error, other_codes[decision & 7u], (decision & 8u) != 0, Cause::fetch_failed);
    note([&] { return std::string(fetch() + " code " + std::to_string(other_codes[decision & 7u])); });
    return nullptr;
  default:
    fail_call(nullptr, 0, false, Cause::fetch_failed);
    note([&] { return std::string(fetch() + " none"); });
    return nullptr;
  }
  // held and the handles are addresses of elements, so adding one must not move the others.
  buffers_.push_back(Buffer{&stream, 0, timestamp, BufferState::held});
  Buffer &buffer = buffers_.back();
  stream.held = &buffer;
  if (timestamp > highest_)
    highest_ = timestamp;
  // Kept sorted and without duplicates, so fetching 5 then 3 leaves the same list, and the same
  // part of the by-value key, as 3 then 5.
  const auto place = std::lower_bound(fetched_.begin(), fetched_.end(), timestamp);
  if (place == fetched_.end() || *place != timestamp)
    fetched_.insert(place, timestamp);
  cause_ = Cause::none;
  note([&] { return std::string(fetch() + " " + std::to_string(timestamp)); });
  return reinterpret_cast<ZylBuffer *>(&buffer);
}

ZylFrame *TapeLibrary::frame_of(Buffer &buffer) {
  apply_errno_effect();
  return reinterpret_cast<ZylFrame *>(&buffer.frame);
}

guint64 TapeLibrary::timestamp_of(Buffer &buffer) {
  apply_errno_effect();
  return buffer.timestamp;
}

void TapeLibrary::take_given_back(Buffer &buffer, ZylBuffer **slot) {
  buffer.state = BufferState::given_back;
  buffer.stream->held = nullptr;
  *slot = nullptr;
}

gboolean TapeLibrary::give_back_answer(Buffer &buffer, GError **error) {
  // A null error keeps the slot of the earlier call, which the state keys look into.
  if (error != nullptr)
    error_slot_ = error;
  apply_errno_effect();
  const auto give_back = [&buffer] {
    return "give-back " + std::to_string(buffer.stream->list_index) + " " + std::to_string(buffer.timestamp);
  };
  // Unlike the failures that go through fail_call, this one leaves cause_ alone, so failing()
  // answers as it did before.
  if (tape_.byte() == give_back_fails) {
    if (error != nullptr)
      set_error(error, library_domain(), ZYL_ERROR_FAILED, "scripted give-back failure");
    note([&] { return std::string(give_back() + " failed"); });
    return FALSE;
  }
  note([&] { return std::string(give_back()); });
  return TRUE;
}

void TapeLibrary::start_wait(pollfd *fds, unsigned long count) {
  ++waits_;
  for (unsigned long i = 0; i < count; ++i) {
    reinterpret_cast<Stream *>(list_[i])->readable = false;
    fds[i].revents = 0;
  }
}

int TapeLibrary::wait_answer(pollfd *fds, unsigned long count) {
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
  // Only the bytes a kind needs are read: kind 3 takes the decision alone, 0 two bytes, 2 three,
  // and 2 with bit 0x20 four. Reading more would shift the rest of the tape.
  if ((decision & 7u) <= 2)
    ready_mask = tape_.byte();
  if ((decision & 7u) == 2)
    dead_mask = tape_.byte();
  if ((decision & 7u) == 2 && (decision & 0x20u) != 0)
    conditions = tape_.byte();
  short revents[4] = {};
  const WaitAnswer answer = answer_wait(decision, ready_mask, dead_mask, conditions, fds, count, revents);
  for (std::size_t i = 0; i < count; ++i)
    fds[i].revents = revents[i];
  errno_effect_ = errno_effects[decision >> errno_effect_shift];
  if (answer.result < 0) {
    cause_ = Cause::wait_failed;
    wait_errno_ = answer.error;
    // A failed wait shows its own errno; the effect chosen above starts with the next library
    // call.
    errno = answer.error;
    note([&] { return std::string("wait " + std::to_string(waits_) + " failed " + std::to_string(answer.error)); });
    return -1;
  }
  // A wait that did not fail leaves errno as its answer says, never as the
  // calls before it left it: what the cycle can read of errno then depends
  // on this wait's answer and the calls after it only, not on the past.
  errno = errno_effect_;
  cause_ = Cause::wait;
  note([&] { return std::string("wait " + std::to_string(waits_) + (answer.result == 0 ? " timeout" : "")); });
  for (std::size_t i = 0; i < count; ++i) {
    Stream &stream = *reinterpret_cast<Stream *>(list_[i]);
    const short reported = fds[i].revents;
    stream.readable = (reported & POLLIN) != 0;
    if (stream.readable)
      note([i] { return "ready " + std::to_string(i); });
    // Input together with a hang-up or an error counts as readable, not dead, so what is waiting
    // can still be fetched. A dead mark lasts until the next cycle begins.
    if (reported != 0 && !stream.readable) {
      stream.dead = dead_problem(reported);
      note([&] { return std::string("dead " + std::to_string(i) + " " + stream.dead); });
    }
  }
  return answer.result;
}

void TapeLibrary::take_returned(Buffer &buffer) {
  buffer.state = BufferState::returned;
  buffer.stream->held = nullptr;
}

void TapeLibrary::fail_call(GError **error, int code, bool in_other_domain, Cause cause) {
  cause_ = cause;
  message_.clear();
  if (error != nullptr) {
    message_ = "scripted failure " + std::to_string(++failures_) + " (code " + std::to_string(code) + ")";
    set_error(error, in_other_domain ? other_domain() : library_domain(), code, message_.c_str());
  }
}

void TapeLibrary::set_error(GError **error, GQuark domain, int code, const char *message) {
  // GLib copies the text, so message_ can be reused. error must not be null here, since *error is
  // read next; the callers test for that.
  g_set_error_literal(error, domain, code, message);
  if (*error != nullptr)
    error_ledger::handed_out(*error);
}
