// A stream's pool and its descriptor.
#include "readiness.h"

#include <fcntl.h>
#include <unistd.h>

#include "frame_source.h"

namespace vcam {

namespace {

// The counter holds the number of buffers that can be taken. Lowering it
// takes two system calls (a read empties it); raising it, one.
void sync_counter(StreamCore &core, guint64 want) {
  if (want == core.readiness.posted)
    return;
  guint64 value = 0;
  if (want < core.readiness.posted) {
    if (read(core.readiness.read_fd, &value, sizeof value) != sizeof value)
      return;
    core.readiness.posted = 0;
  }
  value = want - core.readiness.posted;
  if (value != 0 && write(core.readiness.read_fd, &value, sizeof value) == sizeof value)
    core.readiness.posted = want;
}

}  // namespace

Readiness::~Readiness() {
  if (read_fd >= 0)
    close(read_fd);
  if (write_fd >= 0)
    close(write_fd);
}

Slot *free_slot(StreamCore &core) {
  for (guint32 i = 0; i < core.pool.size; ++i) {
    if (core.pool.slots[i].state == SlotState::free)
      return &core.pool.slots[i];
  }
  return nullptr;
}

void hand_out(StreamCore &core, Slot &slot) {
  slot.state = SlotState::held;
  ++core.pool.held;
  StreamStats &stats = *core.stats;
  ++stats.fetched;
  ++stats.held;
  if (stats.held > stats.max_held)
    stats.max_held = stats.held;
}

// Keeps the pipe's single byte (or the counter) in step with "a buffer can be
// taken", so the descriptor polls readable exactly then. In the steady state
// of a flood on a pipe this changes nothing and costs no system call.
void sync_token(StreamCore &core) {
  const guint64 takeable = core.readiness.hung_up ? 0 : core.source->takeable(core);
  if (core.readiness.counter) {
    sync_counter(core, takeable);
    return;
  }
  bool want = takeable != 0;
  if (want == core.readiness.token)
    return;
  char byte = 1;
  ssize_t done = want ? write(core.readiness.write_fd, &byte, 1) : read(core.readiness.read_fd, &byte, 1);
  if (done == 1)
    core.readiness.token = want;
}

void end_stream(StreamCore &core, StreamEnd end) {
  Readiness &readiness = core.readiness;
  readiness.hung_up = true;
  readiness.in_error = end == StreamEnd::error;
  sync_token(core);
  if (readiness.counter || readiness.in_error) {
    // A counter cannot hang up, and the read end of a pipe cannot report an
    // error. In their place, under the same number, goes the read end of a
    // pipe whose writer is gone, which polls POLLHUP only, or the write end
    // of one whose reader is gone, which polls POLLERR only (POLLOUT is not
    // waited for).
    int ended[2];
    if (pipe2(ended, O_CLOEXEC | O_NONBLOCK) == 0) {
      const int kept = readiness.in_error ? ended[1] : ended[0];
      close(readiness.in_error ? ended[0] : ended[1]);
      dup3(kept, readiness.read_fd, O_CLOEXEC);
      close(kept);
    }
  }
  if (readiness.write_fd >= 0)
    close(readiness.write_fd);
  readiness.write_fd = -1;
}

}  // namespace vcam
