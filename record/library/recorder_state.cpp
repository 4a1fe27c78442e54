// The recorder's memory of the program's calls, and the statements it writes
// from them.
#include "recorder_state.h"

#include <cstring>
#include <ctime>

#include <glib-object.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include "recording_file.h"

namespace {

constexpr const char *op_names[] = {
    "map_new", "map_set",    "channel_get",      "get_resolutions",     "stream_new",   "stream_start",
    "get_fd",  "get_buffer", "buffer_get_frame", "frame_get_timestamp", "buffer_unref",
};
constexpr int op_count = sizeof op_names / sizeof op_names[0];

// A signal handler reads these: the counts are only ever raised, and the last
// operation is set after its count, so a handler sees a call that happened.
volatile std::uint64_t calls[op_count];
volatile std::uint64_t all_calls = 0;
volatile int last_op = -1;

__thread int library_depth = 0;
pthread_mutex_t state_lock = PTHREAD_MUTEX_INITIALIZER;

// Enough for the programs this is for; beyond it the recorder says so once
// and leaves the rest out rather than allocate.
constexpr int max_maps = 16;
constexpr int max_streams = 32;
constexpr int max_pending = 16;
// The buffers a stream of the virtual camera holds unless told otherwise.
constexpr std::uint64_t default_pool = 4;

struct MapRecord {
  const void *handle = nullptr;
  char settings[256] = "";
  std::size_t length = 0;
};

// A fetched frame whose statement waits for its timestamp.
struct PendingFrame {
  const void *buffer;
  const void *frame;
  std::uint64_t timestamp;
  std::uint64_t ready_call;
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
  // The calls begun before the first wait, since its previous fetch, that
  // saw it readable (0: none yet).
  std::uint64_t ready_call;
  PendingFrame pending[max_pending];
  int pending_count;
  // Its end as a wait first saw it, from that wait's call on; final once a
  // wait saw it without POLLIN, or at the recording's end.
  Ending ending;
  std::uint64_t ending_call;
  bool ending_final;
  bool ending_written;
  // Whether the stream, and the settings map it was made of, are gone: a
  // stream gone while its map lives left the map to the caller.
  bool watched;
  volatile bool stream_gone;
  volatile bool map_gone;
};

MapRecord maps[max_maps];
int next_map = 0;
StreamRecord streams[max_streams];
int stream_count = 0;
bool streams_overflowed = false;
bool frame_choice_told = false;
bool slot_choice_told = false;
bool domain_told = false;
bool readiness_told = false;
bool timestamps_told = false;
bool pool_told = false;

void write_line(RecordLine &line) { record(line); }

void on_stream_gone(gpointer record, GObject *) { static_cast<StreamRecord *>(record)->stream_gone = true; }
void on_map_gone(gpointer record, GObject *) { static_cast<StreamRecord *>(record)->map_gone = true; }

// Says, at the end, whether the library left a stream's settings map to the
// caller: a stream released while the map it was made of lives on.
void tell_settings_choice() {
  for (int i = 0; i < stream_count; ++i) {
    const StreamRecord &stream = streams[i];
    if (stream.watched && stream.stream_gone && !stream.map_gone) {
      RecordLine comment;
      comment.text("# a stream was released while its settings map lived on");
      write_line(comment);
      RecordLine line;
      line.text("library settings caller");
      write_line(line);
      return;
    }
  }
}

void write_comment(const char *text) {
  RecordLine line;
  line.text("# ").text(text);
  write_line(line);
}

StreamRecord *stream_of(const void *handle) {
  // The newest first: a released stream's address may come again.
  for (int i = stream_count - 1; i >= 0; --i) {
    if (streams[i].handle == handle)
      return &streams[i];
  }
  return nullptr;
}

StreamRecord *stream_with_fd(int fd) {
  for (int i = stream_count - 1; i >= 0; --i) {
    if (streams[i].fd == fd)
      return &streams[i];
  }
  return nullptr;
}

MapRecord *map_of(const void *handle) {
  for (MapRecord &map : maps) {
    if (map.handle == handle && handle != nullptr)
      return &map;
  }
  return nullptr;
}

void write_frame(StreamRecord &stream, const PendingFrame &frame) {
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
  RecordLine line;
  line.text("stream ").number(stream.index).text(" ").number(frame.timestamp).text("@c").number(frame.ready_call);
  write_line(line);
}

// Writes the stream's frames in fetch order as far as their timestamps are
// known (or, with `all`, every one, and its end), then its end once it is
// final and nothing is left.
void flush(StreamRecord &stream, bool all) {
  int written = 0;
  while (written < stream.pending_count) {
    const PendingFrame &frame = stream.pending[written];
    if (!all && !frame.timestamp_read && !frame.given_back)
      break;
    write_frame(stream, frame);
    ++written;
  }
  if (written > 0) {
    std::memmove(stream.pending, stream.pending + written,
                 sizeof(PendingFrame) * static_cast<std::size_t>(stream.pending_count - written));
    stream.pending_count -= written;
  }
  if (stream.pending_count == 0 && stream.ending != Ending::none && !stream.ending_written &&
      (stream.ending_final || all)) {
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
  char path[32];
  RecordLine name;
  name.text("/proc/self/fd/").number(static_cast<std::uint64_t>(fd));
  std::memcpy(path, name.data(), name.size());
  path[name.size()] = '\0';
  char target[64];
  const ssize_t length = readlink(path, target, sizeof target - 1);
  target[length > 0 ? length : 0] = '\0';
  if (std::strstr(target, "eventfd") != nullptr) {
    write_comment("the readiness descriptors are counters (eventfd)");
    RecordLine line;
    line.text("library readiness counter");
    write_line(line);
    return;
  }
  RecordLine line;
  line.text("# the readiness descriptors are of another kind: ").text(target);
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

}  // namespace

CallNumber count_call(Op op) {
  // Opened before the first call goes on, so that a SIGINT inside it finds
  // the recording.
  if (!recording_tried()) {
    pthread_mutex_lock(&state_lock);
    recording_ready();
    pthread_mutex_unlock(&state_lock);
  }
  const int index = static_cast<int>(op);
  CallNumber number;
  number.of_all = __atomic_add_fetch(&all_calls, 1, __ATOMIC_RELAXED);
  number.of_op = __atomic_add_fetch(&calls[index], 1, __ATOMIC_RELAXED);
  last_op = index;
  return number;
}

std::uint64_t calls_begun() { return all_calls; }

bool describe_last_call(RecordLine &line) {
  const int op = last_op;
  if (op < 0)
    return false;
  line.text(op_names[op]).text(" ").number(calls[op]);
  return true;
}

InsideLibrary::InsideLibrary() { ++library_depth; }
InsideLibrary::~InsideLibrary() { --library_depth; }
bool inside_library() { return library_depth > 0; }

StateLock::StateLock(Opening opening) {
  pthread_mutex_lock(&state_lock);
  ready_ = opening == open_at_first_call ? recording_ready() : recording_open();
}
StateLock::~StateLock() { pthread_mutex_unlock(&state_lock); }

void record_failure(RecordLine &head, GError **slot, const GError *before) {
  const GError *error = slot != nullptr && before == nullptr ? *slot : nullptr;
  if (error == nullptr || error->code < 0) {
    head.text(" silent");
    write_line(head);
    return;
  }
  if (!domain_told) {
    domain_told = true;
    RecordLine line;
    line.text("library domain ").text(g_quark_to_string(error->domain));
    write_line(line);
  }
  head.text(" code ").number(static_cast<std::uint64_t>(error->code));
  if (error->message != nullptr && *error->message != '\0')
    head.text(" message ").text(error->message);
  write_line(head);
}

void note_map(const void *map) {
  // A released map's address may come again.
  for (MapRecord &old : maps) {
    if (old.handle == map)
      old.handle = nullptr;
  }
  MapRecord &record = maps[next_map];
  next_map = (next_map + 1) % max_maps;
  record.handle = map;
  record.length = 0;
  record.settings[0] = '\0';
}

void note_setting(const void *map, const char *key, const char *value) {
  MapRecord *record = map_of(map);
  if (record == nullptr || key == nullptr)
    return;
  RecordLine setting;
  setting.text(record->length > 0 ? " " : "").text(key).text("=").text(value);
  if (record->length + setting.size() + 1 > sizeof record->settings)
    return;
  std::memcpy(record->settings + record->length, setting.data(), setting.size());
  record->length += setting.size();
  record->settings[record->length] = '\0';
}

void note_stream(const void *stream, const void *settings) {
  MapRecord *map = map_of(settings);
  if (stream_count == max_streams) {
    if (!streams_overflowed)
      write_comment("more streams than the recorder follows: the later ones are left out");
    streams_overflowed = true;
    return;
  }
  StreamRecord &record = streams[stream_count];
  record = StreamRecord{};
  record.handle = stream;
  record.index = static_cast<std::uint64_t>(stream_count);
  record.fd = -1;
  ++stream_count;
  RecordLine line;
  line.text("# stream ").number(record.index).text(" settings ").text(map != nullptr ? map->settings : "unknown");
  write_line(line);
  // The map is the stream's or the caller's now; it is not set again.
  if (map != nullptr)
    map->handle = nullptr;
  // Weak references tell, at the end, which of the two kept the map.
  if (settings != nullptr && G_IS_OBJECT(settings) && G_IS_OBJECT(stream)) {
    record.watched = true;
    g_object_weak_ref(G_OBJECT(const_cast<void *>(stream)), on_stream_gone, &record);
    g_object_weak_ref(G_OBJECT(const_cast<void *>(settings)), on_map_gone, &record);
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
  const std::uint64_t ready_call = record->ready_call != 0 ? record->ready_call : call;
  record->ready_call = 0;
  if (buffer == nullptr) {
    RecordLine head;
    head.text("fail get_buffer stream ").number(record->index).text(" fetch ").number(fetch).text("@c");
    head.number(ready_call);
    record_failure(head, slot, before);
    return;
  }
  // The camera's pool must let replay hand out as many as were held.
  if (++record->held > default_pool && !pool_told) {
    pool_told = true;
    RecordLine line;
    line.text("pool 64");
    write_line(line);
  }
  if (record->pending_count == max_pending)
    flush(*record, true);
  record->pending[record->pending_count++] = PendingFrame{buffer, nullptr, 0, ready_call, false, false};
}

void note_frame(const void *buffer, const void *frame) {
  if (!frame_choice_told && buffer != nullptr && frame != nullptr) {
    frame_choice_told = true;
    RecordLine line;
    line.text(frame == buffer ? "library frame buffer" : "library frame slot");
    write_line(line);
  }
  for (int i = stream_count - 1; i >= 0; --i) {
    for (int j = 0; j < streams[i].pending_count; ++j) {
      if (streams[i].pending[j].buffer == buffer && streams[i].pending[j].frame == nullptr) {
        streams[i].pending[j].frame = frame;
        return;
      }
    }
  }
}

void note_timestamp(const void *frame, std::uint64_t timestamp) {
  for (int i = stream_count - 1; i >= 0; --i) {
    StreamRecord &stream = streams[i];
    for (int j = 0; j < stream.pending_count; ++j) {
      PendingFrame &pending = stream.pending[j];
      if ((pending.frame == frame || pending.buffer == frame) && !pending.timestamp_read && frame != nullptr) {
        pending.timestamp = timestamp;
        pending.timestamp_read = true;
        tell_timestamps(timestamp);
        flush(stream, false);
        return;
      }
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
  for (int j = 0; j < record->pending_count; ++j) {
    PendingFrame &pending = record->pending[j];
    if ((pending.buffer == handle || pending.frame == handle) && !pending.given_back) {
      pending.given_back = true;
      flush(*record, false);
      return;
    }
  }
}

void note_readiness(int fd, short revents, std::uint64_t calls_before) {
  StreamRecord *record = stream_with_fd(fd);
  if (record == nullptr)
    return;
  if ((revents & POLLIN) != 0 && record->ready_call == 0)
    record->ready_call = calls_before;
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

void finish_recording() {
  // A SIGINT that comes as the process ends changes nothing the program does.
  close_to_handlers();
  for (int i = 0; i < stream_count; ++i)
    flush(streams[i], true);
  tell_settings_choice();
  RecordLine line;
  line.text("end");
  write_line(line);
  stop_recording();
}
