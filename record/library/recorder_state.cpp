// The recorder's memory of the program's calls, and the statements it writes
// from them.
#include "recorder_state.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <glib-object.h>
#include <poll.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include "growing_array.h"
#include "recording_file.h"
#include "statements.h"

namespace calls_so_far {
volatile std::uint64_t of_op[vcam::op_count];
volatile std::uint64_t all = 0;
volatile int last_op = -1;
}  // namespace calls_so_far
__thread int library_depth = 0;
__thread bool holding_state = false;

namespace {

// A spin lock: held for a few hundred instructions at most, by a thread
// that never waits while it holds it, and cheaper than a mutex at every call.
int state_lock = 0;

// The buffers a stream of the virtual camera holds unless told otherwise, and
// the most it can be told to.
constexpr std::uint64_t largest_pool = 64;

// A setting of a map, its text in settings_text.
struct MapSetting {
  const void *map;
  std::size_t at;
  std::size_t length;
};

// A fetched frame, from its fetch until its statement is written and it is
// given back.
struct PendingFrame {
  std::size_t stream;
  const void *buffer;
  const void *frame;
  std::uint64_t timestamp;
  std::uint64_t ready_call;
  std::uint64_t ready_ns;
  std::uint64_t fetched_ns;
  std::uint64_t returned_ns;
  std::uint64_t number;  // among the stream's frames written, from 1; 0 until written
  bool timestamp_read;
  bool given_back;
};

enum class Ending { none, hangup, error };

struct StreamRecord {
  const void *handle;
  std::uint64_t index;
  int fd;
  std::uint64_t fetches;
  std::uint64_t give_backs;
  std::uint64_t held;
  std::uint64_t written;
  // The calls begun before the first wait, since its previous fetch, that
  // saw it readable (0: none yet), and when that wait ended.
  std::uint64_t ready_call;
  std::uint64_t ready_ns;
  // Its end as a wait first saw it, from that wait's call on; final once a
  // wait saw it without POLLIN, or at the recording's end.
  Ending ending;
  std::uint64_t ending_call;
  bool ending_final;
  bool ending_written;
  // Whether the stream, and the settings map it was made of, are gone: a
  // stream gone while its map lives left the map to the caller.
  bool watched;
  bool stream_gone;
  bool map_gone;
};

GrowingArray<MapSetting> settings;
GrowingArray<char> settings_text;
GrowingArray<StreamRecord> streams;
GrowingArray<PendingFrame> pending;
// Of the pending frames, those whose timestamp the program has not read: a
// program reads a timestamp more than once, and a read of one already
// noted then looks at no frame.
std::size_t unread = 0;
bool memory_told = false;
bool frame_choice_told = false;
bool slot_choice_told = false;
bool domain_told = false;
bool readiness_told = false;
bool timestamps_told = false;
bool pool_told = false;
bool largest_pool_told = false;
bool exit_known = false;
int exit_status = 0;

void write_line(RecordLine &line) { record(line); }

void write_comment(const char *text) {
  RecordLine line;
  line.text("# ").text(text);
  write_line(line);
}

// Says once that the recorder's own memory ran out, and what is left out.
void tell_memory(const char *what) {
  if (memory_told)
    return;
  memory_told = true;
  tell_left_out(what);
  RecordLine line;
  line.text("# the recorder had no memory left for ").text(what).text(": it is left out from here on");
  write_line(line);
}

// A weak reference fires where the last reference goes, on whichever
// thread: the table it marks may be growing on another one meanwhile.
void on_stream_gone(gpointer index, GObject *) {
  StateLock state(StateLock::only_if_open);
  streams[GPOINTER_TO_SIZE(index)].stream_gone = true;
}
void on_map_gone(gpointer index, GObject *) {
  StateLock state(StateLock::only_if_open);
  streams[GPOINTER_TO_SIZE(index)].map_gone = true;
}

// Says, at the end, whether the library left a stream's settings map to the
// caller: a stream released while the map it was made of lives on.
void tell_settings_choice() {
  for (std::size_t i = 0; i < streams.size(); ++i) {
    const StreamRecord &stream = streams[i];
    if (stream.watched && stream.stream_gone && !stream.map_gone) {
      write_comment("a stream was released while its settings map lived on");
      RecordLine line;
      line.text("library settings caller");
      write_line(line);
      return;
    }
  }
}

StreamRecord *stream_of(const void *handle) {
  // The newest first: a released stream's address may come again.
  for (std::size_t i = streams.size(); i-- > 0;) {
    if (streams[i].handle == handle)
      return &streams[i];
  }
  return nullptr;
}

StreamRecord *stream_with_fd(int fd) {
  for (std::size_t i = streams.size(); i-- > 0;) {
    if (streams[i].fd == fd)
      return &streams[i];
  }
  return nullptr;
}

void write_frame(StreamRecord &stream, PendingFrame &frame) {
  if (stream.ending_written) {
    RecordLine line;
    line.text("# stream ").number(stream.index).text(" delivered a frame after its end: ").number(frame.timestamp);
    write_line(line);
    return;
  }
  if (!frame.timestamp_read) {
    RecordLine line;
    line.text("# stream ").number(stream.index).text(": the program never read the next frame's timestamp");
    write_line(line);
  }
  frame.number = ++stream.written;
  // At most 7 + 20 + 1 + 20 + 2 + 20 + 7 + 30 + 9 + 30 + 10 + 30 bytes.
  RecordLine line;
  Pieces pieces = line.short_pieces();
  pieces.text("stream ").number(stream.index).text(" ").number(frame.timestamp).text("@c").number(frame.ready_call);
  pieces.text(" ready ").seconds(frame.ready_ns).text(" fetched ").seconds(frame.fetched_ns);
  if (frame.given_back)
    pieces.text(" returned ").seconds(frame.returned_ns);
  line.written_to(pieces);
  write_line(line);
}

// Writes the stream's frames in fetch order as far as their timestamps are
// known (or, with `all`, every one, and its end), forgets those written and
// given back, then writes its end once it is final and nothing is left.
void flush(StreamRecord &stream, bool all) {
  const std::size_t index = static_cast<std::size_t>(&stream - &streams[0]);
  bool left = false;
  for (std::size_t i = 0; i < pending.size(); ++i) {
    PendingFrame &frame = pending[i];
    if (frame.stream != index || frame.number != 0)
      continue;
    if (!all && !frame.timestamp_read && !frame.given_back)
      break;
    write_frame(stream, frame);
  }
  for (std::size_t i = pending.size(); i-- > 0;) {
    if (pending[i].stream != index)
      continue;
    if (all || (pending[i].number != 0 && pending[i].given_back)) {
      unread -= pending[i].timestamp_read ? 0 : 1;
      pending.erase(i);
    } else
      left = true;
  }
  if (!left && stream.ending != Ending::none && !stream.ending_written && (stream.ending_final || all)) {
    RecordLine line;
    line.text("stream ").number(stream.index).text(stream.ending == Ending::error ? " error@c" : " hangup@c");
    line.number(stream.ending_call);
    write_line(line);
    stream.ending_written = true;
  }
}

// Says once what kind of descriptor signals readiness, where it can tell.
void tell_readiness(int fd) {
  if (readiness_told)
    return;
  readiness_told = true;
  struct stat about {};
  if (fstat(fd, &about) == 0 && S_ISFIFO(about.st_mode)) {
    write_comment("the readiness descriptors are pipes");
    RecordLine line;
    line.text("library readiness pipe");
    write_line(line);
    return;
  }
  RecordLine name;
  name.text("/proc/self/fd/").number(static_cast<std::uint64_t>(fd));
  char target[64];
  const ssize_t length = readlink(name.c_str(), target, sizeof target - 1);
  target[length > 0 ? length : 0] = '\0';
  if (std::strstr(target, "eventfd") != nullptr) {
    write_comment("the readiness descriptors are counters (eventfd)");
    RecordLine line;
    line.text("library readiness counter");
    write_line(line);
    return;
  }
  RecordLine line;
  line.text("# the readiness descriptors are of another kind: ").quoted_word(target);
  write_line(line);
}

// Says once which clock the timestamps seem to come from, if any: the first
// one lies within a minute of the clock's reading in that unit.
void tell_timestamps(std::uint64_t timestamp) {
  if (timestamps_told)
    return;
  timestamps_told = true;
  struct Clock {
    clockid_t id;
    const char *name;
  };
  const Clock clocks[] = {{CLOCK_MONOTONIC, "CLOCK_MONOTONIC"}, {CLOCK_REALTIME, "CLOCK_REALTIME"}};
  struct Unit {
    std::uint64_t per_second;
    const char *name;
  };
  const Unit units[] = {{1000000000, "nanoseconds"}, {1000000, "microseconds"}, {1000, "milliseconds"}};
  for (const Clock &clock : clocks) {
    timespec now{};
    clock_gettime(clock.id, &now);
    for (const Unit &unit : units) {
      const std::uint64_t reading = static_cast<std::uint64_t>(now.tv_sec) * unit.per_second +
                                    static_cast<std::uint64_t>(now.tv_nsec) / (1000000000 / unit.per_second);
      const std::uint64_t distance = reading > timestamp ? reading - timestamp : timestamp - reading;
      if (distance <= 60 * unit.per_second) {
        RecordLine line;
        line.text("# timestamps look like ").text(unit.name).text(" of ").text(clock.name);
        write_line(line);
        return;
      }
    }
  }
  write_comment("timestamps come from no clock the recorder knows");
}

// The settings noted for the map, as "key=value ..." (values quoted as needed).
void describe_settings(const void *map, RecordLine &line) {
  bool any = false;
  for (std::size_t i = 0; i < settings.size(); ++i) {
    if (settings[i].map != map || map == nullptr)
      continue;
    line.text(any ? " " : "");
    for (std::size_t j = 0; j < settings[i].length; ++j)
      line.raw(settings_text[settings[i].at + j]);
    any = true;
  }
  if (!any)
    line.text("unknown");
}

void forget_settings(const void *map) {
  for (std::size_t i = 0; i < settings.size(); ++i) {
    if (settings[i].map == map)
      settings[i].map = nullptr;
  }
}

// exit() hands its status to the handlers registered with on_exit; one
// registered once the program runs comes before the libraries' destructors.
void keep_exit_status(int status, void *) {
  StateLock state(StateLock::only_if_open);
  if (state.ready())
    note_exit_status(status);
}

}  // namespace

void lock_state() {
  while (__atomic_exchange_n(&state_lock, 1, __ATOMIC_ACQUIRE) != 0) {
    while (__atomic_load_n(&state_lock, __ATOMIC_RELAXED) != 0)
      sched_yield();
  }
}

void unlock_state() { __atomic_store_n(&state_lock, 0, __ATOMIC_RELEASE); }

void open_before_first_call() {
  lock_state();
  if (!recording_tried() && recording_ready())
    on_exit(keep_exit_status, nullptr);
  unlock_state();
}

bool describe_last_call(RecordLine &line) {
  const int op = calls_so_far::last_op;
  if (op < 0)
    return false;
  line.text(vcam::op_name(static_cast<Op>(op))).text(" ").number(calls_so_far::of_op[op]);
  return true;
}

void record_failure(RecordLine &head, GError **slot, const GError *before) {
  const GError *error = slot != nullptr && before == nullptr ? *slot : nullptr;
  if (error == nullptr) {
    head.text(" silent");
    write_line(head);
    return;
  }
  if (!domain_told) {
    domain_told = true;
    RecordLine line;
    line.text("library domain ").quoted_word(g_quark_to_string(error->domain));
    write_line(line);
  }
  head.text(" code ").signed_number(error->code);
  if (error->message != nullptr)
    head.text(" message ").quoted(error->message);
  write_line(head);
}

void note_map(const void *map) {
  // A released map's address may come again.
  forget_settings(map);
}

void note_setting(const void *map, const char *key, const char *value) {
  if (map == nullptr || key == nullptr)
    return;
  RecordLine setting;
  setting.quoted_word(key).text("=").quoted_word(value);
  MapSetting record{map, settings_text.size(), setting.size()};
  for (std::size_t i = 0; i < setting.size(); ++i) {
    if (!settings_text.push(setting.data()[i])) {
      tell_memory("the settings of the streams");
      return;
    }
  }
  if (!settings.push(record))
    tell_memory("the settings of the streams");
}

void note_stream(const void *stream, const void *settings_map) {
  StreamRecord record{};
  record.handle = stream;
  record.index = streams.size();
  record.fd = -1;
  if (!streams.push(record)) {
    tell_memory("the streams");
    return;
  }
  RecordLine line;
  line.text("# stream ").number(record.index).text(" settings ");
  describe_settings(settings_map, line);
  write_line(line);
  // The map is the stream's or the caller's now; it is not set again.
  forget_settings(settings_map);
  // Weak references tell, at the end, which of the two kept the map.
  if (settings_map != nullptr && G_IS_OBJECT(settings_map) && G_IS_OBJECT(stream)) {
    streams[record.index].watched = true;
    g_object_weak_ref(G_OBJECT(const_cast<void *>(stream)), on_stream_gone, GSIZE_TO_POINTER(record.index));
    g_object_weak_ref(G_OBJECT(const_cast<void *>(settings_map)), on_map_gone, GSIZE_TO_POINTER(record.index));
  }
}

void note_descriptor(const void *stream, int fd) {
  if (StreamRecord *record = stream_of(stream)) {
    if (record->fd != fd)
      tell_readiness(fd);
    record->fd = fd;
  }
}

void note_fetch(const void *stream, const void *buffer, std::uint64_t call, GError **slot, const GError *before) {
  StreamRecord *record = stream_of(stream);
  if (record == nullptr)
    return;
  const std::uint64_t fetch = ++record->fetches;
  // Ready from the wait that first saw it so, or from the fetch itself.
  const bool seen_by_wait = record->ready_call != 0;
  const std::uint64_t ready_call = seen_by_wait ? record->ready_call : call;
  const std::uint64_t fetched_ns = recording_time();
  const std::uint64_t ready_ns = seen_by_wait ? record->ready_ns : fetched_ns;
  record->ready_call = 0;
  if (buffer == nullptr) {
    RecordLine head;
    head.text("fail get_buffer stream ").number(record->index).text(" fetch ").number(fetch).text("@c");
    head.number(ready_call);
    record_failure(head, slot, before);
    return;
  }
  // The camera's pool must let replay hand out as many as were held.
  ++record->held;
  if (record->held > vcam::default_pool && !pool_told) {
    pool_told = true;
    RecordLine line;
    line.text("pool ").number(largest_pool);
    write_line(line);
  }
  if (record->held > largest_pool && !largest_pool_told) {
    largest_pool_told = true;
    RecordLine line;
    line.text("# stream ").number(record->index).text(" held more than ").number(largest_pool);
    line.text(" frames at once, more than replay can hold: its replay waits for a give-back there");
    write_line(line);
  }
  const PendingFrame frame{static_cast<std::size_t>(record - &streams[0]), buffer, nullptr, 0, ready_call,
                           ready_ns, fetched_ns, 0, 0, false, false};
  if (pending.push(frame)) {
    ++unread;
  } else {
    tell_memory("the frames");
    flush(*record, true);
  }
}

void note_frame(const void *buffer, const void *frame) {
  if (!frame_choice_told && buffer != nullptr && frame != nullptr) {
    frame_choice_told = true;
    RecordLine line;
    line.text(frame == buffer ? "library frame buffer" : "library frame slot");
    write_line(line);
  }
  for (std::size_t i = pending.size(); i-- > 0;) {
    if (pending[i].buffer == buffer && pending[i].frame == nullptr) {
      pending[i].frame = frame;
      return;
    }
  }
}

void note_timestamp(const void *frame, std::uint64_t timestamp) {
  if (frame == nullptr || unread == 0)
    return;
  for (std::size_t i = 0; i < pending.size(); ++i) {
    PendingFrame &candidate = pending[i];
    if ((candidate.frame == frame || candidate.buffer == frame) && !candidate.timestamp_read) {
      candidate.timestamp = timestamp;
      candidate.timestamp_read = true;
      --unread;
      tell_timestamps(timestamp);
      flush(streams[candidate.stream], false);
      return;
    }
  }
}

void note_give_back(const void *stream, const void *handle, bool given_back, bool slot_cleared, bool has_slot,
                    GError **slot, const GError *before) {
  StreamRecord *record = stream_of(stream);
  if (record == nullptr)
    return;
  const std::uint64_t give_back = ++record->give_backs;
  if (!given_back) {
    RecordLine head;
    head.text("fail buffer_unref stream ").number(record->index).text(" unref ").number(give_back);
    record_failure(head, slot, before);
    return;
  }
  if (record->held > 0)
    --record->held;
  if (has_slot && !slot_choice_told) {
    slot_choice_told = true;
    RecordLine line;
    line.text(slot_cleared ? "library slot cleared" : "library slot kept");
    write_line(line);
  }
  const std::size_t index = static_cast<std::size_t>(record - &streams[0]);
  for (std::size_t i = 0; i < pending.size(); ++i) {
    PendingFrame &frame = pending[i];
    if (frame.stream != index || frame.given_back || (frame.buffer != handle && frame.frame != handle))
      continue;
    frame.given_back = true;
    frame.returned_ns = recording_time();
    if (frame.number != 0) {
      // At most 9 + 20 + 1 + 20 + 1 + 30 bytes.
      RecordLine line;
      Pieces pieces = line.short_pieces();
      pieces.text("returned ").number(record->index).text(" ").number(frame.number).text(" ").seconds(frame.returned_ns);
      line.written_to(pieces);
      write_line(line);
    }
    flush(*record, false);
    return;
  }
}

void note_readiness(int fd, short revents, std::uint64_t calls_before, std::uint64_t ended_ns) {
  StreamRecord *record = stream_with_fd(fd);
  if (record == nullptr)
    return;
  if ((revents & POLLIN) != 0 && record->ready_call == 0) {
    record->ready_call = calls_before;
    record->ready_ns = ended_ns;
  }
  if ((revents & (POLLERR | POLLHUP)) != 0 && record->ending == Ending::none) {
    record->ending = (revents & POLLERR) != 0 ? Ending::error : Ending::hangup;
    record->ending_call = calls_before;
  }
  // A descriptor that still has frames to give keeps its end for later.
  if (record->ending != Ending::none && (revents & POLLIN) == 0 && !record->ending_final) {
    record->ending_final = true;
    flush(*record, false);
  }
}

bool is_stream_descriptor(int fd) { return stream_with_fd(fd) != nullptr; }

std::size_t stream_descriptors(int *fds, std::size_t room) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < streams.size(); ++i) {
    if (streams[i].fd < 0)
      continue;
    if (count < room)
      fds[count] = streams[i].fd;
    ++count;
  }
  return count;
}

void note_exit_status(int status) {
  exit_known = true;
  exit_status = status & 0xff;
}

// A frame a wait saw ready that no fetch returned: the program ended inside
// its fetch (an exit from a handler of a signal raised there), or never
// fetched it. Replay needs it there to wake that wait as it woke; its
// timestamp the program never saw.
static void write_unfetched(StreamRecord &stream) {
  if (stream.ready_call == 0 || stream.ending_written)
    return;
  RecordLine comment;
  comment.text("# stream ").number(stream.index).text(": a frame its last wait saw ready, never fetched");
  write_line(comment);
  RecordLine line;
  line.text("stream ").number(stream.index).text(" 0@c").number(stream.ready_call).text(" ready ");
  line.seconds(stream.ready_ns);
  write_line(line);
  stream.ready_call = 0;
}

void finish_recording() {
  // A SIGINT that comes as the process ends changes nothing the program does.
  close_to_handlers();
  for (std::size_t i = 0; i < streams.size(); ++i) {
    flush(streams[i], true);
    write_unfetched(streams[i]);
  }
  tell_settings_choice();
  if (exit_known) {
    RecordLine status;
    status.text("exit ").number(static_cast<std::uint64_t>(exit_status));
    write_line(status);
  }
  RecordLine line;
  line.text("end");
  write_line(line);
  stop_recording();
}
